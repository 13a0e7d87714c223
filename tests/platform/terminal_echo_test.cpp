// SPDX-License-Identifier: Apache-2.0
// The terminal echo leaves the process's job control as it found it: SIGTTOU is blocked only
// while the echo runs, in the thread that writes, and its disposition is never changed.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform.hpp"

namespace {

// In a child of its own session with a fresh pseudo-terminal as its controlling terminal, so
// that the echo really writes: 0 when the echo arrived and the signal state afterwards is the
// one before, else the number of the first check that failed.
int echoInFreshSession(bool blockedBefore) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname(master) == nullptr) return -1;
    const std::string slaveName = ::ptsname(master);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setsid() < 0) ::_exit(100);
        const int slave = ::open(slaveName.c_str(), O_RDWR);
        if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(100);
        sigset_t ttou, before, after;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        ::pthread_sigmask(blockedBefore ? SIG_BLOCK : SIG_UNBLOCK, &ttou, nullptr);
        ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
        platform::writeTerminal("echo");
        ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
        if (sigismember(&after, SIGTTOU) != sigismember(&before, SIGTTOU)) ::_exit(1);
        struct sigaction action {};
        ::sigaction(SIGTTOU, nullptr, &action);
        if (action.sa_handler != SIG_DFL) ::_exit(2);
        char got[4] = {};
        if (::read(master, got, sizeof got) != 4 || std::string(got, 4) != "echo") ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST(TerminalEcho, LeavesSigttouAsItFoundIt) {
    for (const bool blocked : {false, true}) {
        const int result = echoInFreshSession(blocked);
        if (result == -1) GTEST_SKIP() << "no pseudo-terminal here";
        EXPECT_EQ(result, 0) << "SIGTTOU blocked before: " << blocked;
    }
}

}  // namespace

#endif  // _WIN32
