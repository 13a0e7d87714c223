// SPDX-License-Identifier: Apache-2.0
// The program as a Helm plugin: Helm 4 drops a plugin's standard error, so a failed run also
// tells its message to the controlling terminal. Each run gets a session of its own, with a
// fresh pseudo-terminal as its controlling terminal or with none, so that nothing reaches the
// terminal this test itself may run on.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/run_program.hpp"
#include "support/age_writer.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using cli::kMissingKey;

struct Session {
    int status = -1;
    std::string out, err, tty;
};

enum class Tty { None, Fresh };
enum class Out { Pipe, Full };
// Directory: standard input that cannot be read; Null: the null device (a character device,
// as a terminal is); File: Placement::stdinFile.
enum class In { Pipe, Directory, Null, File };
// Background: the terminal is set to `tostop` and the program runs in a process group of its
// own beside the session's foreground group, as `helm ... &` runs in an interactive shell.
enum class Job { Foreground, Background };

struct Placement {
    Tty tty = Tty::Fresh;
    Out out = Out::Pipe;
    In in = In::Pipe;
    Job job = Job::Foreground;
    std::string stdinFile = {};    // with In::File
    std::size_t addressSpace = 0;  // the program's RLIMIT_AS in bytes, when not 0
};

// The status the session's leader reports for a background program that the terminal stopped
// (it then ends it): a stopped program would keep Helm waiting.
constexpr int kStopped = 125;

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Whether a pseudo-terminal can be had here.
bool ptyAvailable() {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    bool ok = ::grantpt(master) == 0 && ::unlockpt(master) == 0 && ::ptsname(master) != nullptr;
    ::close(master);
    return ok;
}

// Runs the program in a new session: with Tty::Fresh a new pseudo-terminal is its controlling
// terminal (standard input, output and error stay pipes); with Tty::None it has none. `tty`
// gets what the program wrote to that terminal, read until the program's side is closed.
Session runInSession(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& input,
                     const Placement& placement = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    Session r;
    std::vector<std::string> argv = {"helm-tessermoor"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv = env;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) envv.push_back(std::string(name) + "=" + v);
    }
    std::vector<char*> cargv, cenv;
    for (auto& s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    for (auto& s : envv) cenv.push_back(s.data());
    cenv.push_back(nullptr);

    int master = -1;
    std::string slaveName;
    if (placement.tty == Tty::Fresh) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname(master) == nullptr) {
            closeFd(master);
            return r;
        }
        slaveName = ::ptsname(master);
    }
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;

    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to execve.
        if (::setsid() < 0) ::_exit(126);
        if (placement.tty == Tty::Fresh) {
            // Kept open across execve: with no descriptor left on its side, the terminal would
            // hang up before the program opens it.
            int slave = ::open(slaveName.c_str(), O_RDWR);
            if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(126);
            if (placement.job == Job::Background) {
                termios mode{};
                if (::tcgetattr(slave, &mode) != 0) ::_exit(126);
                mode.c_lflag |= TOSTOP;
                if (::tcsetattr(slave, TCSANOW, &mode) != 0) ::_exit(126);
            }
        }
        if (placement.job == Job::Background) {
            // This process, the session's leader, stays in the terminal's foreground group and
            // waits; the program runs in a group of its own. The leader's copies of the test's
            // pipe ends go, or standard input would never end.
            ::close(in[1]);
            ::close(out[0]);
            ::close(err[0]);
            if (master >= 0) ::close(master);
            const pid_t job = ::fork();
            if (job < 0) ::_exit(126);
            if (job > 0) {
                int status = 0;
                for (;;) {
                    const pid_t w = ::waitpid(job, &status, WUNTRACED);
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) ::_exit(126);
                    if (WIFSTOPPED(status)) {
                        ::kill(job, SIGKILL);
                        while (::waitpid(job, &status, 0) < 0 && errno == EINTR) {
                        }
                        ::_exit(kStopped);
                    }
                    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
                }
            }
            if (::setpgid(0, 0) != 0) ::_exit(126);
        }
        if (placement.addressSpace != 0) {
            const rlimit limit{placement.addressSpace, placement.addressSpace};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
        }
        int stdinFd = in[0];
        if (placement.in == In::Directory) stdinFd = ::open("/", O_RDONLY | O_DIRECTORY);
        if (placement.in == In::Null) stdinFd = ::open("/dev/null", O_RDONLY);
        if (placement.in == In::File) stdinFd = ::open(placement.stdinFile.c_str(), O_RDONLY);
        if (stdinFd < 0) ::_exit(126);
        ::dup2(stdinFd, 0);
        if (placement.out == Out::Full) {
            int full = ::open("/dev/full", O_WRONLY);
            if (full < 0) ::_exit(126);
            ::dup2(full, 1);
        } else {
            ::dup2(out[1], 1);
        }
        ::dup2(err[1], 2);
        ::execve(TESSERMOOR_PROGRAM, cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    int inW = in[1], outR = out[0], errR = err[0];
    if (pid < 0) {
        closeFd(inW);
        closeFd(outR);
        closeFd(errR);
        closeFd(master);
        return r;
    }

    // Feed stdin and drain everything together, so that no pipe fills up and stalls. The
    // terminal's master side reads until the slave side is gone (EIO), after its last byte.
    ::fcntl(inW, F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    if (input.empty()) closeFd(inW);
    char buf[65536];
    while (inW >= 0 || outR >= 0 || errR >= 0 || master >= 0) {
        pollfd fds[4] = {{inW, POLLOUT, 0}, {outR, POLLIN, 0}, {errR, POLLIN, 0}, {master, POLLIN, 0}};
        if (::poll(fds, 4, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (inW >= 0 && fds[0].revents != 0) {
            ssize_t n = ::write(inW, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) closeFd(inW);
        }
        int* fdOf[4] = {nullptr, &outR, &errR, &master};
        std::string* sink[4] = {nullptr, &r.out, &r.err, &r.tty};
        for (int i = 1; i < 4; ++i) {
            int& fd = *fdOf[i];
            if (fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                sink[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                closeFd(fd);
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

// A terminal shows a line feed as carriage return and line feed.
std::string onTerminal(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string trimmedFile(const std::string& path) {
    std::string s = support::readFile(path);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

class Terminal : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ptyAvailable()) GTEST_SKIP() << "no pseudo-terminal here";
        dir_ = support::makeTempDir("cli-terminal");
        ASSERT_FALSE(dir_.empty());
        keyPath_ = support::fixturePath("cli/identity.key");
        otherKeyPath_ = support::fixturePath("cli/other.key");
        value_ = trimmedFile(support::fixturePath("cli/value.txt"));
        // A fresh HOME and no session bus: the keychain has nothing to give.
        home_ = "HOME=" + dir_;
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    const std::string helmEnv = "HELM_PLUGIN_NAME=helm-tessermoor";
    const std::string keyEnv = "VINTHARROW_AGE_KEY=" + support::testIdentityText();

    std::string marked() const { return "apiVersion: v1\nkind: Secret\nstringData:\n  password: " + value_ + "\n"; }

    std::string dir_, keyPath_, otherKeyPath_, value_, home_;
};

struct FailureCase {
    const char* name;
    std::vector<std::string> args;
    bool markedInput;
    Out out;
    const char* errPrefix;    // how the message on standard error begins
    bool missingKey = false;  // the message is the missing-key one, whole
    In in = In::Pipe;
};

// Every failed run (status 1): under Helm the terminal shows exactly the message of
// standard error, once; standard error, standard output and the status are what they are
// without Helm.
TEST_F(Terminal, FailureMessageShowsOnTheTerminalUnderHelm) {
    const std::vector<FailureCase> cases = {
        {"no key, no marker", {}, false, Out::Pipe, "error: no AGE private key found\n", true},
        {"no key", {}, true, Out::Pipe, "error: no AGE private key found\n", true},
        {"unreadable key file",
         {"--key-file", "/nonexistent/age.key"},
         true,
         Out::Pipe,
         "error: reading key file \"/nonexistent/age.key\": open /nonexistent/age.key: "},
        {"wrong key", {"--key-file", otherKeyPath_}, true, Out::Pipe, "error: decrypting manifests: "},
        {"result cannot be written", {"--key-file", keyPath_}, true, Out::Full, "error: writing stdout: "},
        {"unreadable stdin", {"--key-file", keyPath_}, false, Out::Pipe, "error: reading stdin: ", false, In::Directory},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = c.markedInput ? marked() : "apiVersion: v1\nkind: ConfigMap\n";
        const Placement setup{.out = c.out, .in = c.in};
        Session plain = runInSession(c.args, {home_}, input, setup);
        Session helm = runInSession(c.args, {home_, "HELM_PLUGIN_NAME=helm-tessermoor"}, input, setup);
        EXPECT_EQ(plain.status, 1);
        EXPECT_EQ(plain.err.rfind(c.errPrefix, 0), 0u) << plain.err;
        if (c.missingKey) {
            EXPECT_EQ(plain.err, kMissingKey);
        }
        EXPECT_EQ(plain.out, c.out == Out::Pipe && c.in == In::Pipe ? input : "");
        EXPECT_EQ(plain.tty, "");
        EXPECT_EQ(helm.status, plain.status);
        EXPECT_EQ(helm.err, plain.err);
        EXPECT_EQ(helm.out, plain.out);
        EXPECT_EQ(helm.tty, onTerminal(plain.err));
    }
}

// Only a run by Helm that failed writes to the terminal: not a success, nor what a user asked
// for (the version, help, the usage screen), nor any run outside Helm.
TEST_F(Terminal, NothingOnTheTerminalOtherwise) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::vector<std::string> args;
        std::string input;
        int status;
        In in = In::Pipe;
    };
    const std::string key = "--key-file=" + keyPath_;
    const std::string helm = "HELM_PLUGIN_NAME=helm-tessermoor";
    const std::vector<Case> cases = {
        {"not run by Helm, a failure", {home_}, {}, marked(), 1},
        {"not run by Helm, a rejected command line", {home_}, {"-x"}, marked(), 2},
        {"HELM_PLUGIN_NAME set but empty, a failure", {home_, "HELM_PLUGIN_NAME="}, {}, marked(), 1},
        {"HELM_PLUGIN_NAME set but empty, a rejected command line", {home_, "HELM_PLUGIN_NAME="}, {"-x"}, "", 2},
        {"under Helm, a success", {home_, helm}, {key}, marked(), 0},
        {"under Helm, --version", {home_, helm}, {"--version"}, "", 0},
        {"under Helm, a help request", {home_, helm}, {"--help"}, "", 0},
        {"under Helm, -h after a flag", {home_, helm}, {key, "-h"}, "", 0},
        {"under Helm, the usage screen", {home_, helm}, {}, "", 0, In::Null},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session r = runInSession(c.args, c.env, c.input, {.in = c.in});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.tty, "");
        if (c.status == 0 && !c.input.empty()) {
            EXPECT_NE(r.out.find("password: s3cret value"), std::string::npos) << r.out;
        }
        if (c.status != 0) {
            EXPECT_FALSE(r.err.empty());
        }
    }
}

// A rejected command line (status 2) under Helm, such as the key flag written with a blank
// where its "=" belongs: Helm 4 shows only that the plugin failed, so the terminal shows exactly
// what standard error gets, the flag listing included, and no key given on the command line.
TEST_F(Terminal, RejectedCommandLineShowsOnTheTerminalUnderHelm) {
    const std::string keygen = support::readFile(support::fixturePath("cli/keygen.key"));
    const std::string comments = keygen.substr(0, keygen.find("AGE-SECRET-KEY-1"));
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"an undefined flag", {"-x"}, "flag provided but not defined: -x\n"},
        {"the key flag with a blank for its =",
         {"--key-file " + keyPath_},
         "flag provided but not defined: -key-file " + keyPath_ + "\n"},
        {"the key flag without its path", {"--key-file"}, "flag needs an argument: -key-file\n"},
        {"no boolean word", {"--version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error\n"},
        {"age-keygen's file as a flag",
         {"--key-file " + keygen},
         "flag provided but not defined: -key-file " + comments + "[private key not shown]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session plain = runInSession(c.args, {home_}, marked());
        Session helm = runInSession(c.args, {home_, "HELM_PLUGIN_NAME=helm-tessermoor"}, marked());
        EXPECT_EQ(plain.status, 2);
        EXPECT_EQ(plain.err, c.message + cli::kParserUsage);
        EXPECT_EQ(plain.out, "");
        EXPECT_EQ(plain.tty, "");
        EXPECT_EQ(helm.status, 2);
        EXPECT_EQ(helm.err, plain.err);
        EXPECT_EQ(helm.out, "");
        EXPECT_EQ(helm.tty, onTerminal(plain.err));
    }
}

// Out of memory under Helm is a failure like any other: the terminal shows it too, whether the
// result outgrew its bound or an allocation failed.
TEST_F(Terminal, OutOfMemoryShowsOnTheTerminalUnderHelm) {
    // 200 documents, each an anchored list and 50 aliases of it, written about a hundred times
    // its size (within its own bound): together they pass the stream's bound.
    const auto flow = [](const std::string& item, int n) {
        std::string s = "[" + item;
        while (--n > 0) s += ", " + item;
        return s + "]";
    };
    const std::string doc =
        "---\na: &a " + flow("x", 200) + "\nb: " + flow("*a", 50) + "\nc: " + support::encryptValue("pw");
    std::string stream;
    while (stream.size() < 200 * doc.size()) stream += doc + "\n";
    Session bound = runInSession({}, {home_, keyEnv, helmEnv}, stream);
    EXPECT_EQ(bound.status, 1);
    EXPECT_EQ(bound.err, "error: out of memory\n");
    EXPECT_TRUE(bound.out == stream);
    EXPECT_EQ(bound.tty, onTerminal(bound.err));
}

TEST_F(Terminal, FailedAllocationShowsOnTheTerminalUnderHelm) {
    if (support::kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than any limit here";
    // A gigabyte of standard input (a sparse file) under a limit of a quarter of that.
    const std::string large = dir_ + "/large.yaml";
    std::ofstream(large, std::ios::binary).close();
    fs::resize_file(large, std::uintmax_t{1} << 30);
    const Placement limited{.in = In::File, .stdinFile = large, .addressSpace = std::size_t{256} << 20};
    Session failed = runInSession({}, {home_, keyEnv, helmEnv}, "", limited);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "error: out of memory\n");
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.tty, onTerminal(failed.err));
}

// A background job under `stty tostop` (`helm upgrade ... > log 2>&1 &`) is never stopped by a
// write to the terminal: it ends at once with the status and streams it has in the foreground,
// and the terminal gets nothing. A program that the terminal stopped would show as kStopped.
TEST_F(Terminal, BackgroundJobIsNeverStopped) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int status;
    } cases[] = {
        {"a failed run", {}, marked(), 1},
        {"a failed run without the marker", {}, "apiVersion: v1\nkind: ConfigMap\n", 1},
        {"a rejected command line", {"--key-file " + keyPath_}, marked(), 2},
        {"a success", {"--key-file=" + keyPath_}, marked(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session front = runInSession(c.args, {home_, helmEnv}, c.input);
        Session back = runInSession(c.args, {home_, helmEnv}, c.input, {.job = Job::Background});
        EXPECT_EQ(front.status, c.status);
        EXPECT_EQ(front.tty, c.status == 0 ? "" : onTerminal(front.err));
        EXPECT_EQ(back.status, c.status);
        EXPECT_EQ(back.err, front.err);
        EXPECT_EQ(back.out, front.out);
        EXPECT_EQ(back.tty, "");
    }
}

// Without a controlling terminal (CI, a daemon) a failure under Helm ends as it always did.
TEST_F(Terminal, WithoutATerminalTheFailureIsUnchanged) {
    for (const std::string& input : {marked(), std::string("apiVersion: v1\nkind: ConfigMap\n")}) {
        Session plain = runInSession({}, {home_}, input, {.tty = Tty::None});
        Session helm = runInSession({}, {home_, "HELM_PLUGIN_NAME=helm-tessermoor"}, input, {.tty = Tty::None});
        EXPECT_EQ(helm.status, 1);
        EXPECT_EQ(helm.err, kMissingKey);
        EXPECT_EQ(helm.out, input);
        EXPECT_EQ(helm.status, plain.status);
        EXPECT_EQ(helm.err, plain.err);
        EXPECT_EQ(helm.out, plain.out);
    }
}

}  // namespace

#endif  // _WIN32
