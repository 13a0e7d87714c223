// SPDX-License-Identifier: Apache-2.0
// The Secret Service lookup's pieces that tests reach directly (private to platform).
#pragma once

#if defined(__linux__)

#include <dbus/dbus.h>

#include <chrono>
#include <string>
#include <string_view>

#include "error.hpp"
#include "secret/secret.hpp"

namespace platform::keychain {

// The session bus to ask: the unix-socket entries of DBUS_SESSION_BUS_ADDRESS, or the socket
// $XDG_RUNTIME_DIR/bus; the empty text for none. Entries that would start a program (autolaunch,
// unixexec) or whose connect cannot be bounded (tcp) are dropped.
std::string sessionBusAddress();

// keychainKey's lookup, with every step, connecting included, inside one deadline `within`
// from now.
Result<secret::Bytes> lookup(std::chrono::milliseconds within);

// The secret of `item` in a GetSecrets reply (signature a{o(oayays)}). Every secret value in the
// reply is wiped in the message's own buffer once read. Empty Bytes for a reply of another
// shape, no entry for the item, an empty secret or one holding a NUL byte; an error for one
// larger than kMaxKeyFileSize.
Result<secret::Bytes> secretOf(DBusMessage* reply, std::string_view item);

}  // namespace platform::keychain

#endif
