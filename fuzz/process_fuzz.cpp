// SPDX-License-Identifier: Apache-2.0
// Whole manifest streams under the test identity. Besides memory and UB faults it checks
// that a stream without the marker comes back byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "decrypt/decrypt.hpp"
#include "support/age_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string key = support::testIdentityText();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Result<decrypt::Pieces> out = decrypt::ProcessManifests(input, key);
    if (out && !decrypt::hasMarker(input)) {
        std::string joined;
        for (const auto& piece : *out) joined += piece.view();
        if (joined != input) __builtin_trap();
    }
    return 0;
}
