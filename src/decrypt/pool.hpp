// SPDX-License-Identifier: Apache-2.0
// A few threads that share ranges of work with the thread that hands them out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>

#include "decrypt/thread.hpp"
#include "error.hpp"

namespace decrypt {

// Work over the indices 0..n-1, handed out in increasing order. Once an index has failed, no
// index behind it is handed out any more, while every index before it still runs: the first
// failure in index order is therefore always among those that ran, whether it was an error
// or an exception (out of memory) on any thread.
class Job {
public:
    explicit Job(std::size_t n) : limit_(n) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    virtual ~Job() = default;

    // Does the work of index i. An error, or an exception it throws, is its failure.
    virtual Result<void> run(std::size_t i) = 0;

    // Nothing not yet started starts; what runs finishes.
    void cancel() { stopAt(0); }

    // Once none of its work runs: the failure of the lowest index, if any; an exception is
    // thrown again.
    Result<void> result() const;

protected:
    // For a job whose work is found while it runs: no index from n on is handed out.
    void endAt(std::size_t n) { stopAt(n); }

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
    // Records the failure of index i, unless a lower index failed before. Allocates nothing.
    void fail(std::size_t i, Error* error, std::exception_ptr thrown) noexcept;

    // Whether this job is `job` or was opened, at any depth, by the work of `job`.
    bool within(const Job* job) const {
        for (const Job* j = this; j; j = j->parent_) {
            if (j == job) return true;
        }
        return false;
    }

    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> limit_;
    // Guarded by the pool's mutex.
    unsigned helpers_ = 0;  // threads inside run() of this job, besides the one that waits for it
    const Job* parent_ = nullptr;  // the job whose work opened this one, while it is open
    // Guarded by failMutex_.
    std::mutex failMutex_;
    std::size_t failedAt_ = SIZE_MAX;
    std::optional<Error> error_;
    std::exception_ptr thrown_;
};

// Workers that take part in the jobs handed to run(). Jobs may nest: a job's work can hand
// out a smaller job, and idle workers join the newest one first. A thread that waits for a
// job helps with the jobs that its work opened (a document's values) while it waits; never
// with unrelated ones, whose waits would nest inside its own and hold their memory too.
class Pool {
public:
    // Starts threads - 1 workers (fewer if the system refuses more); the caller is the last.
    explicit Pool(unsigned threads);
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool();

    // Up to threads - 1 workers in all, for work that turns out larger than it looked; from
    // the thread that made the pool. A refused thread, or memory for one, leaves fewer.
    void grow(unsigned threads) noexcept;
    unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // Runs the job on this thread and on idle workers, and returns job.result() when none of
    // its work is running any more.
    Result<void> run(Job& job);

    // run() in two halves, so that the caller can do other work while the workers start on
    // the job: start() offers it to idle workers; finish() joins in, waits and gives the
    // result. A started job must be finished (or waited for, when its result no longer
    // matters) before it is destroyed.
    void start(Job& job);
    Result<void> finish(Job& job);
    // Takes part in the job and waits until none of its work runs, helping meanwhile with
    // the jobs its work opened; never throws.
    void wait(Job& job) noexcept;

    // For tests: called, with the pool's lock held, each time a thread that waits for a job
    // finds nothing of it left to help with and sleeps.
    void onIdleWait(void (*hook)(void*), void* arg) {
        idleHook_ = hook;
        idleArg_ = arg;
    }

private:
    void work(Job& job) noexcept;
    // Takes part in an open job found under the lock, which it releases meanwhile.
    void help(Job& job, std::unique_lock<std::mutex>& lock) noexcept;
    void serve();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Job*> open_;  // jobs that may still have indices to hand out
    bool stopping_ = false;
    std::vector<Thread> workers_;
    void (*idleHook_)(void*) = nullptr;
    void* idleArg_ = nullptr;
};

}  // namespace decrypt
