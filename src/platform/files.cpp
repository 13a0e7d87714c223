// SPDX-License-Identifier: Apache-2.0
#include "platform/files.hpp"

#include <string>

#include "platform/platform.hpp"
#include "text/text.hpp"

namespace platform {

Error pathError(std::string_view op, std::string_view path, std::string_view why) {
    std::string m;
    m.append(op).append(" ");
    text::appendEscaped(m, path);
    m.append(": ").append(why);
    return Error(std::move(m));
}

secret::Bytes keyFileRoom(std::optional<std::uintmax_t> fileSize) {
    if (fileSize && !overKeyFileLimit(*fileSize)) return secret::Bytes(static_cast<std::size_t>(*fileSize) + 1);
    return secret::Bytes(kMaxKeyFileSize + 1);
}

Error keyFileTooLarge(std::string_view path) {
    return pathError("read", path,
                     "larger than " + std::to_string(kMaxKeyFileSize / 1024) + " KiB, too large for a key file");
}

Result<secret::Bytes> keyFileBytes(std::string_view path, const secret::Bytes& buf, std::size_t size) {
    if (size > kMaxKeyFileSize) return keyFileTooLarge(path);
    return secret::Bytes::copyOf(buf.view().substr(0, size));
}

}  // namespace platform
