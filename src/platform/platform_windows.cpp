// SPDX-License-Identifier: Apache-2.0
#ifdef _WIN32

#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "secret/secret.hpp"
#include "text/text.hpp"

// clang-format off
#include <windows.h>
#include <shellapi.h>  // needs windows.h first
// clang-format on

#include <algorithm>
#include <string>

namespace platform {

namespace {

std::string toUtf8(std::wstring_view w) {
    if (w.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Invalid UTF-8 becomes U+FFFD, as Go converts paths and names.
std::wstring toWide(std::string_view s) {
    if (s.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// The system's English text for the code without its line break, as Go prints Windows errors.
std::string reason(DWORD code) {
    wchar_t buf[300];
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, 300, nullptr);
    if (n == 0) n = ::FormatMessageW(flags, nullptr, code, 0, buf, 300, nullptr);
    if (n == 0) return "winapi error #" + std::to_string(code);
    while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
    return toUtf8(std::wstring_view(buf, n));
}

// Reads the handle to its end; a closed pipe is the end. Returns 0 or the failure's code.
DWORD readAll(HANDLE h, Buffer& out) {
    LARGE_INTEGER fileSize{};
    std::size_t chunk = 64 * 1024;
    if (::GetFileType(h) == FILE_TYPE_DISK && ::GetFileSizeEx(h, &fileSize) && fileSize.QuadPart > 0) {
        chunk = static_cast<std::size_t>(fileSize.QuadPart) + 1;
    }
    for (;;) {
        if (out.room() == 0) out.reserveMore(chunk);
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.room(), 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(h, out.tail(), want, &got, nullptr)) {
            DWORD err = ::GetLastError();
            if (err == ERROR_BROKEN_PIPE) return 0;
            return err;
        }
        if (got == 0) return 0;
        out.commit(got);
    }
}

// Returns 0 or the error code of the failed write.
DWORD writeAll(DWORD which, std::string_view bytes) {
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    while (!bytes.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD done = 0;
        if (!::WriteFile(h, bytes.data(), chunk, &done, nullptr)) return ::GetLastError();
        bytes.remove_prefix(done);
    }
    return 0;
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> args;
    int n = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (wide == nullptr) {
        for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
        return args;
    }
    for (int i = 0; i < n; ++i) args.push_back(toUtf8(wide[i]));
    ::LocalFree(wide);
    return args;
}

bool stdinIsCharDevice() {
    HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    return ::GetFileType(h) == FILE_TYPE_CHAR;
}

Result<Buffer> readStdin(const std::function<unsigned()>&) {
    HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return pathError("read", "/dev/stdin", reason(ERROR_INVALID_HANDLE));
    Buffer data;
    if (DWORD err = readAll(h, data); err != 0) return pathError("read", "/dev/stdin", reason(err));
    data.shrinkToFit();
    return data;
}

// The bytes are not observed here: they are processed once read, as from a file, and
// nothing reads ahead of them (no pipe counts as one).
Result<Buffer> readStdin(const std::function<unsigned()>& threads, StdinObserver&) { return readStdin(threads); }

bool stdinIsPipe() { return false; }

bool isRegularFile(const std::string& path) {
    if (path.find('\0') != std::string::npos || text::findSecretKey(path) != std::string_view::npos) return false;
    const DWORD attributes = ::GetFileAttributesW(toWide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

Result<secret::Bytes> readFile(const std::string& path) {
    if (path.find('\0') != std::string::npos) return pathError("open", path, "invalid argument");
    std::wstring wide = toWide(path);
    // A folder opens too (backup semantics) and fails at the read, as it does on Linux.
    HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return pathError("open", path, reason(::GetLastError()));

    LARGE_INTEGER fileSize{};
    if (::GetFileType(h) == FILE_TYPE_DISK && ::GetFileSizeEx(h, &fileSize) &&
        overKeyFileLimit(static_cast<std::uintmax_t>(fileSize.QuadPart))) {
        ::CloseHandle(h);
        return keyFileTooLarge(path);
    }
    // The buffer never grows, so the key's bytes are in this one place and the caller's.
    secret::Bytes buf = keyFileRoom(std::nullopt);
    std::size_t size = 0;
    DWORD err = 0;
    while (size < buf.size()) {
        DWORD got = 0;
        if (!::ReadFile(h, buf.data() + size, static_cast<DWORD>(buf.size() - size), &got, nullptr)) {
            err = ::GetLastError();
            if (err == ERROR_BROKEN_PIPE) err = 0;  // a pipe's writer has finished: the end
            break;
        }
        if (got == 0) break;
        size += got;
    }
    ::CloseHandle(h);
    if (err != 0) return pathError("read", path, reason(err));
    return keyFileBytes(path, buf, size);
}

std::string getEnv(std::string_view name) {
    std::wstring wname = toWide(name);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return toUtf8(value);
}

Result<void> writeStdout(std::string_view bytes) {
    if (DWORD err = writeAll(STD_OUTPUT_HANDLE, bytes); err != 0) return pathError("write", "/dev/stdout", reason(err));
    return {};
}

Result<void> writeStdout(std::span<const std::string_view> pieces) {
    for (const std::string_view piece : pieces) {
        if (auto written = writeStdout(piece); !written) return written;
    }
    return {};
}

void writeStderr(std::string_view bytes) { (void)writeAll(STD_ERROR_HANDLE, bytes); }

void writeTerminal(std::string_view bytes) {
    HANDLE h =
        ::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    // The console shows UTF-16 whatever its code page. The text is converted in memory that
    // cannot throw: this also reports running out of memory.
    int n =
        bytes.empty() ? 0 : ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    void* wide = n > 0 ? ::HeapAlloc(::GetProcessHeap(), 0, static_cast<SIZE_T>(n) * sizeof(wchar_t)) : nullptr;
    DWORD done = 0;
    if (wide != nullptr) {
        ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), static_cast<wchar_t*>(wide), n);
        ::WriteConsoleW(h, wide, static_cast<DWORD>(n), &done, nullptr);
        ::HeapFree(::GetProcessHeap(), 0, wide);
    } else if (!bytes.empty()) {
        ::WriteFile(h, bytes.data(), static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30)), &done, nullptr);
    }
    ::CloseHandle(h);
}

// Windows has no SIGPIPE: a write to a closed pipe just fails.
void ignoreBrokenPipe() {}

// No per-process switch here: crash dumps are the system's (Windows Error Reporting) setting.
void disableCoreDumps() {}

}  // namespace platform

#endif  // _WIN32
