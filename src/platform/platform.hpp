// The program's only operating-system calls. Error messages read like those of Go's os
// package ("open <path>: no such file or directory"), which users of such tools know.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace platform {

// The argument vector, program name first, as UTF-8 text
// (on Windows taken from the wide command line rather than the code-page argv).
std::vector<std::string> arguments(int argc, char** argv);

// Whether standard input is a character device (a terminal, the null device, ...).
// A failed query counts as not.
bool stdinIsCharDevice();

// All of standard input. Failure: "read /dev/stdin: <reason>".
Result<std::string> readStdin();

// The whole file at path, used verbatim.
// Failure: "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> readFile(const std::string& path);

// The variable's value; the empty text when it is not set.
std::string getEnv(std::string_view name);

// Write all bytes, completing partial writes; failures are ignored.
void writeStdout(std::string_view bytes);
void writeStderr(std::string_view bytes);

// A closed reader of standard output must not kill the process: writes just fail.
void ignoreBrokenPipe();

}  // namespace platform
