// SPDX-License-Identifier: Apache-2.0
// A few threads that share ranges of work with the thread that hands them out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace decrypt {

// Work over the indices 0..n-1, handed out in increasing order. Once an index has failed, no
// index behind it is handed out any more, while every index before it still runs: the first
// failure in index order is therefore always among those that ran.
class Job {
public:
    explicit Job(std::size_t n) : limit_(n) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    virtual ~Job() = default;

    // Does the work of index i; false when it failed.
    virtual bool run(std::size_t i) = 0;

private:
    friend class Pool;

    bool claim(std::size_t& i) {
        i = next_.fetch_add(1, std::memory_order_relaxed);
        return i < limit_.load(std::memory_order_relaxed);
    }
    void stopAt(std::size_t i) {
        std::size_t current = limit_.load(std::memory_order_relaxed);
        while (i < current && !limit_.compare_exchange_weak(current, i, std::memory_order_relaxed)) {
        }
    }

    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> limit_;
    // Guarded by the pool's mutex.
    unsigned helpers_ = 0;  // workers inside run() of this job
    std::exception_ptr thrown_;
};

// Workers that take part in the jobs handed to run(). Jobs may nest: a job's work can hand
// out a smaller job, and idle workers join the newest one first.
class Pool {
public:
    // Starts threads - 1 workers (fewer if the system refuses more); the caller is the last.
    explicit Pool(unsigned threads);
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool();

    // Runs the job on this thread and on idle workers, and returns when none of its work is
    // running any more. The first exception thrown by the job's work is thrown again here.
    void run(Job& job);

    // run() in two halves, so that the caller can do other work while the workers start on
    // the job: start() offers it to idle workers; finish() joins in, waits and rethrows. A
    // started job must be finished (or waited for, when its result no longer matters) before
    // it is destroyed.
    void start(Job& job);
    void finish(Job& job);
    // Takes part in the job and waits until none of its work runs; never throws.
    void wait(Job& job) noexcept;

    // Each worker allocates from a malloc arena of its own (one shared arena makes the
    // threads wait on its lock: a quarter more wall time on many small documents). What a
    // worker freed stays in its arena, where the caller cannot reuse it; this gives it back
    // to the system. It walks every arena: for after large jobs only.
    void releaseFreed();

private:
    void work(Job& job);
    void serve();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Job*> open_;  // jobs that may still have indices to hand out
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// fn(i) for every i in [0, n): on the pool's threads when there is a pool, else in order on
// this one. An exception thrown by fn is thrown again here once none of the work runs.
void forEach(Pool* pool, std::size_t n, const std::function<void(std::size_t)>& fn);

}  // namespace decrypt
