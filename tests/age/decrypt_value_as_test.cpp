// SPDX-License-Identifier: Apache-2.0
// The grouped decoding of large values, held against decryptValue value by value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "age/age.hpp"
#include "age/decrypt_value_as.hpp"
#include "support/age_writer.hpp"
#include "support/test_identity.hpp"
#include "text/text.hpp"

namespace {

const age::Identity& identity() { return support::testIdentity(); }

const age::Identity& otherIdentity() {
    static const age::Identity id = [] {
        auto r = age::parseIdentity(support::identityText(std::string(32, '\x07')));
        EXPECT_TRUE(r);
        return age::Identity(std::move(*r));
    }();
    return id;
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 251);
    return s;
}

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kSealed = kChunk + 16;

// The plaintext in the given form, or the failure message marked so that the two cannot be
// confused.
std::string expected(const age::Identity& id, std::string_view value, age::ValueForm form) {
    auto r = age::decryptValue(id, value);
    if (!r) return "error: " + r.error().message();
    return form == age::ValueForm::Plaintext ? *r : text::base64Encode(*r);
}

std::string outcome(const Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

void sequential(std::size_t n, const std::function<void(std::size_t)>& fn) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
}

// Three threads over the indices in the given order, each taking every third.
age::ForEach onThreads(bool shuffled) {
    return [shuffled](std::size_t n, const std::function<void(std::size_t)>& fn) {
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        if (shuffled) {
            std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(n)));
        } else {
            std::reverse(order.begin(), order.end());
        }
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t k = t; k < n; k += 3) fn(order[k]);
            });
        }
        for (auto& th : threads) th.join();
    };
}

const struct {
    const char* name;
    age::ForEach forEach;
} kForEach[] = {
    {"sequential", sequential},
    {"threads, reversed", onThreads(false)},
    {"threads, shuffled", onThreads(true)},
};

constexpr age::ValueForm kForms[] = {age::ValueForm::Plaintext, age::ValueForm::Base64};

bool allZero(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\0'; });
}

struct Case {
    std::string name;
    std::string value;
    bool wholeOnly = false;  // opens, but not in groups: the whole decoder takes it
    const age::Identity* id = &identity();
};

// Every case gives what decryptValue gives, in both forms and whatever the order of the
// groups. The grouped way succeeds exactly where decryptValue does, except for the values
// marked wholeOnly; where it fails, it leaves no plaintext behind. Gives the number of
// failures that came after the groups had begun to write.
std::size_t checkAgainstDecryptValue(const std::vector<Case>& cases) {
    std::size_t wipedAfterWrites = 0;
    for (const Case& c : cases) {
        for (const auto form : kForms) {
            const std::string want = expected(*c.id, c.value, form);
            const bool opens = !want.starts_with("error: ");
            for (const auto& f : kForEach) {
                SCOPED_TRACE(c.name + ", " + f.name + (form == age::ValueForm::Base64 ? ", base64" : ", plaintext"));
                const std::string got = outcome(age::decryptValueAs(*c.id, c.value, form, f.forEach));
                EXPECT_TRUE(got == want) << got.substr(0, 200) << "\nwant: " << want.substr(0, 200);

                std::string out;
                const bool grouped = age::decryptInGroups(*c.id, c.value, form, f.forEach, out);
                EXPECT_EQ(grouped, opens && !c.wholeOnly);
                if (grouped) {
                    EXPECT_TRUE(out == want) << "size " << out.size() << " want " << want.size();
                } else {
                    EXPECT_TRUE(allZero(out));
                    if (!out.empty()) ++wipedAfterWrites;
                }
            }
        }
    }
    return wipedAfterWrites;
}

// The value's base64 text after the marker.
std::string b64Of(const std::string& value) { return value.substr(age::kMarker.size()); }

TEST(DecryptValueAs, MatchesDecryptValueOnEverySize) {
    std::vector<Case> cases;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk - 1,
                                   3 * kChunk, 3 * kChunk + 1, 7 * kChunk + 5, (std::size_t{2} << 20) + 1000}) {
        cases.push_back({"size " + std::to_string(size), support::encryptValue(pattern(size))});
    }
    // A value of the public size, which decryptValueAs itself hands to the groups.
    ASSERT_GE(cases.back().value.size(), age::kGroupedFrom);
    // Without the marker, the text is taken whole as base64.
    cases.push_back({"no marker", b64Of(support::encryptValue(pattern(4 * kChunk)))});

    // Broken files; the first of them fails in its last group only.
    const support::AgeFile eight = support::ageFile(pattern(7 * kChunk + 5));
    const std::string file = eight.bytes();
    const std::size_t start = eight.header().size() + eight.nonce.size();
    const std::size_t chunks = 8;
    const auto flipped = [&](std::size_t at) {
        std::string f = file;
        f[at] = static_cast<char>(f[at] ^ 0x04);
        return support::wrapValue(f);
    };
    const auto cut = [&](std::size_t n) { return support::wrapValue(file.substr(0, n)); };
    const auto variant = [&](std::size_t size, auto&& adjust) {
        support::AgeFile f = support::ageFile(pattern(size));
        adjust(f);
        return support::wrapValue(f.bytes());
    };
    const std::vector<Case> broken = {
        {"bit flipped in the last chunk", flipped(start + (chunks - 1) * kSealed + 2)},
        {"bit flipped in the last chunk's tag", flipped(file.size() - 1)},
        {"bit flipped in the first chunk", flipped(start + 10)},
        {"bit flipped in a middle chunk", flipped(start + 4 * kSealed + 65000)},
        {"bit flipped in the nonce", flipped(start - 3)},
        {"cut after the first chunk", cut(start + kSealed)},
        {"cut after the third chunk", cut(start + 3 * kSealed)},
        {"cut before the last chunk", cut(start + (chunks - 1) * kSealed)},
        {"cut inside a middle chunk", cut(start + 4 * kSealed + 500)},
        {"cut inside the last chunk's tag", cut(file.size() - 3)},
        {"cut after the nonce", cut(start)},
        {"cut inside the nonce", cut(start - 5)},
        {"one trailing byte", support::wrapValue(file + "x")},
        {"trailing bytes of a tag", support::wrapValue(file + std::string(16, 't'))},
        {"an extra full chunk", support::wrapValue(file + std::string(kSealed, 'c'))},
        {"full final chunk", variant(3 * kChunk, [](support::AgeFile&) {})},
        {"trailing byte after a full final chunk", support::wrapValue(support::ageFile(pattern(3 * kChunk)).bytes() + "x")},
        {"extra full chunk after a full final chunk",
         support::wrapValue(support::ageFile(pattern(2 * kChunk)).bytes() + std::string(kSealed, 'c'))},
        {"no final chunk, full", variant(6 * kChunk, [](support::AgeFile& f) { f.markFinal = false; })},
        {"no final chunk, short", variant(4 * kChunk + 9, [](support::AgeFile& f) { f.markFinal = false; })},
        {"empty final chunk", variant(3 * kChunk, [](support::AgeFile& f) { f.emptyFinalChunk = true; })},
        {"empty first chunk not final", variant(0, [](support::AgeFile& f) { f.markFinal = false; })},
        {"MAC changed", variant(4 * kChunk, [](support::AgeFile& f) { f.flipMac = true; })},
        {"other intro", [&] {
             std::string f = file;
             f[20] = '2';
             return support::wrapValue(f);
         }()},
        {"other identity", support::wrapValue(file), false, &otherIdentity()},
    };
    cases.insert(cases.end(), broken.begin(), broken.end());
    EXPECT_GT(checkAgainstDecryptValue(cases), 0u);
}

TEST(DecryptValueAs, MatchesDecryptValueOnBase64Forms) {
    const std::string value = support::encryptValue(pattern(5 * kChunk + 3));
    const std::string b64 = b64Of(value);
    const std::string marker(age::kMarker);
    const auto at = [&](std::size_t pos, std::string_view with) {
        std::string s = b64;
        s.replace(pos, with.size(), with);
        return marker + s;
    };
    const std::size_t mid = b64.size() / 2 / 4 * 4;
    // A character outside the alphabet where "/" (all bits set) stood decodes, when unchecked,
    // to the same bytes: only the check of the alphabet refuses it.
    std::size_t slash = mid;
    while (b64[slash] != '/') slash += 4;

    std::vector<Case> cases = {
        {"bad character in the middle", at(mid + 1, "*")},
        {"bad character in the last group", at(b64.size() - 1, "*")},
        {"bad character in place of \"/\"", at(slash, "*")},
        {"bad character in the header", at(10, "-")},
        {"blank at the end", value + " "},
        {"\"==\" in the middle", at(mid + 2, "==")},
        {"\"=\" in the middle", at(mid + 3, "=")},
        {"\"=\" at the end of the first group", at(3, "=")},
        {"one character short", value.substr(0, value.size() - 1)},
        {"one character more", value + "A"},
        {"a second value joined", value + b64.substr(0, 8)},
        {"only the marker", marker},
        {"empty", ""},
    };
    std::string wrapped = marker;  // line breaks, as tools wrap base64: decoded whole
    for (std::size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
    cases.push_back({"wrapped lines", wrapped, true});
    cases.push_back({"line break at the end", value + "\n", true});

    // Spare bits set before the padding still decode to the same file.
    std::size_t padded = 0;
    for (const std::size_t size : {kChunk - 1, kChunk, kChunk + 1}) {
        std::string s = b64Of(support::encryptValue(pattern(size)));
        const std::size_t pads = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
        if (pads == 0) continue;
        ++padded;
        char& last = s[s.size() - pads - 1];
        last = text::kBase64Alphabet[text::kBase64Alphabet.find(last) | 1];
        cases.push_back({"spare bits set, " + std::to_string(pads) + " padding", marker + s});
    }
    ASSERT_GE(padded, 2u);
    EXPECT_GT(checkAgainstDecryptValue(cases), 0u);
}

TEST(DecryptValueAs, LongHeaders) {
    // Stanzas of another type before ours make the header longer than the first prefix read,
    // and in the last case longer than any prefix: that value is decoded whole.
    const auto withStanzaFile = [](std::size_t bodySize, std::size_t argSize = 1, std::size_t size = 4 * kChunk + 1) {
        support::AgeFile f = support::ageFile(pattern(size));
        const support::Stanza grease{"grease", {std::string(argSize, 'x')}, std::string(bodySize, 'g')};
        f.stanzas.insert(f.stanzas.begin(), grease);
        return f;
    };
    const auto withStanza = [&](std::size_t bodySize) { return support::wrapValue(withStanzaFile(bodySize).bytes()); };

    // Headers (and nonces) that end on every byte around the end of the first prefix.
    std::vector<Case> aroundPrefix;
    std::vector<bool> seen(48);
    for (std::size_t arg = 1; arg < 300; ++arg) {
        const support::AgeFile f = withStanzaFile(2800, arg, kChunk + 1);
        const std::size_t end = f.header().size() + f.nonce.size();
        const std::size_t slot = end + 24 - age::kFirstPrefix;
        if (slot >= seen.size() || seen[slot]) continue;
        seen[slot] = true;
        aroundPrefix.push_back({"nonce ending at " + std::to_string(end), support::wrapValue(f.bytes())});
    }
    ASSERT_EQ(aroundPrefix.size(), seen.size());
    checkAgainstDecryptValue(aroundPrefix);

    EXPECT_GT(checkAgainstDecryptValue({
                  {"header of 4 KiB", withStanza(3000)},
                  {"header of 40 KiB", withStanza(30000)},
                  {"header of 1.3 MiB", withStanza(1000000), true},
                  {"header past the file",
                   [] {
                       support::AgeFile f = support::ageFile(pattern(4 * kChunk));
                       const std::string bytes = f.bytes();
                       return support::wrapValue(bytes.substr(0, f.header().size() - 10));
                   }()},
                  {"bit flipped in the last chunk",
                   [] {
                       std::string f = support::encryptFile(pattern(3 * kChunk + 2));
                       f[f.size() - 20] = static_cast<char>(f[f.size() - 20] ^ 1);
                       return support::wrapValue(f);
                   }()},
              }),
              0u);
}

TEST(DecryptValueAs, HandsOutAGroupPerThreeChunks) {
    const struct {
        std::size_t size, groups;
    } cases[] = {
        {0, 1}, {kChunk, 1}, {3 * kChunk, 1}, {3 * kChunk + 1, 2}, {6 * kChunk, 2}, {7 * kChunk + 5, 3},
    };
    for (const auto& c : cases) {
        std::size_t handedOut = 0;
        std::string out;
        const bool grouped = age::decryptInGroups(
            identity(), support::encryptValue(pattern(c.size)), age::ValueForm::Plaintext,
            [&](std::size_t n, const std::function<void(std::size_t)>& fn) {
                handedOut = n;
                sequential(n, fn);
            },
            out);
        EXPECT_TRUE(grouped) << c.size;
        EXPECT_EQ(handedOut, c.groups) << c.size;
        EXPECT_TRUE(out == pattern(c.size)) << c.size;
    }
}

// When forEach throws after the groups have run, the exception reaches the caller and the
// result holds nothing the groups wrote.
TEST(DecryptValueAs, WipesWhenForEachThrows) {
    const std::string value = support::encryptValue(pattern(4 * kChunk));
    for (const auto form : kForms) {
        std::string out;
        EXPECT_THROW(age::decryptInGroups(
                         identity(), value, form,
                         [](std::size_t n, const std::function<void(std::size_t)>& fn) {
                             sequential(n, fn);
                             throw std::runtime_error("stop");
                         },
                         out),
                     std::runtime_error);
        EXPECT_TRUE(allZero(out));
    }
}

}  // namespace
