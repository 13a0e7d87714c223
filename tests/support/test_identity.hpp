// SPDX-License-Identifier: Apache-2.0
// The fixed test identity (support::testIdentityText()) parsed once, for tests of the age
// library. Header only: test_support does not link the library it tests.
#pragma once

#include <gtest/gtest.h>

#include "age/age.hpp"
#include "support/age_writer.hpp"

namespace support {

inline const age::Identity& testIdentity() {
    static const age::Identity id = [] {
        auto r = age::parseIdentity(testIdentityText());
        EXPECT_TRUE(r);
        return age::Identity(std::move(*r));
    }();
    return id;
}

}  // namespace support
