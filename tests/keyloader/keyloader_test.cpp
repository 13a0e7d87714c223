// SPDX-License-Identifier: Apache-2.0
#include "keyloader/keyloader.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "support/files.hpp"
#include "support/system_text.hpp"

namespace {

namespace fs = std::filesystem;

// Load's message when no source is present: what the program writes, less the "error: " in
// front and the line feed behind that main adds.
std::string missingKey() {
    constexpr std::string_view kPrefix = "error: ";
    const std::string written = support::missingKeyMessage();
    // Checked before cutting, because the cut below goes by length alone. ADD_FAILURE does not
    // return, so the text is handed back whole and the caller's comparison fails visibly too.
    if (!written.starts_with(kPrefix) || !written.ends_with('\n')) {
        ADD_FAILURE() << "not a message main writes: " << written;
        return written;
    }
    // Takes off the 7 characters in front and the 1 behind: "error: x\n" has 9, which leaves 9 - 7
    // - 1 = 1, the x.
    return written.substr(kPrefix.size(), written.size() - kPrefix.size() - 1);
}

// Gives each test a folder of its own, made before its body runs and removed after it, so the
// tests share no key files.
class KeyLoader : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = support::makeTempDir("keyloader");
        // Fatal, so no test body runs without a folder: with dir_ empty, file() would write to the
        // root of the file system.
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        std::error_code ec;
        // The owner's rights come back first, since entries can be removed only from a folder that
        // may be written and searched. Errors land in ec and are ignored, so cleaning up neither
        // throws nor fails a test.
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }

    // Writes in binary, so a "\r\n" in the content reaches the loader unchanged. The stream is a
    // temporary that closes at the end of its statement, so the content is written out before the
    // path is returned. A name used again replaces the earlier file.
    std::string file(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string dir_;
};

struct Case {
    std::string name;
    std::string flagPath;
    // The transparent comparison lets find take the string_view that the loader passes, with no
    // string built for it. A variable not listed here is looked up as empty.
    std::map<std::string, std::string, std::less<>> env;
    bool ok;
    std::string want;  // the key text, or the error message
};

TEST_F(KeyLoader, SourcesInOrder) {
    const std::string flagKey = file("flag.key", "  FLAG-KEY\n");
    const std::string envKey = file("env.key", "\r\nENV-FILE-KEY\t\n");
    const std::string blank = file("blank.key", " \n\t\n");
    const std::string missing = dir_ + "/missing.key";
    // The path stands in the message twice, first quoted by the loader and then in the part that
    // names the failed operation; the reason at the end differs between systems.
    const std::string missingError =
        "reading key file \"" + missing + "\": open " + missing + ": " + support::reason::fileNotFound();

#ifdef _WIN32
    // With a blank in front this is a different path, which names no file. Windows has its own
    // wording for it, so the reason is asked for with that very path.
    const std::string blankPathReason = support::reason::openFailure(" " + envKey);
#else
    const std::string blankPathReason = "no such file or directory";
#endif
    // The order is flag, key file variable, key variable, and the first source present decides,
    // even if it then fails. Empty means absent, blank does not: "" falls through to the next
    // source, while "  \t" is taken and trimmed to an empty key, which counts as success. Trimming
    // covers Unicode space too: the bytes in that case are a no-break space and an em space.
    const Case cases[] = {
        {"flag first", flagKey, {{"VINTHARROW_AGE_KEY_FILE", envKey}, {"VINTHARROW_AGE_KEY", "ENV"}}, true,
         "FLAG-KEY"},
        {"no fall-back from a missing flag file", missing, {{"VINTHARROW_AGE_KEY", "ENV"}}, false, missingError},
        {"key file variable", "", {{"VINTHARROW_AGE_KEY_FILE", envKey}, {"VINTHARROW_AGE_KEY", "ENV"}}, true,
         "ENV-FILE-KEY"},
        {"no fall-back from a missing variable file", "",
         {{"VINTHARROW_AGE_KEY_FILE", missing}, {"VINTHARROW_AGE_KEY", "ENV"}}, false, missingError},
        {"empty key file variable is absent", "",
         {{"VINTHARROW_AGE_KEY_FILE", ""}, {"VINTHARROW_AGE_KEY", " ENV\n"}}, true, "ENV"},
        {"key variable trimmed of Unicode space", "", {{"VINTHARROW_AGE_KEY", "\xc2\xa0KEY\xe2\x80\x83"}}, true,
         "KEY"},
        {"blank key variable is present", "", {{"VINTHARROW_AGE_KEY", "  \t"}}, true, ""},
        {"blank key file is present", blank, {{"VINTHARROW_AGE_KEY", "ENV"}}, true, ""},
        {"path with a blank is used verbatim", "", {{"VINTHARROW_AGE_KEY_FILE", " " + envKey}}, false,
         "reading key file \" " + envKey + "\": open  " + envKey + ": " + blankPathReason},
        {"no source", "", {}, false, missingKey()},
        {"empty sources", "", {{"VINTHARROW_AGE_KEY_FILE", ""}, {"VINTHARROW_AGE_KEY", ""}}, false,
         missingKey()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto lookup = [&c](std::string_view name) {
            auto it = c.env.find(name);
            // An unset variable and an empty one look the same to the loader, which is why both
            // must count as absent.
            return it == c.env.end() ? std::string() : it->second;
        };
        // Called without a keychain lookup, so when the flag and both variables are empty the
        // result is the missing-key message.
        Result<secret::Bytes> got = keyloader::Load(c.flagPath, lookup);
        // Fatal, because the next line reads the key or the error by what the case expects, and
        // only one of them is there.
        ASSERT_EQ(got.has_value(), c.ok) << (got ? std::string(got->view()) : got.error().message());
        EXPECT_EQ(c.ok ? std::string(got->view()) : got.error().message(), c.want);
    }
}

// Whether the key may be read before standard input: by the source Load takes, in its order,
// a regular key file or the key variable; a pipe, a device, a folder, a missing file or the
// keychain is left until the stream has been read.
TEST_F(KeyLoader, ReadsAlikeBeforeInputByTheSourceLoadTakes) {
    const std::string key = file("key.txt", "KEY\n");
    const std::string missing = dir_ + "/missing.key";
    struct {
        std::string name, flagPath;
        std::map<std::string, std::string, std::less<>> env;
        // False also where a later source could be read early: a flag or key file variable that
        // names a missing file decides the answer, though the key variable is set.
        bool want;
    } cases[] = {
        {"flag, a regular file", key, {}, true},
        {"flag first, though it names no file", missing, {{"VINTHARROW_AGE_KEY", "ENV"}}, false},
        {"flag, a folder", dir_, {}, false},
        {"key file variable, a regular file", "", {{"VINTHARROW_AGE_KEY_FILE", key}}, true},
        {"key file variable before the key variable",
         "",
         {{"VINTHARROW_AGE_KEY_FILE", missing}, {"VINTHARROW_AGE_KEY", "ENV"}},
         false},
        {"the key variable", "", {{"VINTHARROW_AGE_KEY_FILE", ""}, {"VINTHARROW_AGE_KEY", "ENV"}}, true},
        {"the keychain", "", {}, false},
#ifndef _WIN32
        {"flag, a device", "/dev/null", {}, false},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lookup = [&c](std::string_view name) {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::string() : it->second;
        };
        EXPECT_EQ(keyloader::readsAlikeBeforeInput(c.flagPath, lookup), c.want);
    }
#ifndef _WIN32
    // Nothing ever writes to this pipe. Opening it for reading in the usual blocking way would
    // wait for a writer, so the answer has to come from the kind of file, without such an open.
    const std::string fifo = dir_ + "/key.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto fifoVariable = [&](std::string_view name) {
        return name == "VINTHARROW_AGE_KEY_FILE" ? fifo : std::string();
    };
    // Comes in by the variable, with the flag empty, so the check of the file's kind is seen to
    // hold for that source as well as for the flag.
    EXPECT_FALSE(keyloader::readsAlikeBeforeInput("", fifoVariable)) << "a named pipe";
#endif
}

// A path that holds an age identity anywhere, as given by --key-file="$(cat key.txt)" with
// age-keygen's comment lines, is neither read nor shown; any other path keeps the usual
// message.
TEST_F(KeyLoader, PathThatIsAKeyIsNeverShown) {
    const std::string key = "AGE-SECRET-KEY-1QYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQS3ZQGP";
    const std::string refused = "reading key file: the path looks like a private key, not a file name";
    std::string lower;
    // Shifts ASCII capitals only, so digits and hyphens stay: Q is 81, and 81 - 65 + 97 = 113 is
    // q.
    for (char c : key) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::string keygenFile = "# created: 2024-05-01T10:00:00Z\n# public key: age1qqq\n" + key + "\n";
    // A name that is only the prefix is no key: such a file is read as usual.
    const std::string prefixNamed = file("age-secret-key-1.txt", "AGE-SECRET-KEY-1FROMFILE\n");
    // Refusal goes by the text of the path and not by what is on disk: the file named after the
    // key exists and could be read, yet is refused. The 67 characters of the shortened key are 16
    // of prefix and 51 of data, one too few to count as a key, so that path is tried and shown as
    // usual.
    const struct {
        std::string name, path;
        bool ok;
        std::string want;  // the key text, or the start of the message
    } cases[] = {
        {"the key", key, false, refused},
        {"lower case", lower, false, refused},
        {"mixed case", "Age-Secret-Key-1" + key.substr(16), false, refused},
        {"white space around it", " \t" + key + "\n", false, refused},
        {"age-keygen's file", keygenFile, false, refused},
        {"behind a byte-order mark", "\xef\xbb\xbf" + key, false, refused},
        {"two keys", key + "\n" + key, false, refused},
        {"in the middle of a path", dir_ + "/" + key + "/key.txt", false, refused},
        {"a file so named in a folder", file(key, "AGE-SECRET-KEY-1FROMFILE\n"), false, refused},
        {"a file named after the prefix", prefixNamed, true, "AGE-SECRET-KEY-1FROMFILE"},
        {"the prefix alone", "AGE-SECRET-KEY-1", false, "reading key file \"AGE-SECRET-KEY-1\": open AGE-SECRET-KEY-1: "},
        {"one data character short", key.substr(0, 67), false, "reading key file \"" + key.substr(0, 67) + "\": open "},
        {"no 1 behind the prefix", "AGE-SECRET-KEY-", false,
         "reading key file \"AGE-SECRET-KEY-\": open AGE-SECRET-KEY-: "},
        {"text before the prefix", "xAGE-SECRET-KEY-1", false,
         "reading key file \"xAGE-SECRET-KEY-1\": open xAGE-SECRET-KEY-1: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each path is tried as the flag and again as the variable, and must fare the same by
        // either way.
        for (const bool fromFlag : {true, false}) {
            const auto lookup = [&](std::string_view name) {
                // Empty while the path comes by the flag, so just one source is present in each
                // round.
                return !fromFlag && name == "VINTHARROW_AGE_KEY_FILE" ? c.path : std::string();
            };
            Result<secret::Bytes> got = keyloader::Load(fromFlag ? c.path : "", lookup);
            ASSERT_EQ(got.has_value(), c.ok) << fromFlag;
            if (c.ok) {
                EXPECT_EQ(got->view(), c.want) << fromFlag;
            } else if (c.want == refused) {
                // Compared in full, since a comparison of the start alone would miss a path added
                // at the end.
                EXPECT_EQ(got.error().message(), refused) << fromFlag;
            } else {
                // The start only: what follows is the system's own reason.
                EXPECT_EQ(got.error().message().substr(0, c.want.size()), c.want) << fromFlag;
            }
        }
    }
}

TEST_F(KeyLoader, FileContentIsTrimmedOnlyAtItsEnds) {
    // Begins and ends with a visible character, so the blank lines added around it are all that
    // may go; the line feeds between the comments and the key must stay.
    const std::string content = "# created: now\n# public key: age1x\nAGE-SECRET-KEY-1X";
    // The view points into the Result, a temporary that lives until the comparison is done.
    EXPECT_EQ(keyloader::readKeyFile(file("multi.key", "\n" + content + "\n\n"))->view(), content);
    // An empty file is no error here: it gives an empty key.
    EXPECT_EQ(keyloader::readKeyFile(file("empty.key", ""))->view(), "");
}

TEST_F(KeyLoader, FileErrorsNameTheOperationAndPath) {
    // For a folder it is the read that fails and not the open, and the message must say so.
    EXPECT_EQ(keyloader::readKeyFile(dir_).error().message(),
              "reading key file \"" + dir_ + "\": read " + dir_ + ": " + support::reason::readDirectory());

    const std::string slashed = dir_ + "/a\\b\"c";
#ifdef _WIN32
    const std::string slashedReason = support::reason::openFailure(slashed);
#else
    const std::string slashedReason = support::reason::pathNotFound();
#endif
    // The quoted path has its backslash and quote escaped, so a\b"c becomes a\\b\"c; the path
    // behind "open" shows the two as they are.
    EXPECT_EQ(keyloader::readKeyFile(slashed).error().message(),
              "reading key file \"" + dir_ + "/a\\\\b\\\"c\": open " + slashed + ": " + slashedReason);

    // Leads through a regular file as if it were a folder, which has a reason of its own, apart
    // from that of a missing file.
    const std::string notDir = file("plain", "x") + "/key";
    EXPECT_EQ(keyloader::readKeyFile(notDir).error().message(),
              "reading key file \"" + notDir + "\": open " + notDir + ": " + support::reason::notADirectory());

    // Control characters of the path are escaped in the system's part of the message too.
    const std::string withNul = dir_ + std::string("/a\0b", 4);
    EXPECT_EQ(keyloader::readKeyFile(withNul).error().message(),
              "reading key file \"" + dir_ + "/a\\x00b\": open " + dir_ + "/a\\x00b: invalid argument");
    // An escape sequence, line feed, carriage return, tab and DEL, then U+0085 as two bytes of
    // UTF-8 and a byte that is no UTF-8.
    const std::string withControls = dir_ + "/k\x1b[2J\n\r\tey\x7f\xc2\x85\xff";
    const std::string escaped = dir_ + "/k\\x1b[2J\\n\\r\\tey\\x7f\\u0085\\xff";
#ifdef _WIN32
    const std::string controlsReason = support::reason::openFailure(withControls);
#else
    const std::string controlsReason = "no such file or directory";
#endif
    // Both places carry the escaped form, so no raw control character of the path reaches a
    // terminal.
    EXPECT_EQ(keyloader::readKeyFile(withControls).error().message(),
              "reading key file \"" + escaped + "\": open " + escaped + ": " + controlsReason);
}

// A key file is read up to 64 KiB, from a regular file, a device or a pipe (as process
// substitution gives one); anything longer fails before it fills memory.
TEST_F(KeyLoader, KeyFilesOfSaneSize) {
#ifndef _WIN32
    ::signal(SIGPIPE, SIG_IGN);  // a writer left with bytes after the reader stopped gets EPIPE
#endif
    constexpr std::size_t kLimit = 64 * 1024;
    const std::string key = "AGE-SECRET-KEY-1X";
    // Fills up with line feeds, which trimming takes off again, so an accepted file gives the bare
    // key whatever its size. The size must not be below the key's, or the subtraction wraps
    // around.
    const auto padded = [&](std::size_t size) { return key + std::string(size - key.size(), '\n'); };
    // The failure is reported for the read, not for the open, and on the file as it stands: line
    // feeds that trimming would drop count towards the limit.
    const auto tooLarge = [](const std::string& path) {
        return "reading key file \"" + path + "\": read " + path + ": larger than 64 KiB, too large for a key file";
    };
#ifndef _WIN32
    // Reads the text through a pipe named /dev/fd/N, written by another thread.
    const auto throughPipe = [](const std::string& content) {
        int fds[2];
        // EXPECT and not ASSERT: the lambda returns a value, and a fatal assertion returns none.
        EXPECT_EQ(::pipe(fds), 0);
        // Writing needs a thread of its own, because a pipe holds only so much and a write of 1
        // MiB waits for someone to read. The content is captured by reference and must last until
        // the join.
        std::thread writer([fd = fds[1], &content] {
            for (std::size_t done = 0; done < content.size();) {
                const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
                // Where the loader stops at its limit, the rest cannot be delivered. With SIGPIPE
                // ignored the write then fails instead of ending the program, and the loop is
                // left.
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
        const std::string path = "/dev/fd/" + std::to_string(fds[0]);
        Result<secret::Bytes> got = keyloader::readKeyFile(path);
        ::close(fds[0]);
        // Joined only after the read end is closed: a writer still waiting for space is woken by
        // that and gets its error. The other way round, the join would wait for ever on content
        // the loader did not read to its end.
        writer.join();
        // The "ok: " in front keeps a key apart from an error message, so one string tells the
        // whole outcome.
        return std::make_pair(path, got ? "ok: " + std::string(got->view()) : got.error().message());
    };
#endif

    // The limit is inclusive: 65536 bytes are read, 65537 are refused.
    const struct {
        std::string name;
        std::size_t size;
        bool ok;
    } sizes[] = {
        {"a key", key.size(), true},
        {"exactly 64 KiB", kLimit, true},
        {"one byte over", kLimit + 1, false},
        {"1 MiB", 1 << 20, false},
    };
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.name);
        const std::string path = file("sized.key", padded(c.size));
        Result<secret::Bytes> got = keyloader::readKeyFile(path);
        EXPECT_EQ(got ? "ok: " + std::string(got->view()) : got.error().message(), c.ok ? "ok: " + key : tooLarge(path));
#ifndef _WIN32
        // A pipe cannot tell its length beforehand, so the limit must be kept while reading and
        // not by asking for the file's size.
        const auto [pipePath, viaPipe] = throughPipe(padded(c.size));
        EXPECT_EQ(viaPipe, c.ok ? "ok: " + key : tooLarge(pipePath)) << "through a pipe";
#endif
    }
#ifndef _WIN32
    // This device never ends, so the limit alone makes the read return.
    EXPECT_EQ(keyloader::readKeyFile("/dev/zero").error().message(), tooLarge("/dev/zero"));
#endif
}

#ifndef _WIN32
// Root reads any file, so as root the read is done by a child that has dropped to "nobody".
TEST_F(KeyLoader, UnreadableFile) {
    const std::string path = file("secret.key", "KEY");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    // Lets the other user reach the file through the folder, so that what is refused is the file
    // itself.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const std::string want = "reading key file \"" + path + "\": open " + path + ": permission denied";
    // Without root's rights the refusal shows in this process, and no child is needed.
    if (::geteuid() != 0) {
        EXPECT_EQ(keyloader::readKeyFile(path).error().message(), want);
        return;
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves by _exit on every path, so it neither runs the remaining tests nor removes
    // the folder that the parent still uses.
    if (pid == 0) {
        ::close(fds[0]);
        // The group goes first, since a process that has given up root may no longer change it.
        // Status 2 tells the parent that the rights could not be dropped.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        Result<secret::Bytes> got = keyloader::readKeyFile(path);
        // Should the file be read after all, the word "read" in front makes the parent's
        // comparison fail and show what came.
        std::string msg = got ? "read " + std::string(got->view()) : got.error().message();
        ssize_t n = ::write(fds[1], msg.data(), msg.size());
        ::_exit(n == static_cast<ssize_t>(msg.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    std::string got;
    char buf[512];
    // Ends when no write end is open any more. The parent has closed its own above; had it kept
    // it, this loop would wait for ever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checked before the message, which is empty when the child gave up early; the test is then
    // skipped and not failed.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(got, want);
}
#endif

struct KeychainCase {
    std::string name;
    std::string flagPath;
    std::map<std::string, std::string, std::less<>> env;
    std::string stored;  // what the keychain holds; empty: no entry; "!" and a text: that error
    // Also false where another source was found but failed, since a failure must not lead on to
    // the keychain.
    bool asked;          // whether the keychain is consulted
    bool ok;
    std::string want;  // the key text, or the error message
};

TEST_F(KeyLoader, KeychainComesLastAndOnlyWhenNothingElseIsPresent) {
    const std::string flagKey = file("flag.key", "FLAG-KEY\n");
    const std::string missing = dir_ + "/missing.key";
    const std::string missingError =
        "reading key file \"" + missing + "\": open " + missing + ": " + support::reason::fileNotFound();

    // An entry is stored in each case where the keychain must not be asked, so a wrong fall-back
    // would show as STORED. The last cases part an entry of white space, which is a key trimmed to
    // nothing, from no entry at all, which gives the missing-key message.
    const KeychainCase cases[] = {
        {"flag wins", flagKey, {}, "STORED", false, true, "FLAG-KEY"},
        {"no fall-back from a missing flag file", missing, {}, "STORED", false, false, missingError},
        {"key file variable wins", "", {{"VINTHARROW_AGE_KEY_FILE", flagKey}}, "STORED", false, true, "FLAG-KEY"},
        {"key variable wins", "", {{"VINTHARROW_AGE_KEY", "ENV"}}, "STORED", false, true, "ENV"},
        {"blank key variable wins", "", {{"VINTHARROW_AGE_KEY", " "}}, "STORED", false, true, ""},
        {"no fall-back from a failed key file", "", {{"VINTHARROW_AGE_KEY_FILE", missing}}, "STORED", false,
         false, missingError},
        {"keychain when nothing else", "", {}, "STORED", true, true, "STORED"},
        {"empty variables are absent", "", {{"VINTHARROW_AGE_KEY_FILE", ""}, {"VINTHARROW_AGE_KEY", ""}},
         "STORED", true, true, "STORED"},
        {"entry trimmed like the others", "", {}, "\r\n\xc2\xa0STORED KEY\t\n", true, true, "STORED KEY"},
        {"entry of white space is an empty key", "", {}, " \r\n\xe2\x80\x83", true, true, ""},
        {"no entry", "", {}, "", true, false, missingKey()},
        {"an entry that is no key", "", {}, "!too large", true, false, "reading system keychain: too large"},
    };
    for (const KeychainCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto lookupEnv = [&c](std::string_view name) {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::string() : it->second;
        };
        int asked = 0;
        // Counts its calls and plays the three answers of a keychain: an error, an entry, or empty
        // bytes for no entry. "!too large" becomes the error "too large", to which Load adds
        // "reading system keychain: ".
        auto lookupKeychain = [&c, &asked]() -> Result<secret::Bytes> {
            ++asked;
            if (c.stored.starts_with("!")) return Error(c.stored.substr(1));
            return secret::Bytes::copyOf(c.stored);
        };
        Result<secret::Bytes> got = keyloader::Load(c.flagPath, lookupEnv, lookupKeychain);
        // Stands before the fatal check, so a wrong count is reported even if the result is wrong
        // too. Where the keychain is due, it must be asked just once.
        EXPECT_EQ(asked, c.asked ? 1 : 0);
        ASSERT_EQ(got.has_value(), c.ok) << (got ? std::string(got->view()) : got.error().message());
        EXPECT_EQ(c.ok ? std::string(got->view()) : got.error().message(), c.want);
    }
}

}  // namespace
