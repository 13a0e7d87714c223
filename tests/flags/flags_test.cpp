// SPDX-License-Identifier: Apache-2.0
#include "flags/flags.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// One flag of each kind, since they differ in how they take a value: Text may take the next
// argument, Bool only what follows an equals sign. They stand out of alphabetical order, which the
// listing test relies on.
constexpr std::array<flags::Flag, 2> kFlags = {{
    {"version", flags::Kind::Bool, "Print version and exit"},
    {"key-file", flags::Kind::Text, "Path to AGE private key file"},
}};

// The arguments come without the program's name: the first element is already parsed as a flag.
flags::Parse parseArgs(const std::vector<std::string>& args) { return flags::parse(kFlags, args); }

struct Accepted {
    std::vector<std::string> args;
    // Empty both for a flag that was not given and for one given as "--key-file=".
    std::string keyFile;
    bool version;
    // What is left from the first argument that is no flag, in order; flags behind that point are
    // not parsed.
    std::vector<std::string> rest;
};

// One dash or two mean the same, and the last of repeated flags wins. A lone "-" or an empty
// argument ends the flags and stays in rest, while "--" ends them and is dropped, so {"--", "--"}
// leaves a single "--".
TEST(Flags, AcceptedCommandLines) {
    // A text flag takes the next argument whatever it looks like, so "--key-file --version" gives
    // the path "--version". A boolean never does: "--version false" is true, and "false" becomes
    // the first of the rest.
    const Accepted cases[] = {
        {{}, "", false, {}},
        {{"--key-file", "/k"}, "/k", false, {}},
        {{"-key-file", "/k"}, "/k", false, {}},
        {{"--key-file=/k"}, "/k", false, {}},
        {{"--key-file="}, "", false, {}},
        {{"--key-file=a=b"}, "a=b", false, {}},
        {{"--key-file", "--version"}, "--version", false, {}},
        {{"--key-file", "-"}, "-", false, {}},
        {{"--key-file", "/a", "--key-file", "/b"}, "/b", false, {}},
        {{"--version"}, "", true, {}},
        {{"-version"}, "", true, {}},
        {{"--version=false"}, "", false, {}},
        {{"--version", "--version=0"}, "", false, {}},
        {{"--version", "false"}, "", true, {"false"}},
        {{"--", "--version"}, "", false, {"--version"}},
        {{"--key-file=/k", "x", "--version"}, "/k", false, {"x", "--version"}},
        {{"-", "--version"}, "", false, {"-", "--version"}},
        {{"", "--version"}, "", false, {"", "--version"}},
        {{"--", "--"}, "", false, {"--"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        flags::Parse p = parseArgs(c.args);
        // Fatal, and prints the parser's message, so that a rejected line is not reported as three
        // wrong options.
        ASSERT_EQ(p.outcome, flags::Outcome::Parsed) << p.message;
        EXPECT_EQ(p.options.text("key-file"), c.keyFile);
        EXPECT_EQ(p.options.boolean("version"), c.version);
        EXPECT_EQ(p.options.rest, c.rest);
    }
}

TEST(Flags, BooleanWords) {
    for (std::string w : {"1", "t", "T", "TRUE", "true", "True"}) {
        // An absent flag reads as false, so true can only come from the word.
        EXPECT_TRUE(parseArgs({"--version=" + w}).options.boolean("version")) << w;
    }
    for (std::string w : {"0", "f", "F", "FALSE", "false", "False"}) {
        // The flag is first set to true, so false must come from the second argument and not from
        // the default.
        flags::Parse p = parseArgs({"--version", "--version=" + w});
        EXPECT_EQ(p.outcome, flags::Outcome::Parsed) << w;
        EXPECT_FALSE(p.options.boolean("version")) << w;
    }
}

TEST(Flags, Rejections) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--x=1"}, "flag provided but not defined: -x"},
        {{"-x", "--version"}, "flag provided but not defined: -x"},
        {{"--version", "-Version"}, "flag provided but not defined: -Version"},
        {{"---version"}, "bad flag syntax: ---version"},
        {{"--=x"}, "bad flag syntax: --=x"},
        {{"-="}, "bad flag syntax: -="},
        {{"--key-file"}, "flag needs an argument: -key-file"},
        {{"--version", "-key-file"}, "flag needs an argument: -key-file"},
        {{"--version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
        {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
        {{"--version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
        {{"--version=\"\\\n"}, "invalid boolean value \"\\\"\\\\\\n\" for -version: parse error"},
        {{"--version=\xff"}, "invalid boolean value \"\\xff\" for -version: parse error"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        flags::Parse p = parseArgs(args);
        EXPECT_EQ(p.outcome, flags::Outcome::Rejected);
        // Compared whole, so the first fault alone is reported: for "-x --version" nothing is said
        // of the second argument.
        EXPECT_EQ(p.message, message);
    }
}

// A key given on the command line by mistake, such as an age-keygen file as one argument
// (--post-renderer-args "--key-file $(cat key.txt)"), is shown by no message: the message
// names the flag up to where the key begins.
TEST(Flags, MessagesNeverShowAKey) {
    const std::string key = "AGE-SECRET-KEY-1QYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQS3ZQGP";
    const std::string keygenFile =
        "# created: 2024-05-01T10:00:00+02:00\n"
        "# public key: age1sju6g6efvushu7c938xxl0g5gh3jaahyrnmfhajfvveyng400fhsy7c0gh\n" +
        key + "\n";
    // Both comment lines, up to the key. The search is for capitals, so the public key, which
    // begins with "age1", does not end it early.
    const std::string beforeKey = keygenFile.substr(0, keygenFile.find("AGE-"));
    // Stands for all that follows from the start of the key: a "=1" behind it or a second key is
    // not shown either.
    const std::string notShown = "[private key not shown]";
    // In a flag's name the text before the key is kept, raw line feeds included. A boolean value
    // that holds a key is replaced as a whole and without quotes, so the "yes " in front of it
    // goes too.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--key-file " + keygenFile}, "flag provided but not defined: -key-file " + beforeKey + notShown},
        {{"--key-file \xef\xbb\xbf" + key}, "flag provided but not defined: -key-file \xef\xbb\xbf" + notShown},
        {{"-" + key}, "flag provided but not defined: -" + notShown},
        {{"--x" + key + "=1"}, "flag provided but not defined: -x" + notShown},
        {{"--key" + key + "\n" + key}, "flag provided but not defined: -key" + notShown},
        {{"---key-file=" + key}, "bad flag syntax: ---key-file=" + notShown},
        {{"--=" + keygenFile}, "bad flag syntax: --=" + beforeKey + notShown},
        {{"--version=" + key}, "invalid boolean value " + notShown + " for -version: parse error"},
        {{"--version=yes " + key}, "invalid boolean value " + notShown + " for -version: parse error"},
        // No key: shown as ever, a short one or a file named after the prefix included.
        {{"--age-secret-key-1.txt"}, "flag provided but not defined: -age-secret-key-1.txt"},
        {{"--AGE-SECRET-KEY-1QQQ"}, "flag provided but not defined: -AGE-SECRET-KEY-1QQQ"},
        {{"--version=AGE-SECRET-KEY-1"}, "invalid boolean value \"AGE-SECRET-KEY-1\" for -version: parse error"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        flags::Parse p = parseArgs(args);
        EXPECT_EQ(p.outcome, flags::Outcome::Rejected);
        EXPECT_EQ(p.message, message);
        // Looks for the 20 characters behind the 16 of the prefix, so a message that showed only
        // the start of the key's data would fail as well.
        EXPECT_EQ(p.message.find(key.substr(16, 20)), std::string::npos);
    }
    // A value of the text flag is no message: it reaches the key loader as given.
    flags::Parse p = parseArgs({"--key-file", key});
    ASSERT_EQ(p.outcome, flags::Outcome::Parsed);
    EXPECT_EQ(p.options.text("key-file"), key);
    // Nor is a key in the program's name shown in the usage text.
    EXPECT_EQ(flags::usage("/tmp/" + key + "/prog", kFlags),
              "Usage of /tmp/" + notShown + ":\n" + flags::listing(kFlags));
}

TEST(Flags, HelpRequests) {
    // Help is asked for by h or help, with one dash or two, though kFlags lists neither; a value
    // behind an equals sign does not matter. In the last case -h is reached before the unknown -x,
    // so the outcome is Help.
    const std::vector<std::string> cases[] = {
        {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=x"}, {"--h="}, {"--version", "-h", "-x"},
    };
    for (const auto& args : cases) {
        EXPECT_EQ(parseArgs(args).outcome, flags::Outcome::Help) << ::testing::PrintToString(args);
    }
    // The first fault ends parsing, whatever follows.
    EXPECT_EQ(parseArgs({"-x", "-h"}).outcome, flags::Outcome::Rejected);
    // Behind "--" the same text is an ordinary argument.
    EXPECT_EQ(parseArgs({"--", "-h"}).outcome, flags::Outcome::Parsed);
}

TEST(Flags, ListingIsSortedByName) {
    // A text flag shows the word "string" behind its name, a boolean nothing; the description goes
    // on a line of its own behind four spaces and a tab.
    EXPECT_EQ(flags::usage("./prog", kFlags),
              "Usage of ./prog:\n"
              "  -key-file string\n"
              "    \tPath to AGE private key file\n"
              "  -version\n"
              "    \tPrint version and exit\n");
    // Declared in an order that is not the sorted one. Sorting goes by character code, so the
    // capital B (66) comes before a (97), and "a-z" before "b".
    constexpr std::array<flags::Flag, 3> more = {{
        {"b", flags::Kind::Bool, "B"},
        {"a-z", flags::Kind::Text, "A"},
        {"B", flags::Kind::Text, "upper"},
    }};
    EXPECT_EQ(flags::listing(more),
              "  -B string\n    \tupper\n"
              "  -a-z string\n    \tA\n"
              "  -b\n    \tB\n");
}

}  // namespace
