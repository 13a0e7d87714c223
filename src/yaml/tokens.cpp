// SPDX-License-Identifier: Apache-2.0
// A look at a text through libyaml's scanner alone: tokens, no events and no tree, so that
// a text the reader refuses (a repeated key, a second document, a broken rule) is still seen
// for what it says.
#include <yaml.h>

#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "yaml/yaml.hpp"

namespace yaml {
namespace {

class Scanner {
public:
    explicit Scanner(std::string_view text) {
        if (yaml_parser_initialize(&p_) == 0) throw std::bad_alloc();
        static const unsigned char empty[1] = {0};
        const auto* data = text.empty() ? empty : reinterpret_cast<const unsigned char*>(text.data());
        yaml_parser_set_input_string(&p_, data, text.size());
    }
    ~Scanner() { yaml_parser_delete(&p_); }
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // The next token; false at an error (the token is then empty).
    bool next(yaml_token_t& token) {
        if (yaml_parser_scan(&p_, &token)) return true;
        if (p_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
        return false;
    }

private:
    yaml_parser_t p_;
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
    for (std::size_t n = 0; n < line && pos < text.size(); ++pos) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c == '\n' || c == '\r') {
            ++n;
        } else if (c == 0xC2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x85) {
            ++n;
            ++pos;
        } else if (c == 0xE2 && pos + 2 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[pos + 2]) | 1) == 0xA9) {
            n++;
            pos += 2;
        }
    }
    return pos;
}

}  // namespace

EntryScan scanForEntry(std::string_view text, std::string_view key, bool (*isValue)(std::string_view)) {
    // What a scalar (or an alias of one) matters as: the key, the value, or neither.
    enum class Is : unsigned char { Other, Key, Value };
    const auto classify = [&](std::string_view s) { return s == key ? Is::Key : isValue(s) ? Is::Value : Is::Other; };

    Scanner scanner(text);
    std::vector<std::pair<std::string, Is>> anchors;  // the last scalar each anchor named
    std::optional<std::string> anchor;                // an anchor waiting for its node
    Is previous = Is::Other;                          // the last node, when only tags and anchors followed it
    bool afterKey = false;                            // a value indicator followed the key
    std::size_t lastLine = 0;
    while (true) {
        Token token(scanner);
        if (!token.ok()) {
            const bool utf16 = text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF");
            return {false, utf16 ? 0 : lineStart(text, lastLine)};
        }
        const yaml_token_t& t = token.get();
        lastLine = t.start_mark.line;
        std::optional<Is> node;
        switch (t.type) {
            case YAML_STREAM_END_TOKEN: return {false, text.size()};
            case YAML_TAG_TOKEN: continue;
            case YAML_ANCHOR_TOKEN: {
                const auto& a = t.data.anchor;
                anchor.emplace(view(a.value, std::char_traits<char>::length(reinterpret_cast<const char*>(a.value))));
                continue;
            }
            case YAML_SCALAR_TOKEN: node = classify(view(t.data.scalar.value, t.data.scalar.length)); break;
            case YAML_ALIAS_TOKEN: {
                const auto& a = t.data.alias;
                const std::string_view name =
                    view(a.value, std::char_traits<char>::length(reinterpret_cast<const char*>(a.value)));
                node = Is::Other;
                for (auto it = anchors.rbegin(); it != anchors.rend(); ++it) {
                    if (it->first == name) {
                        node = it->second;
                        break;
                    }
                }
                break;
            }
            case YAML_VALUE_TOKEN:
                afterKey = previous == Is::Key;
                previous = Is::Other;
                anchor.reset();
                continue;
            default: break;
        }
        if (node) {
            if (afterKey && *node == Is::Value) return {true, text.size()};
            if (anchor) anchors.emplace_back(std::move(*anchor), *node);
        } else if (anchor) {
            // An anchored collection names no scalar.
            anchors.emplace_back(std::move(*anchor), Is::Other);
        }
        anchor.reset();
        previous = node.value_or(Is::Other);
        afterKey = false;
    }
}

}  // namespace yaml
