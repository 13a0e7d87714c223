// SPDX-License-Identifier: Apache-2.0
// The command-line parser: one- or two-dash flags, a help request, and the flag listing,
// with the messages and forms that users of Go-built tools know from its flag package.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

enum class Kind { Bool, Text };

// One defined flag. Defaults are the zero values (false, empty text), so the listing never
// shows a default.
struct Flag {
    std::string_view name;
    Kind kind;
    std::string_view usage;
};

// The values given on the command line; flags not given read as their zero value.
class Options {
public:
    std::string text(std::string_view name) const;
    bool boolean(std::string_view name) const;
    void set(std::string_view name, std::string value);
    // The arguments after the flags, which the program ignores.
    std::vector<std::string> rest;

private:
    std::map<std::string, std::string, std::less<>> values_;
};

enum class Outcome { Parsed, Help, Rejected };

struct Parse {
    Outcome outcome = Outcome::Parsed;
    Options options;      // meaningful when Parsed
    std::string message;  // the rejection, without a line feed, when Rejected
};

// Parses the arguments that follow the program name. Pure: prints nothing, exits nothing.
// A message shows no age secret key given on the command line (text::findSecretKey): what it
// would show is cut where the key begins and "[private key not shown]" put in its place.
Parse parse(std::span<const Flag> defined, std::span<const std::string> args);

// The flag listing: per flag in byte order of the names, "  -name[ type]\n    \tusage\n".
std::string listing(std::span<const Flag> defined);

// "Usage of <program>:\n" followed by the listing: what help and rejections print.
std::string usage(std::string_view program, std::span<const Flag> defined);

}  // namespace flags
