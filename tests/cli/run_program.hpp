// SPDX-License-Identifier: Apache-2.0
// Runs the built program as a child process with a chosen argument vector, environment,
// standard input and standard output, and collects what it writes and its exit status.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace cli {

struct Stdin {
    // PipeWriteEnd: the write end of a pipe, a pipe that every read fails on.
    enum class Kind { Pipe, File, NullDevice, Terminal, Closed, PipeWriteEnd };
    Kind kind = Kind::Pipe;
    std::string data;  // Pipe: the bytes written to it
    std::string path;  // File: opened read-only (a directory too)
    // Pipe: the data is written in parts that end at these offsets (increasing), each part
    // only once the program has read all before it, so that its reads end there (POSIX;
    // elsewhere all at once).
    std::vector<std::size_t> cuts;

    static Stdin pipe(std::string bytes) { return {Kind::Pipe, std::move(bytes), {}, {}}; }
    static Stdin pipeInParts(std::string bytes, std::vector<std::size_t> cuts) {
        return {Kind::Pipe, std::move(bytes), {}, std::move(cuts)};
    }
    static Stdin file(std::string p) { return {Kind::File, {}, std::move(p), {}}; }
    static Stdin nullDevice() { return {Kind::NullDevice, {}, {}, {}}; }
    static Stdin terminal() { return {Kind::Terminal, {}, {}, {}}; }
};

// Full: the null device that refuses every write for want of space (/dev/full).
enum class Stdout { Pipe, BrokenPipe, Closed, Full };

struct Outcome {
    int status = -1;  // the exit status, or minus the signal that ended the process
    std::string out;
    std::string err;
    long maxRssKiB = -1;  // the child's peak resident memory, where the system tells it
};

// args are the arguments after the program name, which is "helm-tessermoor"; env holds
// "NAME=value" entries and is the child's whole environment (sanitizer options excepted).
// addressSpace, when not 0, is the child's RLIMIT_AS in bytes (as `ulimit -v` sets it; POSIX
// only).
Outcome runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env, const Stdin& in,
                   Stdout out = Stdout::Pipe, std::size_t addressSpace = 0);

// The message of a run that finds no key in any source.
inline const std::string kMissingKey = support::missingKeyMessage();

// The parser's flag listing, and its usage text for a rejected command line or a help request.
inline const std::string kListing =
    "  -key-file string\n"
    "    \tPath to AGE private key file\n"
    "  -version\n"
    "    \tPrint version and exit\n";
inline const std::string kParserUsage = "Usage of helm-tessermoor:\n" + kListing;

// Whether a pseudo-terminal can be opened here.
bool terminalAvailable();

}  // namespace cli
