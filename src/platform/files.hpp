// SPDX-License-Identifier: Apache-2.0
// What both systems' file reading shares: the message of a failed operation on a path, and
// the key file's size limit. Private to platform/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "platform/platform.hpp"
#include "secret/secret.hpp"

namespace platform {

// "<op> <path>: <why>", the path escaped so that control characters never reach the terminal.
Error pathError(std::string_view op, std::string_view path, std::string_view why);

// The room a key file is read into: one byte more than the file's size where the system
// gives it (a key of a few dozen bytes then locks and wipes one small block, not the limit's
// worth of pages), else one byte more than the limit. The byte more tells a file that ends
// there from a longer one.
secret::Bytes keyFileRoom(std::optional<std::uintmax_t> fileSize);

// Whether a file of this size, as the system gives it, is over the limit before it is read.
inline bool overKeyFileLimit(std::uintmax_t fileSize) { return fileSize > kMaxKeyFileSize; }

// The key file's bytes, buf[0, size), in a buffer of their own; a file over the limit fails.
Result<secret::Bytes> keyFileBytes(std::string_view path, const secret::Bytes& buf, std::size_t size);

// The failure of a key file over the limit.
Error keyFileTooLarge(std::string_view path);

}  // namespace platform
