// SPDX-License-Identifier: Apache-2.0
#if defined(__linux__)

// libdbus connects to the bus with a blocking connect(2) and offers no way to hand it a socket
// connected here. A bus whose listen backlog is full (a daemon stopped or overloaded) would hold
// that connect forever. The build gives the program its own copy of libdbus-1.a in which every
// call of connect calls tessermoor_keychain_connect below (objcopy --redefine-sym, see
// CMakeLists.txt), so the bound reaches libdbus's connects and nothing else: no function of the
// C library is replaced for the process.

#include "platform/keychain_deadline.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform::keychain {

namespace {

// The deadline of the lookup running on this thread.
thread_local const Deadline* connectDeadline = nullptr;

}  // namespace

int Deadline::left() const {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}

ConnectWithin::ConnectWithin(const Deadline& deadline) { connectDeadline = &deadline; }
ConnectWithin::~ConnectWithin() { connectDeadline = nullptr; }

}  // namespace platform::keychain

// The connect of libdbus's copy: while a lookup runs, the socket tries without blocking until it
// connects or the deadline passes.
extern "C" __attribute__((visibility("hidden"))) int tessermoor_keychain_connect(int fd, const sockaddr* address,
                                                                                 socklen_t length) {
    const platform::keychain::Deadline* deadline = platform::keychain::connectDeadline;
    if (deadline == nullptr) return ::connect(fd, address, length);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return ::connect(fd, address, length);
    int result;
    while (true) {
        result = ::connect(fd, address, length);
        if (result == 0 || (errno != EAGAIN && errno != EINPROGRESS && errno != EINTR)) break;
        const int ms = deadline->left();
        if (ms == 0) {
            errno = ETIMEDOUT;
            break;
        }
        if (errno == EINPROGRESS) {
            // Under way (a socket of another kind): its outcome once writable.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, ms) <= 0) {
                errno = ETIMEDOUT;
                break;
            }
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) break;
            result = error == 0 ? 0 : -1;
            errno = error;
            break;
        }
        // A unix socket with a full backlog refuses at once: try again shortly.
        (void)::poll(nullptr, 0, ms < 10 ? ms : 10);
    }
    const int saved = errno;
    (void)::fcntl(fd, F_SETFL, flags);
    errno = saved;
    return result;
}

#endif
