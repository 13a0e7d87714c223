// SPDX-License-Identifier: Apache-2.0
#include "decrypt/pool.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace decrypt {

namespace {

// The job whose work this thread runs: the one that any job it opens was opened by.
thread_local const Job* tRunning = nullptr;

}  // namespace

Pool::Pool(unsigned threads) { grow(threads); }

void Pool::grow(unsigned threads) noexcept {
    if (threads < 2 || threads - 1 <= workers_.size()) return;
    try {
        workers_.reserve(threads - 1);
    } catch (const std::bad_alloc&) {
        return;  // the caller does all the work
    }
    while (workers_.size() < threads - 1) {
        // No thread or no memory for one: fewer workers do the same work.
        std::optional<Thread> t = Thread::start(
            [](void* pool) -> void* {
                static_cast<Pool*>(pool)->serve();
                return nullptr;
            },
            this);
        if (!t) break;
        workers_.push_back(std::move(*t));
    }
}

Pool::~Pool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& t : workers_) t.join();
}

void Job::fail(std::size_t i, Error* error, std::exception_ptr thrown) noexcept {
    stopAt(i);
    std::lock_guard lock(failMutex_);
    // With 5 recorded, a failure at 3 replaces it, and one at 4 after that is dropped.
    if (i >= failedAt_) return;
    failedAt_ = i;
    if (error) {
        error_ = std::move(*error);  // a move: no allocation
    } else {
        error_.reset();
    }
    // A null clears the exception of a higher index, which result() would otherwise throw ahead of
    // this error.
    thrown_ = std::move(thrown);
}

Result<void> Job::result() const {
    if (thrown_) std::rethrow_exception(thrown_);
    if (error_) return *error_;
    return {};
}

void Pool::work(Job& job) noexcept {
    const Job* const outer = std::exchange(tRunning, &job);
    std::size_t i;
    while (job.claim(i)) {
        try {
            Result<void> r = job.run(i);
            if (!r) {
                Error e = r.error();
                job.fail(i, &e, nullptr);
            }
        } catch (...) {
            job.fail(i, nullptr, std::current_exception());
        }
    }
    tRunning = outer;
}

Result<void> Pool::run(Job& job) {
    start(job);
    return finish(job);
}

void Pool::start(Job& job) {
    // Offered even without workers: the pool may grow while the job runs.
    {
        std::lock_guard lock(mutex_);
        job.parent_ = tRunning;
        open_.push_back(&job);
    }
    changed_.notify_all();
}

void Pool::help(Job& job, std::unique_lock<std::mutex>& lock) noexcept {
    ++job.helpers_;
    lock.unlock();
    work(job);
    lock.lock();
    // Every index of it is handed out: nobody needs to join it again.
    std::erase(open_, &job);
    if (--job.helpers_ == 0) changed_.notify_all();
}

void Pool::wait(Job& job) noexcept {
    work(job);
    std::unique_lock lock(mutex_);
    std::erase(open_, &job);
    while (job.helpers_ > 0) {
        // The newest job that this one's work opened and that has work left to hand out.
        const auto opened = std::find_if(open_.rbegin(), open_.rend(), [&](const Job* j) { return j->within(&job); });
        if (opened != open_.rend()) {
            help(**opened, lock);
            continue;
        }
        if (idleHook_) idleHook_(idleArg_);
        changed_.wait(lock);
    }
}

Result<void> Pool::finish(Job& job) {
    wait(job);
    return job.result();
}

void Pool::serve() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return stopping_ || !open_.empty(); });
        if (stopping_) return;
        help(*open_.back(), lock);
    }
}

}  // namespace decrypt
