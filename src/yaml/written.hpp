// SPDX-License-Identifier: Apache-2.0
// The written form: the layout of every text the writer puts out, which the reader's estimate
// of the written size counts on as well, and the bound on that size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace yaml {

// A text may be written at most kWrittenFactor times its own size plus kWrittenSlack: aliases
// of long values and deep nesting (each level indents four more columns) could otherwise turn
// a small text into gigabytes.
inline constexpr std::uint64_t kWrittenFactor = 16;
inline constexpr std::uint64_t kWrittenSlack = std::uint64_t{1} << 20;

namespace detail {

// A mapping's children stand at the next multiple of this column.
inline constexpr int kMappingIndent = 4;

// The column of a child collection or block scalar: in a sequence two columns right, past
// "- "; in a mapping the next multiple of kMappingIndent.
template <class Column>
constexpr Column childIndent(Column parent, bool parentIsSequence) {
    constexpr auto step = static_cast<Column>(kMappingIndent);
    return parentIsSequence ? parent + 2 : (parent / step + 1) * step;
}

// Longest key written as a simple "key: value" line; a longer one takes the explicit
// "? key" / ":" form.
inline constexpr std::size_t kMaxSimpleKey = 128;

// Width of the lines of a long !!binary text, and the bytes such a line holds at least
// (rounded down, so that a count of lines from it errs high).
inline constexpr std::size_t kBinaryLine = 70;
inline constexpr std::size_t kBinaryLineBytes = kBinaryLine * 3 / 4;

}  // namespace detail
}  // namespace yaml
