// SPDX-License-Identifier: Apache-2.0
// End-to-end runs of the built program: command line, standard input kinds, key sources,
// failures and their pass-through of the input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/run_program.hpp"
#include "support/age_writer.hpp"
#include "support/files.hpp"
#include "support/system_text.hpp"

namespace {

namespace fs = std::filesystem;
using cli::kListing;
using cli::kMissingKey;
using cli::kParserUsage;
using cli::runProgram;
using cli::Stdin;

// Starts the built program with chosen arguments, environment and standard input, and compares
// exit status, standard output and standard error with exact texts. The Cli fixture gives each
// test a fresh folder and loads a key, its encrypted value and a second key that does not fit. The
// runs follow the program's stages: flags first, then the usage screen for a terminal or device,
// reading the input, finding a key, and decrypting. A failure after the input was read gives
// status 1 and the input unchanged on standard output; a bad flag gives status 2 and no output.
const std::string kVersionLine = std::string("helm-tessermoor ") + TESSERMOOR_VERSION + "\n";

// The part of the usage screen that goes to standard output. It ends at "Flags:" because the list
// of flags itself, kListing, is written to standard error.
const std::string kUsageScreen = std::string("helm-tessermoor ") + TESSERMOOR_VERSION +
                                 "\n"
                                 "\n"
                                 "A Helm post-renderer that decrypts AGE-encrypted values in rendered manifests.\n"
                                 "Encrypted values are identified by the AGE-ENC: prefix.\n"
                                 "\n"
                                 "Usage as post-renderer:\n"
                                 "  helm install <name> <chart> --post-renderer helm-tessermoor\n"
                                 "  helm upgrade <name> <chart> --install --post-renderer helm-tessermoor\n"
                                 "\n"
                                 "With a key file (Helm 3.7+ supports --post-renderer-args):\n"
                                 "  helm install <name> <chart> \\\n"
                                 "       --post-renderer helm-tessermoor \\\n"
                                 "       --post-renderer-args \"--key-file=/path/to/age.key\"\n"
                                 "\n"
                                 "Key loading priority (first match wins):\n"
                                 "  1. --key-file <path>          Flag: path to AGE private key file\n"
                                 "  2. VINTHARROW_AGE_KEY_FILE     Env var: path to AGE private key file\n"
                                 "  3. VINTHARROW_AGE_KEY          Env var: raw AGE private key string\n"
                                 "  4. System keychain             Set by 'vintharrow configure'\n"
                                 "\n"
                                 "Flags:\n";

// Holds no encrypted value, but much that a YAML rewrite would alter: a CRLF among LF line ends,
// bytes that are not UTF-8, an empty document, odd spacing and no final line end. If it comes back
// equal, it was copied and not parsed and written again.
const std::string kPlainStream =
    "---\n"
    "# Source: demo/templates/cm.yaml\r\n"
    "apiVersion: v1\n"
    "kind: ConfigMap\n"
    "data:\n"
    "  blob: \"\xff\xfe\"\n"
    "\n"
    "---\n"
    "---\n"
    "  trailing:    text";

// Takes line ends off the end of the text and nothing else; blanks stay.
std::string trimmedFile(const std::string& path) {
    std::string s = support::readFile(path);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Shared setup for the runs. GoogleTest builds a new object for each test, so files written by one
// test are not seen by the next.
class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = support::makeTempDir("cli");
        // A fatal failure in SetUp keeps the test body from running, so no test writes to a path
        // built from an empty folder name.
        ASSERT_FALSE(dir_.empty());
        keyPath_ = support::fixturePath("cli/identity.key");
        otherKeyPath_ = support::fixturePath("cli/other.key");
        key_ = trimmedFile(keyPath_);
        value_ = trimmedFile(support::fixturePath("cli/value.txt"));
    }
    void TearDown() override {
        // The error_code form does not throw, so a folder that cannot be removed does not fail the
        // test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Writes a file into the test's folder and gives its path. Binary mode keeps CR and LF as they
    // are on Windows too, and the unnamed stream closes at the end of its statement, so the
    // content is complete before a program is started on it. A name used twice is overwritten,
    // which the loops below rely on.
    std::string file(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // A Helm-shaped stream: a manifest without secrets and a Secret with both fields encrypted.
    std::string markedStream() const {
        return "---\n"
               "# Source: demo/templates/cm.yaml\n"
               "apiVersion: v1\n"
               "kind: ConfigMap\n"
               "metadata:\n"
               "  name: plain\n"
               "---\n"
               "# Source: demo/templates/secret.yaml\n"
               "apiVersion: v1\n"
               "kind: Secret\n"
               "metadata:\n"
               "  name: creds\n"
               "stringData:\n"
               "  password: " +
               value_ +
               "\n"
               "data:\n"
               "  token: " +
               value_ + "\n";
    }

    // key_ is the text of the file at keyPath_ and opens value_, whose plaintext is "s3cret
    // value". otherKeyPath_ holds a well-formed key that does not open it, so a run that picks it
    // fails with "did not match" and not with a parse error.
    std::string dir_, keyPath_, otherKeyPath_, key_, value_;
};

// What markedStream becomes. The document without encrypted values keeps its bytes; the Secret is
// written anew, with sorted keys, four-space indents and without its comment. The same encrypted
// value turns up twice: under data the plaintext is base64-encoded, under stringData it stands as
// it is.
const std::string kDecryptedStream =
    "---\n"
    "# Source: demo/templates/cm.yaml\n"
    "apiVersion: v1\n"
    "kind: ConfigMap\n"
    "metadata:\n"
    "  name: plain\n"
    "---\n"
    "apiVersion: v1\n"
    "data:\n"
    "    token: czCtriJ8EWBodGYn\n"
    "kind: Secret\n"
    "metadata:\n"
    "    name: creds\n"
    "stringData:\n"
    "    password: s3cret value\n";

// The second argument list names a key file that does not exist, yet the run succeeds: the kind of
// standard input is looked at before any key is loaded.
TEST_F(Cli, UsageScreenWhenStdinIsACharacterDevice) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--key-file", "/nonexistent"}}) {
        cli::Outcome r = runProgram(args, {}, Stdin::nullDevice());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kUsageScreen);
        EXPECT_EQ(r.err, kListing);
    }
}

TEST_F(Cli, UsageScreenOnATerminal) {
    if (!cli::terminalAvailable()) GTEST_SKIP() << "no pseudo-terminal here";
    // A usable key is at hand, and the terminal still leads to the usage screen.
    cli::Outcome r = runProgram({}, {"VINTHARROW_AGE_KEY=" + key_}, Stdin::terminal());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsageScreen);
    EXPECT_EQ(r.err, kListing);
}

// Runs that end at the command line. Single and double dashes are alike, and messages name a flag
// with one dash.
TEST_F(Cli, VersionAndHelp) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    // A boolean flag takes a value through "=" alone, so in "--version false" the second word is
    // an ordinary argument. Help wins over a version flag ahead of it, but an unknown flag ends
    // the parse where it stands, so the --version after -x has no effect. Asking for help is
    // status 0 and a bad command line is status 2; both write the usage to standard error.
    const Case cases[] = {
        {{"--version"}, kVersionLine, "", 0},
        {{"-version", "--key-file", "/nonexistent"}, kVersionLine, "", 0},
        {{"--key-file", "/nonexistent", "--version=true"}, kVersionLine, "", 0},
        {{"--version", "false"}, kVersionLine, "", 0},
        {{"-h"}, "", kParserUsage, 0},
        {{"--help"}, "", kParserUsage, 0},
        {{"-help=x"}, "", kParserUsage, 0},
        {{"--version", "-h"}, "", kParserUsage, 0},
        {{"-x", "--version"}, "", "flag provided but not defined: -x\n" + kParserUsage, 2},
        {{"--version=maybe"}, "", "invalid boolean value \"maybe\" for -version: parse error\n" + kParserUsage, 2},
        {{"--key-file"}, "", "flag needs an argument: -key-file\n" + kParserUsage, 2},
        {{"---key-file=x"}, "", "bad flag syntax: ---key-file=x\n" + kParserUsage, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Standard input holds a stream and a key is at hand: neither may matter here.
        cli::Outcome r = runProgram(c.args, {"VINTHARROW_AGE_KEY=" + key_}, Stdin::pipe(markedStream()));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// "--", a first word without a dash and a lone "-" each end the flags. What follows is not read as
// a flag: --version prints nothing and -x is no error. The run goes on as usual and stops for want
// of a key, which is how the test sees that it got that far.
TEST_F(Cli, ArgumentsAfterTheFlagsAreIgnored) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--", "--version"}, {"run", "--version"}, {"-", "-x"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        cli::Outcome r = runProgram(args, {}, Stdin::pipe(kPlainStream));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kPlainStream);
        EXPECT_EQ(r.err, kMissingKey);
    }
}

TEST_F(Cli, UnreadableStdin) {
    // A directory can be opened as standard input but not read. Nothing was read, so there is
    // nothing to pass through and standard output stays empty.
    cli::Outcome r = runProgram({}, {"VINTHARROW_AGE_KEY=" + key_}, Stdin::file(dir_));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: reading stdin: read /dev/stdin: " + support::reason::readDirectory() + "\n");

    // A closed descriptor fails the file-mode query too; the run goes on to the read.
    r = runProgram({}, {"VINTHARROW_AGE_KEY=" + key_}, Stdin{Stdin::Kind::Closed, {}, {}, {}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: reading stdin: read /dev/stdin: " + support::reason::noStandardInput() + "\n");
}

// Numbered lines, so that a misplaced or repeated block of a large read shows.
std::string numberedLines(std::size_t atLeast) {
    // Stops at the first whole line that reaches the size, so the result may be a few bytes longer
    // than asked.
    std::string s;
    for (std::size_t i = 0; s.size() < atLeast; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
}

// Without an encrypted value in the input, a key source must exist but its content does not
// matter: malformed and blank keys pass here. A run with no source at all fails on the same input
// in FailuresPassTheInputThrough.
TEST_F(Cli, MarkerFreeInputPassesThroughByteForByte) {
    // 9 << 20 is 9,437,184 bytes, far more than a pipe holds at once. The text ends in the
    // marker's letters without the colon, a near miss that must not count as a marker.
    const std::string big = numberedLines(9 << 20) + "AGE-ENC\n";
    const std::string blank = file("blank.key", " \n");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string input;
    };
    const Case cases[] = {
        {"key from flag", {"--key-file", keyPath_}, {}, kPlainStream},
        {"invalid key text is never parsed", {}, {"VINTHARROW_AGE_KEY=not a key"}, kPlainStream},
        {"blank key variable", {}, {"VINTHARROW_AGE_KEY=   "}, kPlainStream},
        {"blank key file", {"--key-file", blank}, {}, kPlainStream},
        {"several megabytes", {}, {"VINTHARROW_AGE_KEY=x"}, big},
        {"empty input", {"--key-file", keyPath_}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cli::Outcome r = runProgram(c.args, c.env, Stdin::pipe(c.input));
        EXPECT_EQ(r.status, 0);
        // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of both texts.
        EXPECT_TRUE(r.out == c.input) << "output differs from the input";
        EXPECT_EQ(r.err, "");
    }
    // The same from a regular file.
    for (const std::string& input : {kPlainStream, big}) {
        // file() rewrites in.yaml before each run. A regular file as standard input takes another
        // path than a pipe, so the large text is sent through both.
        cli::Outcome r = runProgram({}, {"VINTHARROW_AGE_KEY=x"}, Stdin::file(file("in.yaml", input)));
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out == input) << "output differs from the input of " << input.size() << " bytes";
    }
}

// First the small stream, with its full text compared, then the same stream behind a long run of
// plain documents.
TEST_F(Cli, DecryptsAHelmStream) {
    cli::Outcome r = runProgram({"--key-file", keyPath_}, {}, Stdin::pipe(markedStream()));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kDecryptedStream);

    // Behind megabytes of other documents, which pass unchanged.
    std::string documents;
    // Numbering the names makes each document differ, so a lost, repeated or swapped one shows in
    // the comparison.
    for (int i = 0; documents.size() < (9 << 20); ++i) {
        documents += "---\n# Source: demo/templates/cm.yaml\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: plain-" +
                     std::to_string(i) + "\n";
    }
    r = runProgram({"--key-file", keyPath_}, {}, Stdin::pipe(documents + markedStream()));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == documents + kDecryptedStream) << "output of " << r.out.size() << " bytes differs";
}

// As `helm template` renders a chart that pipes its Secret values through b64enc, beside a
// ConfigMap whose kept block begins with an indented "---" (Harbor's registry).
TEST_F(Cli, DecryptsAChartsBase64WrappedValues) {
    // The fixture holds an encrypted value that has been base64-encoded once more, so the marker
    // does not show in the input text.
    const std::string wrapped = trimmedFile(support::fixturePath("cli/wrapped.txt"));
    const std::string configMap = "---\n# Source: demo/templates/cm.yaml\napiVersion: v1\nkind: ConfigMap\ndata:\n"
                                  "  config.yml: |+\n    ---\n    version: 0.1\n\n";
    // The wrapped text stands in two fields. Under data it is unwrapped, decrypted and encoded
    // again; under stringData base64 has no special meaning, so it must come back as given.
    const std::string input = configMap + "---\n# Source: demo/templates/secret.yaml\napiVersion: v1\nkind: Secret\n"
                                          "data:\n  password: " + wrapped + "\nstringData:\n  kept: " + wrapped + "\n";
    cli::Outcome r = runProgram({"--key-file", keyPath_}, {}, Stdin::pipe(input));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The ConfigMap ends in two line ends, of which the expected output has one ahead of the
    // separator; its indented "---" must not be taken for the start of a document.
    EXPECT_EQ(r.out, configMap.substr(0, configMap.size() - 2) +
                         "\n---\napiVersion: v1\ndata:\n    password: czCtriJ8EWBodGYn\nkind: Secret\nstringData:\n"
                         "    kept: " + wrapped + "\n");
    // Its only values wrapped, the stream is decrypted, and a wrong key fails it.
    r = runProgram({"--key-file", otherKeyPath_}, {}, Stdin::pipe(input));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, input);
    EXPECT_EQ(r.err, "error: decrypting manifests: Secret.data: field \"password\": AGE decrypt: identity did not match any "
                     "of the recipients: incorrect identity for recipient block\n");
}

// A document that is no mapping has its values substituted in the raw text.
TEST_F(Cli, DecryptsByTextSubstitution) {
    // These values are sealed for the support library's test identity, so the run gets that key
    // and not the fixture's. The second plaintext contains a quote and a line break.
    const std::string input = "---\n# a list\n- user: " + support::encryptValue("admin") + "\n- \"" +
                              support::encryptValue("pa\"ss\nword") + "\"\n";
    cli::Outcome r = runProgram({}, {"VINTHARROW_AGE_KEY=" + support::testIdentityText()}, Stdin::pipe(input));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The comment, the list layout and the quotes around the second value survive, as the document
    // is not written anew. The plaintext goes in as it is, with no escaping for the quotes around
    // it.
    EXPECT_EQ(r.out, "---\n# a list\n- user: admin\n- \"pa\"ss\nword\"\n");
}

// Carriage returns and the old end-of-file character (Ctrl-Z) are bytes of the stream like any other,
// through pipes and files, with and without decryption.
TEST_F(Cli, CrlfAndCtrlZComeBackByteForByte) {
    // Ctrl-Z stands in the middle and at the very end. A stream opened in text mode on Windows
    // could stop at the first one or change the line ends.
    const std::string crlf =
        "---\r\n# Source: demo/templates/cm.yaml\r\napiVersion: v1\r\nkind: ConfigMap\r\n\x1a\r\ndata:\r\n"
        "  a: \"b\\r\\n\"\r\n\x1a";
    for (const Stdin& in : {Stdin::pipe(crlf), Stdin::file(file("crlf.yaml", crlf))}) {
        cli::Outcome r = runProgram({"--key-file", keyPath_}, {}, in);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == crlf) << "output differs from the input";
    }
    // A marked stream with CRLF line ends: the marked document is rewritten, the other keeps its bytes.
    const std::string marked = "---\r\nkind: ConfigMap\r\nnote: \"\x1a\"\r\n---\r\nplain: text\r\nsecret: " + value_ + "\r\n";
    cli::Outcome r = runProgram({"--key-file", keyPath_}, {}, Stdin::pipe(marked));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The separators and the last line end of the first document come back as LF, while the CRLF
    // inside that document stays. The second document had an encrypted value, so it is written
    // with LF throughout.
    EXPECT_EQ(r.out, "---\nkind: ConfigMap\r\nnote: \"\x1a\"\n---\nplain: text\nsecret: s3cret value\n");
}

// Paths and variables beyond ASCII reach the file system intact (on Windows: UTF-16 at the boundary).
TEST_F(Cli, KeyFileUnderANonAsciiPath) {
    // The UTF-8 name mixes accented and Cyrillic letters, a space and a character beyond 16 bits,
    // which takes a surrogate pair in UTF-16.
    const std::string folder = dir_ + "/cl\xc3\xa9s \xd0\xba\xd0\xbb\xd1\x8e\xd1\x87 \xe2\x82\xac\xf0\x9f\x94\x91";
    const std::string path = folder + "/\xc3\xa2ge.key";
    // A path built from a u8string is read as UTF-8 on each platform. From a plain string, Windows
    // would use its own narrow encoding and the test would create a folder of another name.
    fs::create_directory(fs::path(std::u8string(folder.begin(), folder.end())));
    std::ofstream(fs::path(std::u8string(path.begin(), path.end())), std::ios::binary) << key_ << "\r\n";
    // The path reaches the program as a separate argument, joined to the flag, and through the
    // environment, each of which has to carry the bytes unchanged.
    for (const auto& [args, env] : {std::pair<std::vector<std::string>, std::vector<std::string>>{{"--key-file", path}, {}},
                                    {{"-key-file=" + path}, {}},
                                    {{}, {"VINTHARROW_AGE_KEY_FILE=" + path}}}) {
        SCOPED_TRACE(::testing::PrintToString(args) + ::testing::PrintToString(env));
        cli::Outcome r = runProgram(args, env, Stdin::pipe(markedStream()));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kDecryptedStream);
    }
    // A missing one is named in the message as given.
    const std::string missing = folder + "/\xc3\xa2ge-missing.key";
    // The input has nothing to decrypt, but a key file that was asked for and cannot be opened
    // still fails the run.
    cli::Outcome r = runProgram({"--key-file", missing}, {}, Stdin::pipe(kPlainStream));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kPlainStream);
    EXPECT_EQ(r.err, "error: reading key file \"" + missing + "\": open " + missing + ": " +
                         support::reason::fileNotFound() + "\n");
}

// The program's own stack holds documents nested to the reader's limit and beyond.
TEST_F(Cli, DeepDocuments) {
    // Puts the encrypted value under the given number of sequences, all opened on one line, inside
    // one mapping. The text grows by two bytes a level.
    auto nested = [this](int levels) {
        std::string text = "---\nkind: ConfigMap\na:\n  ";
        for (int i = 0; i < levels; ++i) text += "- ";
        return text + value_ + "\n";
    };
    // 9,999 sequences under the top mapping: read, decrypted and written as a tree.
    std::string want = "---\na:\n    ";
    // Adds a dash for each of the 9,999 sequences. Key a now comes ahead of kind and is indented
    // by four, which shows that the document was written from its tree.
    for (int i = 0; i < 9999; ++i) want += "- ";
    want += "s3cret value\nkind: ConfigMap\n";
    cli::Outcome r = runProgram({"--key-file", keyPath_}, {}, Stdin::pipe(nested(9999)));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == want) << "output of " << r.out.size() << " bytes differs";

    // One level more is past the reader's limit: the value is replaced in the text.
    const std::string deeper = nested(10000);
    // The text ends in the value and one line end, so cutting value_.size() + 1 bytes leaves all
    // that precedes the value. Here kind keeps its place ahead of a, the sign that the text was
    // edited and no tree was written.
    std::string substituted = deeper.substr(0, deeper.size() - value_.size() - 1) + "s3cret value\n";
    r = runProgram({"--key-file", keyPath_}, {}, Stdin::pipe(deeper));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == substituted) << "output of " << r.out.size() << " bytes differs";
}

// The stream needs decrypting, so the chosen key is really used. The sources that must lose hold a
// key that does not fit or one that is malformed, and choosing either would fail the run.
TEST_F(Cli, KeySourcesInOrder) {
    const std::string keyFileEnv = "VINTHARROW_AGE_KEY_FILE=";
    const std::string keyEnv = "VINTHARROW_AGE_KEY=";
    // Blanks, a tab and line ends around the key: the key text is trimmed before it is parsed.
    const std::string padded = file("padded.key", "\n\t " + key_ + " \r\n");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    // Each case reaches the right key only from the source that must win.
    const Case cases[] = {
        {"flag beats both variables", {"--key-file", keyPath_},
         {keyFileEnv + otherKeyPath_, keyEnv + "AGE-SECRET-KEY-1BAD"}},
        {"flag with spaces around the key", {"-key-file=" + padded}, {}},
        {"last flag wins", {"--key-file", otherKeyPath_, "--key-file", keyPath_}, {}},
        {"empty flag falls to the key file variable", {"--key-file="},
         {keyFileEnv + keyPath_, keyEnv + "AGE-SECRET-KEY-1BAD"}},
        {"empty key file variable falls to the key variable", {}, {keyFileEnv, keyEnv + " " + key_ + "\n"}},
    };
    // An empty path or an empty VINTHARROW_AGE_KEY_FILE counts as not set and the search goes on.
    // A fall-through that stopped there would end in a missing-key error and not in this output.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cli::Outcome r = runProgram(c.args, c.env, Stdin::pipe(markedStream()));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kDecryptedStream);
    }
}

// Key files as the age tool writes them, made by age-keygen: comment lines before the key, a
// second key appended when the key is rotated; and the same texts with CRLF line ends or a
// byte-order mark (as Windows editors save them), from each of the three sources. A value
// opens with whichever key of the file it was made for.
TEST_F(Cli, KeyFilesAsAgeKeygenWritesThem) {
    const std::string keygen = support::readFile(support::fixturePath("cli/keygen.key"));
    const std::string rotated = support::readFile(support::fixturePath("cli/rotated.key"));
    const std::string forFirst = trimmedFile(support::fixturePath("cli/keygen-value.txt"));
    const std::string forSecond = trimmedFile(support::fixturePath("cli/rotated-value.txt"));
    // rfind with position 0 matches at the start or not at all, so this asks for the comment line
    // to come first. If the fixture lost it, the cases would no longer cover comments.
    ASSERT_EQ(keygen.rfind("# created: ", 0), 0u);
    // Builds a Secret whose stringData fields v0, v1 and so on hold the values in the order given.
    const auto stream = [](const std::vector<std::string>& values) {
        std::string s = "---\napiVersion: v1\nkind: Secret\nstringData:\n";
        for (std::size_t i = 0; i < values.size(); ++i) s += "  v" + std::to_string(i) + ": " + values[i] + "\n";
        return s;
    };
    // Turns each LF into CR LF. The texts passed in have plain LF ends.
    const auto crlf = [](const std::string& text) {
        std::string out;
        for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    const std::string bom = "\xef\xbb\xbf";
    // decrypted lists the fields in the order of values. The two-key cases swap that order, so
    // each key has to be found for a value in either place.
    const struct {
        std::string name, key;
        std::vector<std::string> values;
        std::string decrypted;  // the stringData lines written
    } cases[] = {
        {"age-keygen's file", keygen, {forFirst}, "    v0: keygen value\n"},
        {"with CRLF", crlf(keygen), {forFirst}, "    v0: keygen value\n"},
        {"with a byte-order mark", bom + keygen, {forFirst}, "    v0: keygen value\n"},
        {"with a byte-order mark and CRLF", bom + crlf(keygen), {forFirst}, "    v0: keygen value\n"},
        {"with blank lines around it", "\n\n" + keygen + "\n \n", {forFirst}, "    v0: keygen value\n"},
        {"two keys", rotated, {forSecond, forFirst}, "    v0: rotated value\n    v1: keygen value\n"},
        {"two keys with CRLF", crlf(rotated), {forFirst, forSecond}, "    v0: keygen value\n    v1: rotated value\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file("key.txt", c.key);
        const std::string input = stream(c.values);
        const std::string want = "---\napiVersion: v1\nkind: Secret\nstringData:\n" + c.decrypted;
        // One text through three routes: a file named by the flag, the same file named by a
        // variable, and the text itself in a variable, comments and line breaks included.
        const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> sources = {
            {{"--key-file", path}, {}},
            {{}, {"VINTHARROW_AGE_KEY_FILE=" + path}},
            {{}, {"VINTHARROW_AGE_KEY=" + c.key}},
        };
        for (const auto& [args, env] : sources) {
            // Labels the run with the variable's name alone; the part after "=" may be a whole
            // private key, which would then be printed in a test failure.
            SCOPED_TRACE(args.empty() ? env[0].substr(0, env[0].find('=')) : "--key-file");
            cli::Outcome r = runProgram(args, env, Stdin::pipe(input));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, want);
        }
    }
    // The first key that fails gives its message; no key text reaches it.
    const std::string keyLine = keygen.substr(keygen.find("AGE-SECRET-KEY-1"));
    const std::string prefix = "error: decrypting manifests: parsing AGE private key: malformed secret key: ";
    // Each text has a line that fails, and a good key beside it does not save the run. Positions
    // count from the character after the separator: replacing index 30 of the line gives s[14],
    // and the blank behind a complete key of 74 characters gives s[58].
    const struct {
        std::string name, key, message;
    } bad[] = {
        {"only comments", "# created: 2024-05-01T10:00:00Z\n# a comment\n\n",
         "separator '1' at invalid position: pos=-1, len=0"},
        {"a public key", "# public key\nage13wqrnqlvxk2reegwpshkstcu3kq53pxcxnugrflczu3k8975duqs49e945\n",
         "unknown type \"age\""},
        {"a good key, then a broken one", keygen + keyLine.substr(0, 30) + "B" + keyLine.substr(31),
         "invalid character data part: s[14]=98"},
        {"a broken key, then a good one", "AGE-SECRET-KEY-1" + std::string(58, 'Q') + "\n" + keygen, "invalid checksum"},
        {"a key line with a comment behind it", keyLine.substr(0, 74) + " # MINE\n",
         "invalid character data part: s[58]=32"},
    };
    // The key file was read without trouble; the run fails when it parses the key for the
    // encrypted value, so the input comes back whole with status 1.
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        const std::string input = stream({forFirst});
        cli::Outcome r = runProgram({"--key-file", file("key.txt", c.key)}, {}, Stdin::pipe(input));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, prefix + c.message + "\n");
        EXPECT_EQ(r.out, input);
    }
}

// A key given where a path or a flag belongs (--key-file="$(cat key.txt)", or the whole file as
// one argument of --post-renderer-args) is never shown, nor is such a path opened; a file that
// is merely named after the key's prefix is read as usual.
TEST_F(Cli, NoKeyInAnyMessage) {
    const std::string keygen = support::readFile(support::fixturePath("cli/keygen.key"));
    const std::string keyLine = keygen.substr(keygen.find("AGE-SECRET-KEY-1"));
    const std::string comments = keygen.substr(0, keygen.find("AGE-SECRET-KEY-1"));
    // The 52 characters that carry the secret itself, without the prefix and the 6 of the
    // checksum.
    const std::string scalar = keyLine.substr(16, 52);
    std::string lower;
    for (char c : keyLine) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::string bom = "\xef\xbb\xbf";
    const std::string input = "---\nkind: Secret\nstringData:\n  v: " + value_ + "\n";
    // The message leaves out the path, unlike the other key file errors, because the path is what
    // holds the key.
    const std::string refused = "error: reading key file: the path looks like a private key, not a file name\n";
    const std::string notShown = "[private key not shown]";
    // Two stages can meet a misplaced key. As a path it is refused with status 1, after the input
    // was read. In a broken flag it is a usage error with status 2, where the message keeps the
    // text ahead of the key and puts the placeholder for the rest: "--x", key, "y=1" is shown as
    // -x and the placeholder. A boolean's value is replaced as a whole, comment lines included.
    const struct {
        std::string name;
        std::vector<std::string> args, env;
        int status;
        std::string err;
    } cases[] = {
        {"age-keygen's file as the path", {"--key-file=" + keygen}, {}, 1, refused},
        {"age-keygen's file as the next argument", {"--key-file", keygen}, {}, 1, refused},
        {"age-keygen's file as VINTHARROW_AGE_KEY_FILE", {}, {"VINTHARROW_AGE_KEY_FILE=" + keygen}, 1, refused},
        {"behind a byte-order mark", {"--key-file=" + bom + keyLine}, {}, 1, refused},
        {"in the middle of a path", {"--key-file=" + dir_ + "/" + keyLine.substr(0, 74) + "/key.txt"}, {}, 1, refused},
        {"in lower case", {"--key-file=x" + lower}, {}, 1, refused},
        {"age-keygen's file as a flag",
         {"--key-file " + keygen},
         {},
         2,
         "flag provided but not defined: -key-file " + comments + notShown + "\n" + kParserUsage},
        {"as a flag behind a byte-order mark",
         {"--key-file " + bom + keygen},
         {},
         2,
         "flag provided but not defined: -key-file " + bom + comments + notShown + "\n" + kParserUsage},
        {"in the middle of a flag",
         {"--x" + keyLine.substr(0, 74) + "y=1"},
         {},
         2,
         "flag provided but not defined: -x" + notShown + "\n" + kParserUsage},
        {"as a boolean's value",
         {"--version=" + keygen},
         {},
         2,
         "invalid boolean value " + notShown + " for -version: parse error\n" + kParserUsage},
        {"behind three dashes",
         {"---key-file=" + keygen},
         {},
         2,
         "bad flag syntax: ---key-file=" + comments + notShown + "\n" + kParserUsage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cli::Outcome r = runProgram(c.args, c.env, Stdin::pipe(input));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // Status 1 passes the input through; status 2 comes from the command line, before any
        // input is handled.
        EXPECT_EQ(r.out, c.status == 1 ? input : "");
        // Looks for the first 12 characters of the secret, so a message that showed a shortened
        // key would be caught too.
        EXPECT_EQ(r.err.find(scalar.substr(0, 12)), std::string::npos);
    }
    // Named after the prefix, not holding a key: opened.
    const std::string named = file("age-secret-key-1.txt", support::readFile(keyPath_));
    // The name contains the prefix with its separator but goes on with ".txt", so the prefix alone
    // is not enough for a refusal.
    cli::Outcome r = runProgram({"--key-file=" + named}, {}, Stdin::pipe(input));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "---\nkind: Secret\nstringData:\n    v: s3cret value\n");
}

// Covers failures from the search for a key to the decryption itself. In each one the input must
// come back byte for byte, with the reason on standard error.
TEST_F(Cli, FailuresPassTheInputThrough) {
#ifdef _WIN32
    // Control characters are no part of a Windows file name; Windows and wine name that differently.
    const std::string controlPathReason = support::reason::openFailure(dir_ + "/\x1b[2J\nkey");
#else
    const std::string controlPathReason = "no such file or directory";
#endif
    // On Windows the backslash separates folders: "no" is then a missing folder.
    const std::string missing = dir_ + "/no\\such.key";
    // The quoted form of the path doubles the backslash; the part after "open" shows it once. Both
    // forms stand in the same message.
    const std::string quotedMissing = "\"" + dir_ + "/no\\\\such.key\"";
    // Both fields of the stream fail with the wrong key, and the one reported is data's token
    // although stringData comes first in the text: data is dealt with before stringData.
    const std::string noMatch =
        "error: decrypting manifests: Secret.data: field \"token\": AGE decrypt: identity did not match any of "
        "the recipients: incorrect identity for recipient block\n";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string input;
        std::string err;
    };
    // Several cases keep a working key in a source of lower priority: a key file that was named
    // but cannot be read ends the search and does not fall through to it. The Secret with kind
    // given twice does not read as YAML, and the fallback of replacing values in the text is
    // refused for a Secret. A blank key variable counts as a source, so with marked input it fails
    // as an empty key and not as a missing one.
    const Case cases[] = {
        {"no key source", {}, {}, markedStream(), kMissingKey},
        {"no key source, marker-free input", {}, {"VINTHARROW_AGE_KEY_FILE="}, kPlainStream, kMissingKey},
        {"no key source, empty input", {}, {}, "", kMissingKey},
        {"missing key file does not fall back", {"--key-file", missing}, {"VINTHARROW_AGE_KEY=" + key_},
         kPlainStream,
         "error: reading key file " + quotedMissing + ": open " + missing + ": " + support::reason::pathNotFound() +
             "\n"},
        {"missing file from the variable", {}, {"VINTHARROW_AGE_KEY_FILE=" + missing, "VINTHARROW_AGE_KEY=" + key_},
         kPlainStream,
         "error: reading key file " + quotedMissing + ": open " + missing + ": " + support::reason::pathNotFound() +
             "\n"},
        {"directory as key file", {"--key-file", dir_}, {}, kPlainStream,
         "error: reading key file \"" + dir_ + "\": read " + dir_ + ": " + support::reason::readDirectory() + "\n"},
#ifndef _WIN32
        {"endless device as key file", {"--key-file", "/dev/zero"}, {}, markedStream(),
         "error: reading key file \"/dev/zero\": read /dev/zero: larger than 64 KiB, too large for a key file\n"},
#endif
        {"control characters of the path escaped", {"--key-file", dir_ + "/\x1b[2J\nkey"}, {}, kPlainStream,
         "error: reading key file \"" + dir_ + "/\\x1b[2J\\nkey\": open " + dir_ + "/\\x1b[2J\\nkey: " + controlPathReason +
             "\n"},
        // The key itself where its file's name belongs: never shown.
        {"key as the key-file path", {"--key-file=" + key_}, {}, markedStream(),
         "error: reading key file: the path looks like a private key, not a file name\n"},
        {"key as the key-file variable", {}, {"VINTHARROW_AGE_KEY_FILE=" + key_}, markedStream(),
         "error: reading key file: the path looks like a private key, not a file name\n"},
        {"wrong identity", {"--key-file", otherKeyPath_}, {}, markedStream(), noMatch},
        {"Secret that does not read as YAML", {"--key-file", keyPath_}, {},
         "---\nkind: Secret\nkind: Secret\ndata:\n  token: " + support::encryptValue("pw") + "\n",
         "error: decrypting manifests: text substitution: a Secret that does not read as YAML cannot be decrypted "
         "safely\n"},
        {"blank key with marked input", {}, {"VINTHARROW_AGE_KEY= \t"}, markedStream(),
         "error: decrypting manifests: parsing AGE private key: malformed secret key: separator '1' at invalid "
         "position: pos=-1, len=0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cli::Outcome r = runProgram(c.args, c.env, Stdin::pipe(c.input));
        EXPECT_EQ(r.status, 1);
        // The comparison covers the whole input, encrypted values included, so no part of a
        // half-finished result may appear ahead of it.
        EXPECT_EQ(r.out, c.input);
        EXPECT_EQ(r.err, c.err);
    }
}

// Enough values to start threads: the result and the first failure are those of one thread,
// whatever TESSERMOOR_THREADS says.
TEST_F(Cli, SameResultOnOneThreadAndOnAll) {
    std::string good;
    std::string bad;  // fails at v2 of the fourth document and at v1 of the fifth
    std::string expected = "---\n";
    // Builds three texts side by side: six documents of four values, which makes 24 to decrypt,
    // the same with two broken values, and the result expected for the good one.
    for (int d = 0; d < 6; ++d) {
        good += "---\nkind: Secret\ndata:\n";
        bad += "---\nkind: Secret\ndata:\n";
        // The separator brings the line end that the document before it lacks, since "kind:
        // Secret" is added without one. The line after the loop closes the last document.
        if (d > 0) expected += "\n---\n";
        expected += "data:\n";
        for (int v = 0; v < 4; ++v) {
            const std::string value = support::encryptValue("p");
            // The two broken values differ in number, v2 and v1, so the message tells which of
            // them was reported.
            const bool fails = (d == 3 && v == 2) || (d == 4 && v == 1);
            good += "  v" + std::to_string(v) + ": " + value + "\n";
            // "!" is no base64 character, so the value fails at byte 0 before any decryption. A
            // good value is "p", whose one byte encodes to "cA==".
            bad += "  v" + std::to_string(v) + ": " + (fails ? "AGE-ENC:!" : value) + "\n";
            expected += "    v" + std::to_string(v) + ": cA==\n";
        }
        expected += "kind: Secret";
    }
    expected += "\n";
    // The failure that comes first in the stream, in the fourth document, must be the one
    // reported, even when another thread meets the one in the fifth document sooner.
    const std::string badErr =
        "error: decrypting manifests: Secret.data: field \"v2\": base64 decode: illegal base64 data at input byte 0\n";
    // An empty setting, one thread, and counts that do and do not divide the 24 values evenly.
    for (const std::string threads : {"", "1", "2", "7"}) {
        SCOPED_TRACE("TESSERMOOR_THREADS=" + threads);
        const std::vector<std::string> env = {"TESSERMOOR_THREADS=" + threads,
                                              "VINTHARROW_AGE_KEY=" + support::testIdentityText()};
        cli::Outcome ok = runProgram({}, env, Stdin::pipe(good));
        EXPECT_EQ(ok.status, 0);
        EXPECT_EQ(ok.err, "");
        EXPECT_EQ(ok.out, expected);
        cli::Outcome failed = runProgram({}, env, Stdin::pipe(bad));
        EXPECT_EQ(failed.status, 1);
        // Three documents ahead of the failure can be decrypted, but none of that reaches the
        // output.
        EXPECT_EQ(failed.out, bad);
        EXPECT_EQ(failed.err, badErr);
    }
}

// A result that cannot be written is a failed run, reported once; a run that has already
// failed keeps its own message and status.
TEST_F(Cli, FailedWriteToStdoutFailsTheRun) {
    struct Case {
        cli::Stdout mode;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {cli::Stdout::BrokenPipe, support::reason::brokenPipe()},
        {cli::Stdout::Closed, support::reason::noStandardOutput()},
#ifndef _WIN32
        // Windows has no device that is always full.
        {cli::Stdout::Full, "no space left on device"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const std::string err = "error: writing stdout: write /dev/stdout: " + c.reason + "\n";
        // One input gives a decrypted result and the other is passed through; a failed write
        // counts the same for both.
        for (const std::string& input : {markedStream(), std::string(kPlainStream)}) {
            cli::Outcome ok = runProgram({"--key-file", keyPath_}, {}, Stdin::pipe(input), c.mode);
            EXPECT_EQ(ok.status, 1);
            EXPECT_EQ(ok.err, err);
        }
        // Version and usage output count as results too, so a status of 0 turns into 1 when they
        // cannot be written.
        cli::Outcome version = runProgram({"--version"}, {}, Stdin::nullDevice(), c.mode);
        EXPECT_EQ(version.status, 1);
        EXPECT_EQ(version.err, err);
        cli::Outcome usage = runProgram({}, {}, Stdin::nullDevice(), c.mode);
        EXPECT_EQ(usage.status, 1);
        // The flag list goes to standard error, which still works, so it comes ahead of the write
        // error.
        EXPECT_EQ(usage.err, kListing + err);
        // This run has no key and fails before its pass-through write does. The write error is not
        // added, so the message names the first cause alone.
        cli::Outcome failed = runProgram({}, {}, Stdin::pipe(kPlainStream), c.mode);
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.err, kMissingKey);
    }
}

}  // namespace
