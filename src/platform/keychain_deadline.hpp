// SPDX-License-Identifier: Apache-2.0
// The one deadline of a keychain lookup, and the bounded connect that libdbus calls under it
// (private to platform).
#pragma once

#if defined(__linux__)

#include <chrono>

namespace platform::keychain {

class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds within) : end_(std::chrono::steady_clock::now() + within) {}
    // Milliseconds left, at least 1; 0 once the deadline has passed.
    int left() const;

private:
    std::chrono::steady_clock::time_point end_;
};

// While one lives, libdbus's connects on this thread wait at most for what is left of the
// deadline; outside, they are the system's connect.
class ConnectWithin {
public:
    explicit ConnectWithin(const Deadline& deadline);
    ConnectWithin(const ConnectWithin&) = delete;
    ConnectWithin& operator=(const ConnectWithin&) = delete;
    ~ConnectWithin();
};

}  // namespace platform::keychain

#endif
