// SPDX-License-Identifier: Apache-2.0
// A forEach for age::decryptValueAs on `threads` threads started per call, the caller one of
// them: indices are taken in order from a shared counter.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "age/age.hpp"

inline age::ForEach onThreads(std::size_t threads) {
    return [threads](std::size_t n, const std::function<void(std::size_t)>& fn) {
        std::atomic<std::size_t> next{0};
        const auto work = [&] {
            for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i);
        };
        std::vector<std::thread> helpers;
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
        work();
        for (auto& h : helpers) h.join();
    };
}
