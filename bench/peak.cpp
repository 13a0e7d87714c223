// SPDX-License-Identifier: Apache-2.0
// The memory that opening one large value takes, beyond the value's text: the peak resident
// set during the call (reset just before it) less the resident set before. Linux only.
//
// Usage: tessermoor_peak [PLAINTEXT_BYTES]   (default 32 MiB)

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "age/age.hpp"
#include "support/age_writer.hpp"
#include "text/text.hpp"

namespace {

// Matches the field as a line prefix, so callers include the colon. std::stol skips the padding
// after it and stops at the unit: "VmRSS:   5120 kB" gives 5120. Empty when no line matches.
std::optional<long> statusKiB(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    }
    return std::nullopt;
}

template <class F>
std::optional<double> peakExtraMiB(F&& call) {
    // The temporary stream is closed at the end of this condition, so the reset reaches the kernel
    // before the resident set is read below.
    if (!(std::ofstream("/proc/self/clear_refs") << "5")) return std::nullopt;  // peak := current
    const auto before = statusKiB("VmRSS:");
    call();
    const auto peak = statusKiB("VmHWM:");
    if (!before || !peak) return std::nullopt;
    // Both figures are in KiB: a rise of 34816 gives 34.0 MiB.
    return static_cast<double>(*peak - *before) / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    // Text that is not a number reads as 0, which measures an empty plaintext.
    const std::size_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : std::size_t{32} << 20;
    auto identity = age::parseIdentities(support::testIdentityText());
    if (!identity) return 1;
    const std::string value = support::encryptValue(support::randomBytes(size));
    std::printf("plaintext %zu bytes, value text %zu bytes\n", size, value.size());

    // Ends the program with status 1, so no figure is printed for a call that failed.
    const auto check = [](bool ok) {
        if (!ok) std::exit(1);
    };
    const struct {
        const char* name;
        std::function<void()> call;
    } runs[] = {
        {"decryptValue", [&] { check(age::decryptValue(*identity, value, age::Room::Base64).has_value()); }},
        {"decryptValue + base64Encode",
         [&] {
             // The plaintext stays alive while its encoding is built, so the peak covers both.
             auto plaintext = age::decryptValue(*identity, value, age::Room::Base64);
             check(plaintext.has_value());
             // Only an empty plaintext may encode to empty text.
             check(!text::base64Encode(*plaintext).empty() || size == 0);
         }},
    };
    for (const auto& r : runs) {
        const auto mib = peakExtraMiB(r.call);
        if (!mib) {
            std::printf("%-38s (no /proc/self/clear_refs)\n", r.name);
            continue;
        }
        std::printf("%-38s peak beyond the value: %6.1f MiB\n", r.name, *mib);
    }
    return 0;
}
