#include "keyloader/keyloader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMissingKey =
    "no AGE private key found\n"
    "  Provide the key using one of:\n"
    "    --key-file <path>          path to an AGE private key file\n"
    "    VINTHARROW_AGE_KEY_FILE    env var pointing to a key file\n"
    "    VINTHARROW_AGE_KEY         env var containing the raw key\n"
    "    system keychain            stored by 'vintharrow configure'";

class KeyLoader : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "keyloader-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }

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
    std::map<std::string, std::string, std::less<>> env;
    bool ok;
    std::string want;  // the key text, or the error message
};

TEST_F(KeyLoader, SourcesInOrder) {
    const std::string flagKey = file("flag.key", "  FLAG-KEY\n");
    const std::string envKey = file("env.key", "\r\nENV-FILE-KEY\t\n");
    const std::string blank = file("blank.key", " \n\t\n");
    const std::string missing = dir_ + "/missing.key";
    const std::string missingError =
        "reading key file \"" + missing + "\": open " + missing + ": no such file or directory";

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
         "reading key file \" " + envKey + "\": open  " + envKey + ": no such file or directory"},
        {"no source", "", {}, false, std::string(kMissingKey)},
        {"empty sources", "", {{"VINTHARROW_AGE_KEY_FILE", ""}, {"VINTHARROW_AGE_KEY", ""}}, false,
         std::string(kMissingKey)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto lookup = [&c](std::string_view name) {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::string() : it->second;
        };
        Result<std::string> got = keyloader::Load(c.flagPath, lookup);
        ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message());
        EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
    }
}

TEST_F(KeyLoader, FileContentIsTrimmedOnlyAtItsEnds) {
    const std::string content = "# created: now\n# public key: age1x\nAGE-SECRET-KEY-1X";
    EXPECT_EQ(*keyloader::readKeyFile(file("multi.key", "\n" + content + "\n\n")), content);
    EXPECT_EQ(*keyloader::readKeyFile(file("empty.key", "")), "");
}

TEST_F(KeyLoader, FileErrorsNameTheOperationAndPath) {
    EXPECT_EQ(keyloader::readKeyFile(dir_).error().message(),
              "reading key file \"" + dir_ + "\": read " + dir_ + ": is a directory");

    const std::string slashed = dir_ + "/a\\b\"c";
    EXPECT_EQ(keyloader::readKeyFile(slashed).error().message(),
              "reading key file \"" + dir_ + "/a\\\\b\\\"c\": open " + slashed + ": no such file or directory");

    const std::string notDir = file("plain", "x") + "/key";
    EXPECT_EQ(keyloader::readKeyFile(notDir).error().message(),
              "reading key file \"" + notDir + "\": open " + notDir + ": not a directory");

    const std::string withNul = dir_ + std::string("/a\0b", 4);
    EXPECT_EQ(keyloader::readKeyFile(withNul).error().message(),
              "reading key file \"" + dir_ + "/a\\x00b\": open " + withNul + ": invalid argument");
}

// Root reads any file, so as root the read is done by a child that has dropped to "nobody".
TEST_F(KeyLoader, UnreadableFile) {
    const std::string path = file("secret.key", "KEY");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const std::string want = "reading key file \"" + path + "\": open " + path + ": permission denied";
    if (::geteuid() != 0) {
        EXPECT_EQ(keyloader::readKeyFile(path).error().message(), want);
        return;
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        Result<std::string> got = keyloader::readKeyFile(path);
        std::string msg = got ? std::string("read ") + *got : got.error().message();
        ssize_t n = ::write(fds[1], msg.data(), msg.size());
        ::_exit(n == static_cast<ssize_t>(msg.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(got, want);
}

struct KeychainCase {
    std::string name;
    std::string flagPath;
    std::map<std::string, std::string, std::less<>> env;
    std::string stored;  // what the keychain holds; empty: no entry
    bool asked;          // whether the keychain is consulted
    bool ok;
    std::string want;  // the key text, or the error message
};

TEST_F(KeyLoader, KeychainComesLastAndOnlyWhenNothingElseIsPresent) {
    const std::string flagKey = file("flag.key", "FLAG-KEY\n");
    const std::string missing = dir_ + "/missing.key";
    const std::string missingError =
        "reading key file \"" + missing + "\": open " + missing + ": no such file or directory";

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
        {"no entry", "", {}, "", true, false, std::string(kMissingKey)},
    };
    for (const KeychainCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto lookupEnv = [&c](std::string_view name) {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::string() : it->second;
        };
        int asked = 0;
        auto lookupKeychain = [&c, &asked] {
            ++asked;
            return c.stored;
        };
        Result<std::string> got = keyloader::Load(c.flagPath, lookupEnv, lookupKeychain);
        EXPECT_EQ(asked, c.asked ? 1 : 0);
        ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message());
        EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
    }
}

}  // namespace
