// SPDX-License-Identifier: Apache-2.0
// The fixed test identity (support::testIdentityText()) parsed once, for tests of the age
// library. Header only: test_support does not link the library it tests.
#pragma once

#include <gtest/gtest.h>

#include "age/age.hpp"
#include "support/age_writer.hpp"

namespace support {

inline const age::Identities& testIdentity() {
    static const age::Identities id = [] {
        auto r = age::parseIdentities(testIdentityText());
        EXPECT_TRUE(r);
        return age::Identities(std::move(*r));
    }();
    return id;
}

}  // namespace support
