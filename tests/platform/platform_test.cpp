// SPDX-License-Identifier: Apache-2.0
// The operating-system calls: standard input's kind, reading it and files whole, the
// environment, and the system's error texts after the operation and the path.
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/system_text.hpp"

namespace {

namespace fs = std::filesystem;

// Standard input replaced, for one test, by a file, a device or the read end of a pipe.
class StdinFrom {
public:
#ifdef _WIN32
    // Takes over the handle and closes it at the end. The saved handle still belongs to the
    // process and is just put back.
    explicit StdinFrom(HANDLE h) : saved_(::GetStdHandle(STD_INPUT_HANDLE)), h_(h) {
        ::SetStdHandle(STD_INPUT_HANDLE, h_);
    }
    ~StdinFrom() {
        ::SetStdHandle(STD_INPUT_HANDLE, saved_);
        // The invalid handle stands for no input at all, so there is nothing to close.
        if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    }
    // One call serves regular files and the device names NUL and CONIN$ alike.
    static HANDLE open(const std::wstring& path) {
        return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             0, nullptr);
    }
    static HANDLE pipeHolding(const std::string& bytes) {
        HANDLE r = nullptr, w = nullptr;
        // The buffer is larger than the content, so the write below finishes although nobody is
        // reading yet. The write end is then closed, which is what lets the reader see the end of
        // the data.
        if (!::CreatePipe(&r, &w, nullptr, static_cast<DWORD>(bytes.size() + 4096))) return INVALID_HANDLE_VALUE;
        DWORD done = 0;
        ::WriteFile(w, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
        ::CloseHandle(w);
        return r;
    }

private:
    HANDLE saved_;
    HANDLE h_;
#else
    // A duplicate of descriptor 0 is kept so that it can be restored. After dup2 the given
    // descriptor is not needed any more and is closed, so callers must not use it again.
    explicit StdinFrom(int fd) : saved_(::dup(0)) {
        ::dup2(fd, 0);
        ::close(fd);
    }
    // dup2 closes the replacement on descriptor 0 while it puts the saved one back.
    ~StdinFrom() {
        ::dup2(saved_, 0);
        ::close(saved_);
    }
    static int open(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
    // The bytes are written before anyone reads, so they have to fit into the pipe's buffer;
    // otherwise the write would block forever. Closing the write end gives the reader its end of
    // file.
    static int pipeHolding(const std::string& bytes) {
        int fds[2];
        if (::pipe(fds) != 0) return -1;
        EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fds[1]);
        return fds[0];
    }

private:
    int saved_;
#endif
};

#ifdef _WIN32
const std::wstring kNullDevice = L"NUL";
// Going through u8string makes the path decode as UTF-8 on Windows, where a plain string would be
// read in the system's code page.
std::wstring nativePath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())).wstring(); }

#else
const std::string kNullDevice = "/dev/null";
std::string nativePath(const std::string& utf8) { return utf8; }
#endif

class Platform : public ::testing::Test {
protected:
    void SetUp() override { dir_ = support::makeTempDir("platform"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(fs::path(nativePath(dir_)), ec);
    }

    // A file of the given bytes; name and the returned path are UTF-8.
    std::string file(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        // Binary mode keeps Windows from turning a line feed into two bytes. The stream is closed
        // at the end of the statement, so the content is on disk before the path is returned. The
        // parent folder must already exist.
        std::ofstream(fs::path(nativePath(path)), std::ios::binary) << content;
        return path;
    }

    std::string dir_;
};

TEST_F(Platform, CharacterDeviceIsTheNullDeviceNotAFileOrPipe) {
    {
        StdinFrom in(StdinFrom::open(kNullDevice));
        EXPECT_TRUE(platform::stdinIsCharDevice()) << "null device";
    }
    {
        StdinFrom in(StdinFrom::open(nativePath(file("in.yaml", "a: b\n"))));
        EXPECT_FALSE(platform::stdinIsCharDevice()) << "regular file";
    }
    {
        StdinFrom in(StdinFrom::pipeHolding("a: b\n"));
        EXPECT_FALSE(platform::stdinIsCharDevice()) << "pipe";
    }
}

#ifdef _WIN32
TEST_F(Platform, CharacterDeviceIsTheConsole) {
    HANDLE console = StdinFrom::open(L"CONIN$");
    // A process without a console, such as one started by a service, gets one here and then tries
    // again. If that fails too, the test is skipped.
    if (console == INVALID_HANDLE_VALUE && ::AllocConsole()) console = StdinFrom::open(L"CONIN$");
    if (console == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no console here";
    StdinFrom in(console);
    EXPECT_TRUE(platform::stdinIsCharDevice());
}

TEST_F(Platform, NoStandardInputIsNoCharacterDeviceAndNoInput) {
    // Built with the invalid handle so that the destructor closes nothing. The next line then
    // clears the standard handle itself.
    StdinFrom in(INVALID_HANDLE_VALUE);
    ::SetStdHandle(STD_INPUT_HANDLE, nullptr);
    EXPECT_FALSE(platform::stdinIsCharDevice());
    Result<platform::Buffer> got = platform::readStdin();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "read /dev/stdin: " + support::reason::noStandardInput());
}
#endif

// Line ends and the old end-of-file character are bytes like any other, from a pipe and a file.
TEST_F(Platform, StdinIsReadByteForByte) {
    std::string stream = "---\r\napiVersion: v1\r\nkind: ConfigMap\n\x1a\nafter: the marker\r\n\r\n\x1a";
    // Within a pipe's buffer, which is filled before the read; large streams are the end-to-end tests'.
    while (stream.size() < 48000) stream += "line\r\n\x1a\n";
    {
        StdinFrom in(StdinFrom::pipeHolding(stream));
        Result<platform::Buffer> got = platform::readStdin();
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_TRUE(got->view() == stream) << "pipe: " << got->view().size() << " bytes";
    }
    {
        StdinFrom in(StdinFrom::open(nativePath(file("crlf.yaml", stream))));
        Result<platform::Buffer> got = platform::readStdin();
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_TRUE(got->view() == stream) << "file: " << got->view().size() << " bytes";
    }
}

#ifndef _WIN32
// A pipe told of as it arrives: each part the writer sends once all before it has been read,
// so that every read ends where a part does. The observer sees prefixes of the stream that
// stay where they are, the last of them all of it; from a file it is never told.
TEST_F(Platform, PipeObservedAsItArrives) {
    struct Seen final : platform::StdinObserver {
        std::vector<std::string_view> views;
        bool moved = false;
        void grew(std::string_view soFar) override { views.push_back(soFar); }
        void moving() noexcept override { moved = true; }
    };
    std::string stream;
    for (int i = 0; stream.size() < 300000; ++i) stream += "---\nkind: ConfigMap\nmetadata: {name: c" + std::to_string(i) + "}\n";
    const std::size_t parts[] = {1, 4096, 70000, 70001, 250000, stream.size()};
    {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        StdinFrom in(fds[0]);
        EXPECT_TRUE(platform::stdinIsPipe());
        std::thread writer([&] {
            std::size_t done = 0;
            for (const std::size_t end : parts) {
                for (int unread = 1; ::ioctl(fds[1], FIONREAD, &unread) == 0 && unread > 0;) ::usleep(200);
                while (done < end) {
                    const ssize_t n = ::write(fds[1], stream.data() + done, end - done);
                    if (n <= 0) break;
                    done += static_cast<std::size_t>(n);
                }
            }
            ::close(fds[1]);
        });
        Seen seen;
        Result<platform::Buffer> got = platform::readStdin({}, seen);
        writer.join();
        ASSERT_TRUE(got.has_value()) << got.error().message();
        ASSERT_TRUE(got->view() == stream);
        EXPECT_FALSE(seen.moved);
        ASSERT_FALSE(seen.views.empty());
        EXPECT_EQ(seen.views.back().size(), stream.size());
        std::size_t before = 0;
        for (const std::string_view v : seen.views) {
            EXPECT_EQ(v.data(), got->view().data());
            EXPECT_GT(v.size(), before);
            before = v.size();
        }
        // Every part's end is where a read ended.
        for (const std::size_t end : parts) {
            EXPECT_TRUE(std::any_of(seen.views.begin(), seen.views.end(), [&](std::string_view v) { return v.size() == end; }))
                << end;
        }
    }
    {
        StdinFrom in(StdinFrom::open(file("in.yaml", stream)));
        EXPECT_FALSE(platform::stdinIsPipe());
        Seen seen;
        Result<platform::Buffer> got = platform::readStdin({}, seen);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_TRUE(got->view() == stream);
        EXPECT_TRUE(seen.views.empty());
    }
}

// Only a regular file counts: not a folder, a device, a pipe, a missing path or a path that
// is a key given in its place.
TEST_F(Platform, RegularFileOnly) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string fifo = "/proc/self/fd/" + std::to_string(fds[0]);
    const struct {
        std::string path;
        bool want;
    } cases[] = {
        {file("key.txt", "x"), true}, {dir_, false}, {"/dev/null", false}, {fifo, false},
        {dir_ + "/missing", false}, {"AGE-SECRET-KEY-1QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::isRegularFile(c.path), c.want) << c.path;
    ::close(fds[0]);
    ::close(fds[1]);
}

#if defined(__linux__)
// A span taken at once keeps the bytes where they are while it fills; once full, they move
// with the growth, kept. Only an empty buffer takes one.
TEST(Buffer, SpanTakenAtOnceKeepsTheBytesInPlace) {
    constexpr std::size_t kSpan = std::size_t{1} << 20;
    const auto pattern = [](std::size_t i) { return static_cast<char>(i * 131 % 251); };
    platform::Buffer b;
    ASSERT_TRUE(b.reserveInPlace(kSpan));
    EXPECT_FALSE(b.reserveInPlace(kSpan));
    const char* const at = b.tail();
    for (std::size_t size = 0; size < kSpan + 12345;) {
        if (b.room() == 0) {
            EXPECT_EQ(size, kSpan);
            EXPECT_EQ(b.view().data(), at) << "in place until the span is full";
            b.reserveMore(4096);
        }
        b.tail()[0] = pattern(size++);
        b.commit(1);
    }
    b.shrinkToFit();
    for (std::size_t i = 0; i < b.view().size(); ++i) ASSERT_EQ(b.view()[i], pattern(i)) << i;
}
#endif

// A large file is read in parts on several threads: the same bytes as one read after another,
// from wherever standard input's offset stood, which ends at the end as after such a read.
// Parts that come up short (the file shorter than its size said) leave the rest to the
// ordinary read. The thread count is asked only for a large file.
TEST_F(Platform, LargeFileStdinReadInPartsIsReadWhole) {
    std::string stream;
    for (std::size_t i = 0; stream.size() < (std::size_t{20} << 20); ++i) stream += "line " + std::to_string(i) + "\n";
    const std::string path = file("large.yaml", stream);
    const struct {
        std::size_t offset;
        unsigned threads;
    } cases[] = {{0, 1}, {0, 3}, {0, 8}, {0, 16}, {0, 64}, {12345, 7}, {stream.size() - (std::size_t{17} << 20), 5}};
    for (const auto& c : cases) {
        const int fd = StdinFrom::open(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::lseek(fd, static_cast<off_t>(c.offset), SEEK_SET), static_cast<off_t>(c.offset));
        StdinFrom in(fd);
        int asked = 0;
        Result<platform::Buffer> got = platform::readStdin([&] {
            ++asked;
            return c.threads;
        });
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_TRUE(got->view() == std::string_view(stream).substr(c.offset))
            << c.offset << " on " << c.threads << ": " << got->view().size() << " bytes";
        EXPECT_EQ(::lseek(0, 0, SEEK_CUR), static_cast<off_t>(stream.size())) << c.offset << " on " << c.threads;
        EXPECT_EQ(asked, 1) << c.offset << " on " << c.threads;
    }
    // A small file never asks.
    StdinFrom in(StdinFrom::open(file("small.yaml", "kind: ConfigMap\n")));
    Result<platform::Buffer> got = platform::readStdin([]() -> unsigned {
        ADD_FAILURE() << "threads asked for a small file";
        return 8;
    });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->view(), "kind: ConfigMap\n");
}
#endif

#if defined(__linux__) && defined(F_GETPIPE_SZ)
// A piped stream is read in larger pieces once its pipe is grown; the bytes read are the same
// whatever the stream's size against the pipe's (empty, one byte short of the grown size, the
// size, one past, several times over), written in small pieces as a producer writes.
TEST_F(Platform, PipedStdinIsGrownAndReadWhole) {
    int maxSize = 0;
    std::ifstream("/proc/sys/fs/pipe-max-size") >> maxSize;
    const std::size_t grown = std::min(1 << 20, maxSize > 0 ? maxSize : 1 << 20);
    for (std::size_t size : {std::size_t{0}, grown - 1, grown, grown + 1, 3 * grown + 17}) {
        std::string stream(size, '\0');
        for (std::size_t i = 0; i < size; ++i) stream[i] = static_cast<char>("ab:-\n\r#"[i % 7] + (i / 7919) % 3);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        StdinFrom in(fds[0]);
        std::thread writer([&] {
            for (std::size_t at = 0; at < stream.size();) {
                const ssize_t w = ::write(fds[1], stream.data() + at, std::min<std::size_t>(stream.size() - at, 4096));
                if (w <= 0) break;
                at += static_cast<std::size_t>(w);
            }
            ::close(fds[1]);
        });
        Result<platform::Buffer> got = platform::readStdin();
        writer.join();
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_TRUE(got->view() == stream) << size << " bytes: read " << got->view().size();
        EXPECT_GE(static_cast<std::size_t>(::fcntl(0, F_GETPIPE_SZ)), grown) << size << " bytes";
    }
}

// Where growing the pipe is refused (an unprivileged user past its share of pipe memory), with
// the most a pipe may hold readable as more or less than the size asked for, or not readable
// at all, the stream is read whole at the pipe's own size. Runs in a child that drops root's
// privileges, with a pipe-max-size of its own in a private mount namespace.
TEST_F(Platform, PipedStdinIsReadWholeWhereGrowingIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to become an unprivileged user of its own";
    const struct {
        const char* name;
        std::optional<std::string> maxSize;  // what pipe-max-size reads; nothing: the system's
    } cases[] = {
        {"the system's pipe-max-size", std::nullopt},
        {"a pipe-max-size below the size asked for", "262144\n"},
        {"a pipe-max-size that does not read", "none\n"},
        {"an empty pipe-max-size", ""},
    };
    std::string stream(300 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>("ab:-\n\r#"[i % 7] + (i / 7919) % 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fake = file("pipe-max-size", c.maxSize.value_or(""));
        ::chmod(fake.c_str(), 0644);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                ::_exit(77);
            }
            if (c.maxSize && ::mount(fake.c_str(), "/proc/sys/fs/pipe-max-size", nullptr, MS_BIND, nullptr) != 0) {
                ::_exit(77);
            }
            const rlimit files{8192, 8192};
            const uid_t user = static_cast<uid_t>(3000000 + ::getpid() % 100000);  // shared with nobody
            if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 ||
                ::setuid(user) != 0) {
                ::_exit(77);
            }
            // Pipes grown until the user's share of pipe memory is spent.
            bool refused = false;
            for (int n = 0; n < 4000 && !refused; ++n) {
                int fds[2];
                if (::pipe(fds) != 0) ::_exit(3);
                refused = ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20) < 0 && errno == EPERM;
            }
            if (!refused) ::_exit(4);
            int fds[2];
            if (::pipe(fds) != 0) ::_exit(5);
            const int writeEnd = fds[1];
            StdinFrom in(fds[0]);
            std::thread writer([&] {
                for (std::size_t at = 0; at < stream.size();) {
                    const ssize_t w = ::write(writeEnd, stream.data() + at, std::min<std::size_t>(stream.size() - at, 4096));
                    if (w <= 0) break;
                    at += static_cast<std::size_t>(w);
                }
                ::close(writeEnd);
            });
            Result<platform::Buffer> got = platform::readStdin();
            writer.join();
            if (!got || got->view() != stream) ::_exit(1);
            // The grow was refused: the pipe kept the size it was made with.
            ::_exit(::fcntl(0, F_GETPIPE_SZ) < (1 << 20) ? 0 : 2);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace or user switch here";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}
#endif

TEST_F(Platform, FilesAreReadByTheirUnicodePath) {
    // The name mixes Cyrillic, a blank, an accented letter and the euro sign, so no single-byte
    // code page commonly used on Windows covers it all.
    const std::string folder = dir_ + "/ключи \xc3\xa9\xe2\x82\xac";
    fs::create_directory(fs::path(nativePath(folder)));
    const std::string path = file("ключи \xc3\xa9\xe2\x82\xac/ag\xc3\xa9.key", "AGE-SECRET-KEY-1X\r\n\x1a");
    Result<secret::Bytes> got = platform::readFile(path);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->view(), "AGE-SECRET-KEY-1X\r\n\x1a");
}

// A key file is read whole up to the limit, whatever its size and kind: a regular file into
// its own size, a file whose size says less than it holds (a /proc file says 0), and a pipe
// into the limit's room.
TEST_F(Platform, KeyFilesOfEverySizeAndKind) {
    const std::size_t limit = platform::kMaxKeyFileSize;
    const std::string tooLarge = "larger than " + std::to_string(limit / 1024) + " KiB, too large for a key file";
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{75}, std::size_t{300}, limit, limit + 1}) {
        const std::string content(size, 'k');
        const std::string path = file("key" + std::to_string(size), content);
        Result<secret::Bytes> got = platform::readFile(path);
        if (size > limit) {
            ASSERT_FALSE(got.has_value()) << size;
            EXPECT_EQ(got.error().message(), "read " + path + ": " + tooLarge);
        } else {
            ASSERT_TRUE(got.has_value()) << size << ": " << got.error().message();
            EXPECT_TRUE(got->view() == content) << size;
        }
    }
#ifdef __linux__
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(cmdline.size(), 1u);
    Result<secret::Bytes> proc = platform::readFile("/proc/self/cmdline");
    ASSERT_TRUE(proc.has_value()) << proc.error().message();
    EXPECT_TRUE(proc->view() == cmdline);
#endif
#ifndef _WIN32
    const std::string fifo = dir_ + "/key.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << "AGE-SECRET-KEY-1P\n"; });
    Result<secret::Bytes> piped = platform::readFile(fifo);
    writer.join();
    ASSERT_TRUE(piped.has_value()) << piped.error().message();
    EXPECT_EQ(piped->view(), "AGE-SECRET-KEY-1P\n");
#endif
}

TEST_F(Platform, EnvironmentValuesAreUtf8) {
    // The last character before the slash, U+1F511, lies outside the basic plane. It takes four
    // bytes in UTF-8 but a surrogate pair in UTF-16, which a conversion unit by unit would break.
    const std::string value = "/tmp/ключи \xc3\xa9\xe2\x82\xac \xf0\x9f\x94\x91/age.key";
#ifdef _WIN32
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TESSERMOOR_TEST_VALUE", nativePath(value).c_str()));
    EXPECT_EQ(platform::getEnv("TESSERMOOR_TEST_VALUE"), value);
    ::SetEnvironmentVariableW(L"TESSERMOOR_TEST_VALUE", L"");
    // Set to empty and not set at all, as checked at the end, both read as the empty string, so
    // callers cannot tell them apart.
    EXPECT_EQ(platform::getEnv("TESSERMOOR_TEST_VALUE"), "");
    ::SetEnvironmentVariableW(L"TESSERMOOR_TEST_VALUE", nullptr);
#else
    ASSERT_EQ(::setenv("TESSERMOOR_TEST_VALUE", value.c_str(), 1), 0);
    EXPECT_EQ(platform::getEnv("TESSERMOOR_TEST_VALUE"), value);
    ::unsetenv("TESSERMOOR_TEST_VALUE");
#endif
    EXPECT_EQ(platform::getEnv("TESSERMOOR_TEST_VALUE"), "");
}

#ifdef _WIN32
// Each failure names the operation and the path, then gives Windows' own text for its code.
TEST_F(Platform, FileErrorsCarryTheSystemText) {
    const std::string missing = dir_ + "/missing.key";
    const std::string inMissingFolder = dir_ + "/no such folder/age.key";
    struct Case {
        std::string name;
        std::string path;
        std::string want;
    };
    // A folder fails under read and not under open, so the operation named in the text tells at
    // which step it went wrong. The path appears exactly as it was passed in, forward slashes
    // included.
    const Case cases[] = {
        {"missing file", missing, "open " + missing + ": " + support::reason::fileNotFound()},
        {"missing folder", inMissingFolder, "open " + inMissingFolder + ": " + support::reason::pathNotFound()},
        {"folder", dir_, "read " + dir_ + ": " + support::reason::readDirectory()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<secret::Bytes> got = platform::readFile(c.path);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), c.want);
    }
}

// A file whose access list grants nothing cannot be opened for reading, by anyone.
TEST_F(Platform, FileWithoutReadAccess) {
    const std::string path = file("secret.key", "KEY");
    // A list with no entries denies access to everyone, whereas a null list would grant it to
    // everyone. The bare header is therefore all the space it needs.
    ACL empty;
    ASSERT_TRUE(::InitializeAcl(&empty, sizeof empty, ACL_REVISION));
    std::wstring wpath = nativePath(path);
    // The protected flag stops the file from inheriting entries from the temporary folder, which
    // would grant the access again.
    ASSERT_EQ(::SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &empty, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    // Tries the open directly first, so that a system that ignores access lists leads to a skip
    // and not to a false failure.
    HANDLE probe = StdinFrom::open(wpath);
    if (probe != INVALID_HANDLE_VALUE) {
        ::CloseHandle(probe);
        GTEST_SKIP() << "this system does not enforce file access lists (wine does not)";
    }
    Result<secret::Bytes> got = platform::readFile(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "open " + path + ": " + support::reason::accessDenied());
}
#endif

}  // namespace
