// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>

#include "text/text.hpp"
#include "yaml/yaml.hpp"

namespace {

bool isKind(std::string_view s) { return s == "kind"; }
bool isSecret(std::string_view s) { return s == "Secret"; }

yaml::EntryScan scan(std::string_view text) { return yaml::scanForEntry(text, {isKind, isSecret, 64}); }

// An entry is found as a reader reads it, wherever it stands in a text that the scanner reads.
TEST(ScanForEntry, FindsTheEntryAsAReaderReadsIt) {
    const struct {
        std::string text;
        bool found;
    } cases[] = {
        {"kind: Secret", true},
        {"kind: !!binary U2VjcmV0", true},             // base64 of Secret, decoded
        {"!!binary a2luZA==: Secret", true},           // base64 of kind as the key
        {"kind: !!binary |\n  U2Vj\n  cmV0\n", true},  // line breaks inside the base64
        {"kind: !<tag:yaml.org,2002:binary> U2VjcmV0", true},
        {"kind: U2VjcmV0", false},               // untagged: read as written
        {"kind: !!binary U2VjcmV0cw==", false},  // Secrets
        {"s: &s Secret\nkind: *s", true},
        {"k: &k kind\n*k : Secret", true},
        {"s: &s Secret\ns2: &s x\nkind: *s", false},  // the later anchor of the name counts
        {"a: &s [Secret]\nkind: *s", false},          // an alias of a collection is no scalar
        {"a: kind\nSecret: x", false},
        {"- {kind: Secret}", true},
        {"a: 1\n--- # next\nkind: Secret", true},  // any document of the text
        {"? kind\n: \"\\x53ecret\"", true},
        {"kind: |-\n  Secret", true},
        {"kind: |\n  Secret\n", false},  // with its line break
    };
    for (const auto& c : cases) {
        const yaml::EntryScan r = scan(c.text);
        EXPECT_EQ(r.found, c.found) << text::quote(c.text);
        EXPECT_EQ(r.unread, c.text.size()) << text::quote(c.text);
    }
}

// Where the scanner stops, or flow collections nest past the limit, unread is the start of
// the line from which the text was not read, or of a key that still waits for its value.
TEST(ScanForEntry, UnreadWhereTheScanStops) {
    // The scanner is handed 64 bytes at a time, so it may go that much deeper than the limit.
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    const std::string within = std::string(60, '[') + std::string(60, ']');
    const struct {
        std::string text;
        std::size_t unread;
    } cases[] = {
        {"a: 1\nb: \"x\\'y\"\nkind: Secret", 5},
        {"a: 1\nd: " + deep + "\nkind: Secret", 5},
        {"a: 1\nd: " + std::string(200000, '[') + "\nkind: Secret", 5},
        {"a: 1\n? kind\n:\n  \"x\\'y\"", 5},  // the key waits on the line before
        {"# caf\xe9\nkind: Secret", 0},
    };
    for (const auto& c : cases) {
        const yaml::EntryScan r = scan(c.text);
        EXPECT_FALSE(r.found) << text::quote(c.text.substr(0, 40));
        EXPECT_EQ(r.unread, c.unread) << text::quote(c.text.substr(0, 40));
    }
    const std::string read = "a: 1\nd: " + within + "\nkind: Secret";
    EXPECT_EQ(scan(read).found, true);
    EXPECT_EQ(scan(read).unread, read.size());
}

}  // namespace
