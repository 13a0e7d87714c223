// SPDX-License-Identifier: Apache-2.0
// What a document read with its marked values cut out gives back to the heap: a plaintext that
// was decrypted ahead, on the workers, and that the walk never takes (it is no value the walk
// decrypts, or the walk ends at an earlier failure) is wiped before its memory goes back.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "decrypt/decrypt.hpp"
#include "support/age_writer.hpp"
#include "support/freed_blocks.hpp"

namespace {

constexpr std::string_view kMark = "PLAINTEXT-MARK-PLAINTEXT-MARK-";

std::string watchedValue(int i) { return support::encryptValue(std::string(kMark) + std::to_string(i)); }

// A value whose payload fails authentication, as long as the others.
std::string failingValue() {
    std::string file = support::ageFile("a value that fails").bytes();
    file.back() = static_cast<char>(file.back() ^ 1);
    return support::wrapValue(file);
}

TEST(ElidedMemory, PlaintextsDecryptedAheadThatTheWalkNeverTakesAreWiped) {
    const decrypt::Threads threads{[] { return 4u; }, {}};
    // A Secret's annotations stay encrypted: their plaintexts, decrypted ahead with the rest,
    // are dropped.
    std::string annotated = "kind: Secret\nmetadata:\n  annotations:\n";
    for (int i = 0; i < 24; ++i) annotated += "    a" + std::to_string(i) + ": " + watchedValue(i) + "\n";
    annotated += "data:\n  k: " + support::encryptValue("pw") + "\n";
    // The walk fails at its first value: those behind it are never taken. (In a Secret's data:
    // a plaintext taken by another thread meanwhile is written over by its base64; elsewhere it
    // would stand in the tree, which keeps plaintexts as the output does.)
    std::string failing = "kind: Secret\ndata:\n  a00: " + failingValue() + "\n";
    for (int i = 1; i < 24; ++i) failing += "  a" + std::to_string(100 + i) + ": " + watchedValue(i) + "\n";
    const struct {
        const char* name;
        std::string stream;
        bool ok;
    } cases[] = {
        {"marked annotations of a Secret", annotated, true},
        {"a walk that fails at its first value", failing, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 3; ++round) {
            support::freed::watch(kMark);
            {
                const auto r = decrypt::ProcessManifests(c.stream, support::testIdentityText(), threads);
                ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
                if (r) {
                    std::string out;
                    for (const auto& piece : *r) out += piece.view();
                    EXPECT_EQ(out.find(kMark), std::string::npos);
                    EXPECT_NE(out.find("k: cHc="), std::string::npos) << out;
                }
            }
            EXPECT_EQ(support::freed::stop(), 0) << "round " << round;
        }
    }
}

}  // namespace
