// SPDX-License-Identifier: Apache-2.0
#ifdef _WIN32

// The Credential Manager: a generic credential whose blob is the key, as UTF-8 or as UTF-16LE
// (which cmdkey and the Credential Manager window store).

// clang-format off
#include <windows.h>
#include <wincred.h>  // needs windows.h first
// clang-format on

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "secret/secret.hpp"

namespace platform {

namespace {

constexpr wchar_t kTarget[] = L"vintharrow:age-private-key";

// UTF-16LE when it begins with the byte-order mark, or when a byte at an odd offset is zero:
// the high byte of an ASCII character, which UTF-8 text never holds. A zero as the very last
// byte may be a UTF-8 text's terminator, so it does not count.
bool isUtf16(std::string_view blob) {
    if (blob.size() >= 2 && blob[0] == '\xff' && blob[1] == '\xfe') return true;
    if (blob.size() % 2 != 0) return false;
    for (std::size_t i = 1; i + 1 < blob.size(); i += 2) {
        if (blob[i] == '\0') return true;
    }
    return false;
}

std::string fromUtf16(std::string_view blob) {
    std::wstring wide(blob.size() / 2, L'\0');
    std::memcpy(wide.data(), blob.data(), wide.size() * sizeof(wchar_t));
    std::wstring_view text(wide);
    if (!text.empty() && text.front() == 0xfeff) text.remove_prefix(1);
    if (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
    std::string out;
    if (!text.empty()) {
        const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                            nullptr, nullptr);
        out.assign(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
        if (n > 0) {
            ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                                  nullptr);
        }
    }
    secret::wipe(wide.data(), wide.size() * sizeof(wchar_t));
    return out;
}

std::string fromUtf8(std::string_view blob) {
    if (blob.substr(0, 3) == "\xef\xbb\xbf") blob.remove_prefix(3);
    if (!blob.empty() && blob.back() == '\0') blob.remove_suffix(1);
    return std::string(blob);
}

}  // namespace

// The blob is at most CRED_MAX_CREDENTIAL_BLOB_SIZE (2560 bytes): never too large for a key.
Result<secret::Bytes> keychainKey() {
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(kTarget, CRED_TYPE_GENERIC, 0, &credential)) return secret::Bytes();
    std::string key;
    if (credential->CredentialBlob != nullptr && credential->CredentialBlobSize > 0) {
        const std::string_view blob(reinterpret_cast<const char*>(credential->CredentialBlob),
                                    credential->CredentialBlobSize);
        key = isUtf16(blob) ? fromUtf16(blob) : fromUtf8(blob);
        secret::wipe(credential->CredentialBlob, credential->CredentialBlobSize);
    }
    ::CredFree(credential);
    const secret::WipeOnExit wipeKey(key);
    return secret::Bytes::copyOf(key);
}

}  // namespace platform

#endif
