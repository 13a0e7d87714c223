// SPDX-License-Identifier: Apache-2.0
// A document read with its marked runs, long plain runs and long literal blocks elided must
// give the tree of the document as it stands, wherever the elided reading is taken (the
// property of support/elided_reading.hpp, which the elide tests check too).
//
// Plain runs are cut out only from 4 KiB on, longer than the fuzzer would write one: a byte
// 0x01 in the input stands for such a run of letters, digits and "+/=._-", and 0x02 for one of
// words parted by blanks (the first few of each; neither byte is allowed in YAML text).
// Literal blocks are cut out from 4 KiB of lines on: 0x03 stands for a line break and 4 KiB of
// lines of 76 printable characters indented by two blanks, each line break behind them, and
// 0x04 for the same indented by four (so that "a: |" and 0x03 make a block that may be cut).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "support/elided_reading.hpp"

namespace {

constexpr std::size_t kRunSize = 4100;
constexpr int kMaxRuns = 8;

std::string expand(std::string_view input) {
    static const std::string plain = [] {
        const std::string_view chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=._-";
        std::string s = "Q";
        for (std::size_t i = 1; s.size() < kRunSize; ++i) s += chars[(i * 7) % chars.size()];
        s.back() = 'z';
        return s;
    }();
    static const std::string words = [] {
        std::string s;
        while (s.size() < kRunSize) s += "lorem ipsum  dolor-sit amet. ";
        s.resize(kRunSize);
        s.back() = 'z';
        return s;
    }();
    const auto lines = [](std::size_t indent) {
        const std::string_view chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= #:-'\"{}[],|>%@`!&?";
        std::string s;
        for (std::size_t i = 0; s.size() < kRunSize; ++i) {
            s += '\n';
            s.append(indent, ' ');
            for (std::size_t j = 0; j < 76; ++j) s += chars[(i * 31 + j * 7 + (j == 0 ? 0 : 1)) % chars.size()];
            if (s[s.size() - 76] == ' ') s[s.size() - 76] = 'M';
        }
        return s;
    };
    static const std::string lines2 = lines(2), lines4 = lines(4);
    std::string doc;
    int runs = 0;
    for (const char c : input) {
        if ((c == '\x01' || c == '\x02' || c == '\x03' || c == '\x04') && runs < kMaxRuns) {
            doc += c == '\x01' ? plain : c == '\x02' ? words : c == '\x03' ? lines2 : lines4;
            ++runs;
        } else {
            doc += c;
        }
    }
    return doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string doc = expand(std::string_view(reinterpret_cast<const char*>(data), size));
    const support::ElidedReading r = support::checkElidedReading(doc);
    if (!r.fault.empty()) {
        std::fprintf(stderr, "elide_fuzz: %s\n", r.fault.c_str());
        __builtin_trap();
    }
    return 0;
}
