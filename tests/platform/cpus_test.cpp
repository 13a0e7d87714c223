// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace {

TEST(UsableCpus, AtLeastOne) { EXPECT_GE(platform::usableCpus(), 1u); }

#ifndef _WIN32
// The text holds a quota and a period. 200000 over 100000 gives 2, 150000 over 100000 is 1.5 and
// gives 2, and 1 over 1000000 still gives 1, so a valid quota never yields zero CPUs. A missing,
// zero, negative or malformed number gives no limit instead of an error.
TEST(CpuMaxLimit, QuotaOverPeriodRoundedUp) {
    const struct {
        std::string text;
        std::optional<unsigned> want;
    } cases[] = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2u},
        {"150000 100000\n", 2u},  // one and a half CPUs: two threads can both run part of the time
        {"50000 100000\n", 1u},
        {"100000 100000", 1u},
        {"1 1000000\n", 1u},
        {"", std::nullopt},
        {"100000\n", std::nullopt},
        {"-1 100000\n", std::nullopt},
        {"0 100000\n", std::nullopt},
        {"100000 0\n", std::nullopt},
        {"12x 100000\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::cpuMaxLimit(c.text), c.want) << c.text;
    }
}
#endif

}  // namespace
