// SPDX-License-Identifier: Apache-2.0
#ifndef _WIN32

#include "cli/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cli {

namespace {

// Starts the program under test on POSIX systems and gathers its output, exit status and peak
// memory. runProgram prepares all strings, pipes and descriptors, forks, and lets the child wire
// its descriptors 0 to 2 before execve. The parent closes its copies of the child's ends, serves
// the pipes in one poll loop and reaps the child last. Pipe ends are close-on-exec, so the program
// gets them only through dup2. A descriptor of -1 means closed or not opened.
struct Pipe {
    int r = -1;
    int w = -1;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        r = fds[0];
        w = fds[1];
        return true;
    }
};

// Resetting the caller's variable to -1 makes a second call harmless and takes the descriptor out
// of the poll loop.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Returns the master side, owned by the caller, or -1; slaveName is set only on success. O_NOCTTY
// keeps the terminal from becoming this process's controlling one.
int openTerminal(std::string& slaveName) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return -1;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname(master) == nullptr) {
        ::close(master);
        return -1;
    }
    slaveName = ::ptsname(master);
    return master;
}

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged. The
// closing null pointer is the end mark execve needs.
std::vector<char*> cStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

bool terminalAvailable() {
    std::string name;
    int fd = openTerminal(name);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

Outcome runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env, const Stdin& in,
                   Stdout outMode, std::size_t addressSpace) {
    ::signal(SIGPIPE, SIG_IGN);
    Outcome result;

    std::vector<std::string> argv = {"helm-tessermoor"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv = env;
    // execve gets exactly this list as the environment, so the sanitizer settings must be copied
    // in by hand.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) envv.push_back(std::string(name) + "=" + v);
    }
    // Built before fork, because the child must not allocate memory.
    std::vector<char*> cargv = cStrings(argv);
    std::vector<char*> cenv = cStrings(envv);

    Pipe inPipe, outPipe, errPipe;
    int inFd = -1;
    std::string terminalName;
    int master = -1;
    switch (in.kind) {
        case Stdin::Kind::Pipe:
            if (!inPipe.open()) return result;
            break;
        case Stdin::Kind::PipeWriteEnd:
            if (!inPipe.open()) return result;
            // Keeping only a duplicate in inFd lets both pipe ends close. inPipe.w is then -1, so
            // the loop below does not take it for a pipe to feed.
            inFd = ::fcntl(inPipe.w, F_DUPFD_CLOEXEC, 0);
            closeFd(inPipe.r);
            closeFd(inPipe.w);
            if (inFd < 0) return result;
            break;
        case Stdin::Kind::File:
            inFd = ::open(in.path.c_str(), O_RDONLY | O_CLOEXEC);
            if (inFd < 0) return result;
            break;
        case Stdin::Kind::NullDevice:
            inFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            break;
        case Stdin::Kind::Terminal:
            master = openTerminal(terminalName);
            if (master < 0) return result;
            break;
        case Stdin::Kind::Closed:
            break;
    }
    if (!outPipe.open() || !errPipe.open()) return result;
    // Closed before fork, so no process holds a reading end and the program's writes to the pipe
    // fail.
    if (outMode == Stdout::BrokenPipe) closeFd(outPipe.r);

    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to execve.
        if (in.kind == Stdin::Kind::Pipe) ::dup2(inPipe.r, 0);
        if (inFd >= 0) ::dup2(inFd, 0);
        if (in.kind == Stdin::Kind::Terminal) {
            int slave = ::open(terminalName.c_str(), O_RDWR | O_NOCTTY);
            // Status 126 tells of a setup step that failed in the child, 127 of a failed execve.
            if (slave < 0) ::_exit(126);
            ::dup2(slave, 0);
        }
        if (in.kind == Stdin::Kind::Closed) ::close(0);
        if (outMode == Stdout::Closed) {
            ::close(1);
        } else if (outMode == Stdout::Full) {
            int full = ::open("/dev/full", O_WRONLY);
            if (full < 0) ::_exit(126);
            ::dup2(full, 1);
        } else {
            ::dup2(outPipe.w, 1);
        }
        ::dup2(errPipe.w, 2);
        // Set after fork, so the limit binds the child alone; it stays in force across execve.
        if (addressSpace != 0) {
            const rlimit limit{addressSpace, addressSpace};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
        }
        ::execve(TESSERMOOR_PROGRAM, cargv.data(), cenv.data());
        ::_exit(127);
    }
    // While the parent held a writing end of an output pipe, read would never report end of file
    // and the loop would not finish.
    closeFd(inPipe.r);
    closeFd(inFd);
    closeFd(outPipe.w);
    closeFd(errPipe.w);
    if (pid < 0) {
        closeFd(inPipe.w);
        closeFd(outPipe.r);
        closeFd(errPipe.r);
        closeFd(master);
        return result;
    }

    // Feed stdin and drain both outputs together, so no pipe can fill up and stall.
    if (inPipe.w >= 0) ::fcntl(inPipe.w, F_SETFL, O_NONBLOCK);
    // written counts bytes over the whole of in.data; part is the index of the first cut beyond
    // it.
    std::size_t written = 0, part = 0;
    bool partDrained = false;
    if (inPipe.w >= 0 && in.data.empty()) closeFd(inPipe.w);
    char buf[65536];
    while (inPipe.w >= 0 || outPipe.r >= 0 || errPipe.r >= 0) {
        // poll skips negative descriptors, so closed ones keep their slot and the indices stay
        // fixed.
        pollfd fds[3] = {{inPipe.w, POLLOUT, 0}, {outPipe.r, POLLIN, 0}, {errPipe.r, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The program closed its standard input (or ended) unread: nothing more is written.
        if (inPipe.w >= 0 && (fds[0].revents & (POLLERR | POLLHUP)) != 0) closeFd(inPipe.w);
        if (inPipe.w >= 0 && fds[0].revents != 0) {
            while (part < in.cuts.size() && in.cuts[part] <= written) ++part;
            // With 6 bytes and cuts {2, 4}, end is 2, then 4, then 6, the last taken from the
            // data's size.
            const std::size_t end = part < in.cuts.size() ? in.cuts[part] : in.data.size();
            int unread = 0;
            // The next part waits until the program has read all before it.
            if (part > 0 && written == in.cuts[part - 1] && !partDrained) {
                // FIONREAD gives the bytes still unread in the pipe. A failed ioctl counts as
                // drained, so feeding cannot hang on it.
                partDrained = ::ioctl(inPipe.w, FIONREAD, &unread) != 0 || unread == 0;
                // A pipe with room polls as writable at once, so this 1 ms pause keeps the wait
                // from spinning.
                if (!partDrained) ::poll(nullptr, 0, 1);
            }
            // Off a cut, the rest of a part that a short write split goes out without another
            // wait. An n of 0 just means trying again next round.
            const ssize_t n = partDrained || part == 0 || written != in.cuts[part - 1]
                                  ? ::write(inPipe.w, in.data.data() + written, end - written)
                                  : 0;
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                partDrained = false;
            }
            // EAGAIN only means a full pipe. Closing after the last byte gives the program its end
            // of file.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == in.data.size()) closeFd(inPipe.w);
        }
        for (int i : {1, 2}) {
            int& fd = i == 1 ? outPipe.r : errPipe.r;
            // Any event leads to a read, since a hang-up may come without POLLIN and read then
            // returns 0.
            if (fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                (i == 1 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                closeFd(fd);
            }
        }
    }
    // These matter when poll failed and broke the loop: a child blocked on a full pipe would
    // otherwise never end, nor would the wait below.
    closeFd(inPipe.w);
    closeFd(outPipe.r);
    closeFd(errPipe.r);

    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.maxRssKiB = usage.ru_maxrss;
    // Closing the master earlier would hang up the terminal the program reads from.
    closeFd(master);
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A program ended by SIGKILL, signal 9, gives -9.
        result.status = -WTERMSIG(status);
    }
    return result;
}

}  // namespace cli

#endif  // _WIN32
