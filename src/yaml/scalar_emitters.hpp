// SPDX-License-Identifier: Apache-2.0
// The scalar emitters of the writer: each appends one scalar in one style to out.
#pragma once

#include <string>
#include <string_view>

#include "yaml/yaml.hpp"

namespace yaml::detail {

inline void pad(std::string& out, int n) {
    if (n > 0) out.append(static_cast<std::size_t>(n), ' ');
}

// Null, booleans, integers, floats and timestamps.
void writeNonString(std::string& out, const Node& v);
void writeFloat(std::string& out, double d);
void writeTimestamp(std::string& out, const Timestamp& t);
void writeSingleQuoted(std::string& out, std::string_view s);
void writeDoubleQuoted(std::string& out, std::string_view s);
// A literal block scalar held by a collection at column indent, its content at child.
void writeLiteral(std::string& out, std::string_view s, int indent, int child);
// "!!binary" and the base64 text, as a block of lines at child when it is long; gives true
// when it was a block that ended its line.
bool writeBinary(std::string& out, std::string_view base64, int child);

}  // namespace yaml::detail
