// SPDX-License-Identifier: Apache-2.0
// The input as the raw bytes of an age file, decoded with the test identity; and the same
// bytes as key text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "age/age.hpp"
#include "support/age_writer.hpp"
#include "text/text.hpp"

namespace {

const age::Identities& testIdentity() {
    static const age::Identities identity = [] {
        Result<age::Identities> parsed = age::parseIdentities(support::testIdentityText());
        if (!parsed) __builtin_trap();
        return std::move(*parsed);
    }();
    return identity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string value(age::kMarker);
    text::appendBase64(value, input);
    (void)age::decryptValue(testIdentity(), value, age::Room::Base64);
    (void)age::parseIdentity(input);
    return 0;
}
