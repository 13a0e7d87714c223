// SPDX-License-Identifier: Apache-2.0
// A stream that arrives through a pipe in parts, its documents processed while it is read:
// the program gives the bytes, messages and status that it gives on the same stream read
// whole from a file on one thread, with the same order of failures (a failed read first, then
// the key, then the documents in stream order).
#ifndef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "cli/run_program.hpp"
#include "support/age_writer.hpp"
#include "support/files.hpp"

namespace {

using cli::runProgram;
using cli::Stdin;

const std::string kBad = "AGE-ENC:Zm9v";  // valid base64, not an age file

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// n documents, two values each, those at the positions in `bad` failing at their first.
std::string stream(int n, const std::vector<int>& bad) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        const bool fails = std::find(bad.begin(), bad.end(), i) != bad.end();
        s += "---\n# Source: chart/templates/c" + std::to_string(i) + ".yaml\n" +
             (i % 3 == 0 ? "kind: Secret\ndata:\n  a: " : "kind: ConfigMap\ndata:\n  a: ") +
             (fails ? kBad : support::encryptValue("a" + std::to_string(i))) +
             "\n  b: " + support::encryptValue("b") + "\n";
        if (i % 4 == 1) s += "---\nkind: ConfigMap\ndata:\n  plain: text\n";
    }
    return s;
}

// Parts that end every `step` bytes and in the middle of every separator line.
std::vector<std::size_t> cuts(const std::string& s, std::size_t step) {
    std::vector<std::size_t> at;
    for (std::size_t i = step; i < s.size(); i += step) at.push_back(i);
    for (std::size_t i = s.find("\n---\n"); i != std::string::npos; i = s.find("\n---\n", i + 1)) at.push_back(i + 3);
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    return at;
}

class Piped : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = support::makeTempDir("tessermoor-piped");
        keyFile_ = dir_ + "/key.txt";
        writeFile(keyFile_, support::testIdentityText() + "\n");
        badKeyFile_ = dir_ + "/bad-key.txt";
        writeFile(badKeyFile_, "AGE-SECRET-KEY-1NOTAKEY\n");
    }

    // The stream in parts through a pipe, on every thread count, gives what it gives read
    // whole from a file on one thread.
    void expectAsFromAFile(const std::string& name, const std::string& in, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
        SCOPED_TRACE(name);
        const std::string path = dir_ + "/stream.yaml";
        writeFile(path, in);
        std::vector<std::string> oneThread = env;
        oneThread.push_back("TESSERMOOR_THREADS=1");
        const cli::Outcome want = runProgram(args, oneThread, Stdin::file(path));
        ASSERT_NE(want.status, -1);
        for (const std::size_t step : {std::size_t{700}, std::size_t{1} << 20}) {
            for (const char* threads : {"", "2", "8"}) {
                std::vector<std::string> e = env;
                if (*threads) e.push_back(std::string("TESSERMOOR_THREADS=") + threads);
                const cli::Outcome got = runProgram(args, e, Stdin::pipeInParts(in, cuts(in, step)));
                EXPECT_EQ(got.status, want.status) << "parts of " << step << ", threads " << threads;
                EXPECT_EQ(got.err, want.err) << "parts of " << step << ", threads " << threads;
                EXPECT_TRUE(got.out == want.out) << "parts of " << step << ", threads " << threads;
            }
        }
    }

    std::string dir_, keyFile_, badKeyFile_;
};

TEST_F(Piped, SameAsTheStreamReadWhole) {
    const std::string missing = dir_ + "/no-such-key.txt";
    const struct {
        std::string name, in;
        std::vector<std::string> args, env;
    } cases[] = {
        {"all good", stream(30, {}), {"--key-file", keyFile_}, {}},
        {"the first failing document in stream order", stream(30, {25, 9, 27}), {"--key-file", keyFile_}, {}},
        {"a failure in the last document", stream(30, {29}), {"--key-file", keyFile_}, {}},
        {"the key from the environment", stream(30, {12}), {}, {"VINTHARROW_AGE_KEY=" + support::testIdentityText()}},
        {"the key file from the environment", stream(30, {}), {}, {"VINTHARROW_AGE_KEY_FILE=" + keyFile_}},
        // The key's failures come before any document's.
        {"a key that does not parse", stream(30, {3, 20}), {"--key-file", badKeyFile_}, {}},
        {"a key file that cannot be read", stream(30, {3}), {"--key-file", missing}, {}},
        {"no key at all", stream(30, {3}), {}, {}},
        // A writer that stops early: what arrived is the stream.
        {"a stream cut off inside a value", [] {
             const std::string s = stream(30, {});
             return s.substr(0, s.size() - 150);
         }(),
         {"--key-file", keyFile_},
         {}},
        {"no marker at all", std::string(200, '\n') + "---\nkind: ConfigMap\n---\r\n  a: b  ", {"--key-file", keyFile_}, {}},
    };
    for (const auto& c : cases) expectAsFromAFile(c.name, c.in, c.args, c.env);
}

// Documents without a marker are written as they stand, from the input's own bytes: the
// output is the documents' text itself, on one thread or many, piped or from a file; a stream
// that fails comes back whole.
TEST_F(Piped, DocumentsPassedThroughAreWrittenAsTheyStand) {
    const std::string large = "kind: ConfigMap\ndata:\n  large: " + std::string(80000, 'l');
    const std::string medium = "kind: ConfigMap\ndata:\n  medium: " + std::string(5000, 'm');
    const std::string small = "kind: ConfigMap\ndata:\n  small: s";
    for (const bool bad : {false, true}) {
        std::string marked, plain;
        for (int i = 10; i < 30; ++i) {
            const std::string k = "a" + std::to_string(i), v = "v" + std::to_string(i);
            marked += k + ": " + (bad && i == 20 ? "AGE-ENC:!" : support::encryptValue(v)) + "\n";
            plain += (i > 10 ? "\n" : "") + k + ": " + v;
        }
        const std::string in =
            "---\n" + large + "\n---\n" + marked + "---\n" + small + "\n---\n\n" + medium + "  \n---\n" + large + "   \n";
        const std::string want =
            bad ? in
                : "---\n" + large + "\n---\n" + plain + "\n---\n" + small + "\n---\n" + medium + "\n---\n" + large + "\n";
        const std::string path = dir_ + "/passed-through.yaml";
        writeFile(path, in);
        for (const char* threads : {"1", ""}) {
            SCOPED_TRACE(std::string(bad ? "failing" : "good") + ", threads " + threads);
            const std::vector<std::string> env = {std::string("TESSERMOOR_THREADS=") + threads};
            for (const Stdin& stdinOf : {Stdin::file(path), Stdin::pipeInParts(in, cuts(in, 700))}) {
                const cli::Outcome got = runProgram({"--key-file", keyFile_}, env, stdinOf);
                EXPECT_EQ(got.status, bad ? 1 : 0);
                EXPECT_EQ(got.err, bad ? "error: decrypting manifests: field \"a20\": base64 decode: "
                                         "illegal base64 data at input byte 0\n"
                                       : "");
                EXPECT_TRUE(got.out == want) << got.out.substr(0, 200);
            }
        }
    }
}

// A key file that is standard input itself is read once the stream has ended (there is
// nothing left of it then), never ahead of the stream.
TEST_F(Piped, KeyFileThatIsStandardInputIsReadAfterTheStream) {
    const std::string in = stream(30, {});
    const cli::Outcome got = runProgram({"--key-file", "/dev/stdin"}, {}, Stdin::pipeInParts(in, cuts(in, 700)));
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err.rfind("error: decrypting manifests: parsing AGE private key: ", 0), 0u) << got.err;
    EXPECT_TRUE(got.out == in);
}

// A standard input that is a pipe but cannot be read: its failure wins over the key's and
// the documents', and nothing is written to standard output.
TEST_F(Piped, FailedReadWinsOverEveryOtherFailure) {
    for (const std::string& keyFile : {keyFile_, badKeyFile_}) {
        const cli::Outcome got = runProgram({"--key-file", keyFile}, {}, Stdin{Stdin::Kind::PipeWriteEnd, {}, {}, {}});
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, "error: reading stdin: read /dev/stdin: bad file descriptor\n");
        EXPECT_EQ(got.out, "");
    }
}

}  // namespace

#endif  // _WIN32
