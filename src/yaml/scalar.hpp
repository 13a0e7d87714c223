// SPDX-License-Identifier: Apache-2.0
// Typing of scalars, shared by the reader and the writer.
#pragma once

#include <optional>
#include <string_view>

#include "yaml/yaml.hpp"

namespace yaml::detail {

// Reads one scalar as a value.
//   text:  the scalar's value after unquoting, unescaping and folding
//   tag:   the full tag as libyaml reports it ("tag:yaml.org,2002:int", "!foo", "!"),
//          or empty when the scalar has none
//   plain: the scalar was written plain (no quotes, not a block scalar)
// Untagged plain scalars are typed by their form (null, booleans, integers, floats,
// timestamps, else string); quoted and block scalars are strings; the standard tags
// force their type; "!!binary" decodes base64; other tags are dropped (string).
// Gives nothing when a standard tag's text does not read as its type or the
// "!!binary" text is not valid base64.
std::optional<Node> resolveScalar(std::string_view text, std::string_view tag, bool plain);

// True when the text, written as a plain scalar, would read as something other than a
// string: null words, booleans, integers, floats, timestamps (the forms resolveScalar knows).
bool readsAsNonString(std::string_view text);

// True when the text, with all underscores removed, has one of the plain integer or float
// forms, whatever value it names: also where the reader keeps the text a string (_1,
// ._5, 1e400, 0x10000000000000000), since other readers may take it for a number.
bool hasNumericForm(std::string_view text);

// True for the texts that YAML 1.1 readers take for booleans or numbers although this
// reader keeps them as strings: y, Y, yes, Yes, YES, n, N, no, No, NO, on, On, ON, off,
// Off, OFF, and the sexagesimal form ([-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?,
// as 1:20 or 12:30:45). The writer quotes them so that such readers see strings too.
bool isYaml11Form(std::string_view text);

}  // namespace yaml::detail
