// SPDX-License-Identifier: Apache-2.0
// A look at a text through libyaml's scanner alone: tokens, no events and no tree, so that
// a text the reader refuses (a repeated key, a second document, a broken rule) is still seen
// for what it says.
#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "text/text.hpp"
#include "yaml/parser.hpp"
#include "yaml/yaml.hpp"

namespace yaml {
namespace {

// libyaml's scanner costs time in proportion to its flow depth for every token it fetches,
// and it may fetch a long way ahead of the token it returns (an opening bracket may start a
// key). So the text is handed over in small pieces, and none once the scanner is deeper than
// the limit: the scan then stops as on an error, at a depth the limit bounds. (The depth is
// the parser's flow_level, a field of libyaml's public parser struct in every 0.1 and 0.2
// release.)
class Scanner {
public:
    Scanner(std::string_view text, std::size_t maxFlowDepth)
        : parser_(&Scanner::read, this), text_(text), maxFlowDepth_(maxFlowDepth) {}

    // The next token; false at an error (the token is then empty).
    bool next(yaml_token_t& token) { return parser_.scan(token); }

private:
    static constexpr std::size_t kPiece = 64;

    static int read(void* data, unsigned char* buffer, std::size_t size, std::size_t* sizeRead) {
        auto* self = static_cast<Scanner*>(data);
        const int depth = self->parser_.flowLevel();
        if (depth < 0 || static_cast<std::size_t>(depth) > self->maxFlowDepth_) return 0;
        const std::size_t n = std::min({size, kPiece, self->text_.size() - self->pos_});
        std::copy_n(self->text_.data() + self->pos_, n, buffer);
        self->pos_ += n;
        *sizeRead = n;
        return 1;
    }

    detail::LibyamlParser parser_;
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t maxFlowDepth_;
};

class Token {
public:
    explicit Token(Scanner& scanner) : ok_(scanner.next(t_)) {}
    ~Token() { yaml_token_delete(&t_); }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    bool ok() const { return ok_; }
    const yaml_token_t& get() const { return t_; }

private:
    yaml_token_t t_{};
    bool ok_;
};

std::string_view view(const unsigned char* s, std::size_t n) { return {reinterpret_cast<const char*>(s), n}; }

// The start of line `line` (0-based), counting every byte or character that libyaml may take
// for a line break as one of its own: a CR LF pair counts twice and NEL, LS and PS count, so
// the position found is never behind the start of the line libyaml means.
std::size_t lineStart(std::string_view text, std::size_t line) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < line && pos < text.size();) {
        const std::size_t width = lineBreakAt(text, pos);
        if (width > 0) ++n;
        pos += width > 0 ? width : 1;
    }
    return pos;
}

using Role = unsigned char;
constexpr Role kNeither = 0;
constexpr Role kKey = 1;
constexpr Role kValue = 2;

Role roleOf(const EntryRule& rule, std::string_view s) {
    return static_cast<Role>((rule.isKey(s) ? kKey : kNeither) | (rule.isValue(s) ? kValue : kNeither));
}

// The first bytes of a scalar read as base64, blanks and line breaks skipped, "=" and
// anything outside the alphabet ignored: enough to tell a short word or a prefix, however
// long the scalar. Generous on purpose (a reader that fails on it reads no Secret either).
std::string binaryPrefix(std::string_view s) {
    constexpr std::size_t kChars = 16;  // 12 bytes: more than any word compared
    std::string out;
    std::uint32_t bits = 0;
    int nbits = 0;
    std::size_t chars = 0;
    for (char c : s) {
        const std::uint8_t v = text::base64Value(c);
        if (v >= text::kBase64Pad) continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            out.push_back(static_cast<char>((bits >> nbits) & 0xFF));
        }
        if (++chars == kChars) break;
    }
    return out;
}

}  // namespace

EntryScan scanForEntry(std::string_view text, const EntryRule& rule) {
    Scanner scanner(text, rule.maxFlowDepth);
    std::unordered_map<std::string, Role> anchors;  // what the node each anchor names reads as
    std::optional<std::string> anchor;              // an anchor waiting for its node
    bool tagged = false;                            // a tag waiting for its node
    Role previous = kNeither;                       // the last node, when only tags and anchors followed it
    bool afterKey = false;                          // a value indicator followed a key
    std::size_t keyLine = 0;                        // where that key began
    std::size_t lastLine = 0;
    // Where the scan stops: from the start of the last token's line, or of a key that still
    // waits for its value, since the value may lie behind.
    const auto stop = [&](std::size_t line) {
        const bool utf16 = text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF");
        if ((previous & kKey) != 0 || afterKey) line = std::min(line, keyLine);
        return EntryScan{false, utf16 ? 0 : lineStart(text, line)};
    };
    while (true) {
        Token token(scanner);
        if (!token.ok()) return stop(lastLine);
        const yaml_token_t& t = token.get();
        lastLine = t.start_mark.line;
        std::optional<Role> node;
        switch (t.type) {
            case YAML_STREAM_END_TOKEN: return {false, text.size()};
            case YAML_TAG_TOKEN: tagged = true; continue;
            case YAML_ANCHOR_TOKEN: {
                const auto& a = t.data.anchor;
                anchor.emplace(view(a.value, std::char_traits<char>::length(reinterpret_cast<const char*>(a.value))));
                continue;
            }
            case YAML_SCALAR_TOKEN: {
                const std::string_view value = view(t.data.scalar.value, t.data.scalar.length);
                node = roleOf(rule, value);
                // A reader decodes a !!binary scalar; any tag may name it (%TAG, verbatim tags).
                if (tagged) node = *node | roleOf(rule, binaryPrefix(value));
                break;
            }
            case YAML_ALIAS_TOKEN: {
                const auto& a = t.data.alias;
                const auto it = anchors.find(
                    std::string(view(a.value, std::char_traits<char>::length(reinterpret_cast<const char*>(a.value)))));
                node = it == anchors.end() ? kNeither : it->second;
                break;
            }
            case YAML_VALUE_TOKEN:
                afterKey = (previous & kKey) != 0;
                previous = kNeither;
                anchor.reset();
                tagged = false;
                continue;
            default: break;
        }
        if (node) {
            if (afterKey && (*node & kValue) != 0) return {true, text.size()};
            if (anchor) anchors.insert_or_assign(std::move(*anchor), *node);
            if ((*node & kKey) != 0) keyLine = lastLine;
        } else if (anchor) {
            // An anchored collection names no scalar: its entries were looked at where they stand.
            anchors.insert_or_assign(std::move(*anchor), kNeither);
        }
        anchor.reset();
        tagged = false;
        previous = node.value_or(kNeither);
        afterKey = false;
    }
}

}  // namespace yaml
