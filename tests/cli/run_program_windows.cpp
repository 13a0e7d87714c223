// SPDX-License-Identifier: Apache-2.0
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "cli/run_program.hpp"

namespace cli {

namespace {

// Starts the program under test on Windows and gathers its output and exit code. runProgram joins
// the arguments and environment into one UTF-16 command line and one block, opens inheritable
// handles for the child and calls CreateProcessW. It then closes its copies of the child's ends,
// without which the reads would see no end of file, and serves the pipes from a feeder thread, a
// reader thread and the calling thread. Handle objects release what they hold on early returns.
std::wstring wide(const std::string& s) {
    // MultiByteToWideChar fails on a length of 0, so empty text is answered here.
    if (s.empty()) return {};
    // This first call only measures; with an explicit length no terminator is counted.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// One argument quoted so that the child's CommandLineToArgvW gives it back unchanged:
// backslashes are literal except in front of a double quote.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
    // An empty argument needs its quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (std::size_t i = 0;; ++i) {
        std::size_t slashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++slashes;
            ++i;
        }
        if (i == arg.size()) {
            line.append(slashes * 2, L'\\');
            break;
        }
        // One backslash before a quote becomes three: two give back the backslash, the third
        // escapes the quote.
        if (arg[i] == L'"') {
            line.append(slashes * 2 + 1, L'\\');
        } else {
            line.append(slashes, L'\\');
        }
        line += arg[i];
    }
    line += L'"';
}

// Owns one handle. Both null and INVALID_HANDLE_VALUE count as empty, since CreateFileW reports
// failure with the latter. Copying is barred because two owners would close the same handle twice.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    void close() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        h = nullptr;
    }
    bool ok() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};

// A pipe whose one end, the child's, is inheritable.
bool makePipe(Handle& read, Handle& write, bool childReads) {
    // Both ends start out inheritable and the parent's end then loses the flag. A child that
    // inherited the writing end of its own standard input would never see it end.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!::CreatePipe(&read.h, &write.h, &sa, 1 << 16)) return false;
    ::SetHandleInformation(childReads ? write.h : read.h, HANDLE_FLAG_INHERIT, 0);
    return true;
}

// FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open directories too. Failure gives
// INVALID_HANDLE_VALUE, not null.
HANDLE openInheritable(const wchar_t* path, DWORD access) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return ::CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Blocks until every writing end of the pipe is closed, when ReadFile fails and the loop ends.
void drain(HANDLE h, std::string& out) {
    char buf[65536];
    DWORD got = 0;
    while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
}

// The console's input, when this process has or can get a console.
HANDLE openConsoleInput() {
    HANDLE h = openInheritable(L"CONIN$", GENERIC_READ | GENERIC_WRITE);
    // An allocated console stays with this process, so a later call can open it directly.
    if (h == INVALID_HANDLE_VALUE && ::AllocConsole()) h = openInheritable(L"CONIN$", GENERIC_READ | GENERIC_WRITE);
    return h;
}

}  // namespace

bool terminalAvailable() {
    HANDLE h = openConsoleInput();
    if (h == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(h);
    return true;
}

Outcome runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env, const Stdin& in,
                   Stdout outMode, std::size_t /*addressSpace: POSIX only*/) {
    Outcome result;
    if (outMode == Stdout::Full) return result;  // Windows has no device that is always full

    // This is only the name the child sees as its first argument; the file to run is passed
    // separately to CreateProcessW.
    std::wstring line = L"helm-tessermoor";
    for (const std::string& a : args) {
        line += L' ';
        appendQuoted(line, wide(a));
    }
    // The environment block: the given entries, and the system folder that Windows' own
    // libraries look for.
    std::vector<std::string> entries = env;
    if (const char* root = std::getenv("SystemRoot")) entries.push_back(std::string("SystemRoot=") + root);
    std::wstring block;
    for (const std::string& e : entries) {
        // Each entry ends in a null and one more ends the block: A=1 alone gives A=1, null, null.
        // An empty block needs two nulls as well.
        block += wide(e);
        block += L'\0';
    }
    block += L'\0';
    if (entries.empty()) block += L'\0';

    Handle inRead, inWrite, outRead, outWrite, errRead, errWrite, inOther;
    // Borrowed from the Handle objects, which keep ownership; it stays null for Closed.
    HANDLE childIn = nullptr;
    switch (in.kind) {
        case Stdin::Kind::Pipe:
            if (!makePipe(inRead, inWrite, true)) return result;
            childIn = inRead.h;
            break;
        case Stdin::Kind::File:
            inOther.h = openInheritable(wide(in.path).c_str(), GENERIC_READ);
            if (!inOther.ok()) return result;
            childIn = inOther.h;
            break;
        case Stdin::Kind::NullDevice:
            inOther.h = openInheritable(L"NUL", GENERIC_READ);
            if (!inOther.ok()) return result;
            childIn = inOther.h;
            break;
        case Stdin::Kind::Terminal:
            inOther.h = openConsoleInput();
            if (!inOther.ok()) return result;
            childIn = inOther.h;
            break;
        case Stdin::Kind::PipeWriteEnd:
            // Here the child gets the writing end, and closing the reading end leaves it a handle
            // it cannot read from.
            if (!makePipe(inOther, inWrite, false)) return result;
            inOther.close();
            childIn = inWrite.h;
            break;
        case Stdin::Kind::Closed:
            break;
    }
    if (!makePipe(outRead, outWrite, false) || !makePipe(errRead, errWrite, false)) return result;
    if (outMode == Stdout::BrokenPipe) outRead.close();

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = childIn;
    si.hStdOutput = outMode == Stdout::Closed ? nullptr : outWrite.h;
    si.hStdError = errWrite.h;
    PROCESS_INFORMATION pi{};
    std::wstring program = wide(TESSERMOOR_PROGRAM);
    // CreateProcessW may change the command line in place, so it needs a writable buffer. The flag
    // says that the block is UTF-16.
    BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                    block.data(), nullptr, &si, &pi);
    inRead.close();
    inOther.close();
    outWrite.close();
    errWrite.close();
    if (!started) return result;
    ::CloseHandle(pi.hThread);

    // Feed stdin and drain both outputs at once, so that no pipe can fill up and stall.
    std::thread feeder;
    // With PipeWriteEnd this is the parent's copy of the child's handle; with no data to write,
    // the feeder just closes it.
    if (inWrite.ok()) {
        feeder = std::thread([&] {
            std::size_t written = 0;
            while (written < in.data.size()) {
                // Pieces of at most 1 MiB keep the size within a DWORD: 2.5 MiB goes out as 1, 1
                // and 0.5.
                DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(in.data.size() - written, 1 << 20));
                DWORD done = 0;
                // A write fails once the program has closed its standard input or ended, so the
                // feeder cannot hang on unread data.
                if (!::WriteFile(inWrite.h, in.data.data() + written, chunk, &done, nullptr)) break;
                written += done;
            }
            inWrite.close();
        });
    }
    // Each thread appends to a different string of result, so no lock is needed.
    std::thread errReader([&] { drain(errRead.h, result.err); });
    if (outRead.ok()) drain(outRead.h, result.out);
    errReader.join();
    // The feeder refers to in and inWrite, so it must end before this function returns.
    if (feeder.joinable()) feeder.join();

    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    if (::GetExitCodeProcess(pi.hProcess, &code)) result.status = static_cast<int>(code);
    ::CloseHandle(pi.hProcess);
    return result;
}

}  // namespace cli

#endif  // _WIN32
