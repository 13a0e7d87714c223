// SPDX-License-Identifier: Apache-2.0
#include "support/system_text.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace support::reason {

#ifdef _WIN32

// Gives the expected failure texts under one set of names. On Windows the named functions pass an
// error code to windowsText, which asks the system's message table at run time and converts the
// UTF-16 answer to UTF-8; elsewhere they return fixed literals. openFailure ends in windowsText
// too, but takes its code from a real attempt to open the path.
std::string windowsText(unsigned long code) {
    wchar_t buf[300];
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, 300, nullptr);
    // English messages may not be installed; language 0 lets the system pick one it has, so the
    // text can then be in another language.
    if (n == 0) n = ::FormatMessageW(flags, nullptr, code, 0, buf, 300, nullptr);
    while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
    if (n == 0) return "no text for error " + std::to_string(code);
    // The first call measures, the second fills. Passing n leaves the terminator out of the count,
    // so out ends with the text itself.
    int len = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(len), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    return out;
}

std::string openFailure(const std::string& path) {
    int n = ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), n);
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder could not be opened at all and would report
    // access denied.
    HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
        // Success has no error text; this marker makes a comparison with a real message fail
        // visibly.
        return "(opened)";
    }
    return windowsText(::GetLastError());
}

std::string fileNotFound() { return windowsText(ERROR_FILE_NOT_FOUND); }
std::string pathNotFound() { return windowsText(ERROR_PATH_NOT_FOUND); }
// Windows gives the same code for a file in the middle of a path as for an absent folder.
std::string notADirectory() { return windowsText(ERROR_PATH_NOT_FOUND); }
std::string readDirectory() { return windowsText(ERROR_INVALID_FUNCTION); }
std::string accessDenied() { return windowsText(ERROR_ACCESS_DENIED); }
std::string noStandardInput() { return windowsText(ERROR_INVALID_HANDLE); }
std::string noStandardOutput() { return windowsText(ERROR_INVALID_HANDLE); }
std::string brokenPipe() { return windowsText(ERROR_NO_DATA); }

#else

std::string fileNotFound() { return "no such file or directory"; }
std::string pathNotFound() { return "no such file or directory"; }
std::string notADirectory() { return "not a directory"; }
std::string readDirectory() { return "is a directory"; }
std::string accessDenied() { return "permission denied"; }
std::string noStandardInput() { return "bad file descriptor"; }
std::string noStandardOutput() { return "bad file descriptor"; }
std::string brokenPipe() { return "broken pipe"; }

#endif

}  // namespace support::reason
