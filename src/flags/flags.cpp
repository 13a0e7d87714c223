// SPDX-License-Identifier: Apache-2.0
#include "flags/flags.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace flags {

namespace {

// Names match exactly and byte for byte; were a name defined twice, the first would win. The
// pointer leads into the caller's array, so it is good only as long as that array is.
const Flag* find(std::span<const Flag> defined, std::string_view name) {
    for (const Flag& f : defined) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// The words strconv.ParseBool accepts.
bool parseBool(std::string_view s, bool& out) {
    static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::find(std::begin(yes), std::end(yes), s) != std::end(yes)) {
        out = true;
        return true;
    }
    if (std::find(std::begin(no), std::end(no), s) != std::end(no)) {
        out = false;
        return true;
    }
    // No word matched, as with "yes" or "tRUE": out keeps the value the caller gave it.
    return false;
}

// What a message may show of a text from the command line: a key given there by mistake
// (--key-file "$(cat key.txt)" as one argument) is cut off where it begins, with all after it.
constexpr std::string_view kKeyNotShown = "[private key not shown]";

bool holdsKey(std::string_view s) { return text::findSecretKey(s) != std::string_view::npos; }

// Keeps what stands before the key: if one begins at offset 4, the first 4 characters stay and the
// notice replaces all the rest.
std::string shown(std::string_view s) {
    const std::size_t key = text::findSecretKey(s);
    if (key == std::string_view::npos) return std::string(s);
    return std::string(s.substr(0, key)).append(kKeyNotShown);
}

Parse reject(std::string message) {
    Parse p;
    p.outcome = Outcome::Rejected;
    p.message = std::move(message);
    return p;
}

}  // namespace

std::string Options::text(std::string_view name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
}

// Compares with the exact word parse stores for a Bool flag, whichever spelling was given:
// "-version=T" is stored as "true".
bool Options::boolean(std::string_view name) const {
    auto it = values_.find(name);
    return it != values_.end() && it->second == "true";
}

// A flag given twice keeps its last value.
void Options::set(std::string_view name, std::string value) {
    auto it = values_.find(name);
    if (it == values_.end()) {
        values_.emplace(std::string(name), std::move(value));
    } else {
        it->second = std::move(value);
    }
}

// Throughout, i is the index of the first argument not yet consumed, so whatever ends the loop,
// the arguments from i on become rest.
Parse parse(std::span<const Flag> defined, std::span<const std::string> args) {
    Parse result;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        // An empty argument, a lone "-" or a plain word ends the flags without being consumed, so
        // it becomes the first of rest.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the flags and is consumed
                ++i;
                break;
            }
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return reject("bad flag syntax: " + shown(arg));
        ++i;

        bool hasValue = false;
        std::string_view value;
        // Only the first '=' splits: "--key-file=a=b" gives the value "a=b". "--key-file=" gives
        // an empty value but still sets hasValue, so the next argument is not taken for it.
        if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
            hasValue = true;
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }

        const Flag* flag = find(defined, name);
        if (flag == nullptr) {
            // Reached only when the caller defines no flag of that name. Help returns at once, so
            // later arguments go unchecked.
            if (name == "h" || name == "help") {
                Parse help;
                help.outcome = Outcome::Help;
                return help;
            }
            return reject("flag provided but not defined: -" + shown(name));
        }

        if (flag->kind == Kind::Bool) {
            // A bare switch means true and never takes the next argument: in "--version false" the
            // word "false" ends the flags and lands in rest.
            bool b = true;
            if (hasValue && !parseBool(value, b)) {
                const std::string given = holdsKey(value) ? std::string(kKeyNotShown) : text::quote(value);
                return reject("invalid boolean value " + given + " for -" + std::string(name) + ": parse error");
            }
            result.options.set(name, b ? "true" : "false");
            continue;
        }

        if (!hasValue) {
            if (i == args.size()) return reject("flag needs an argument: -" + std::string(name));
            // The next argument is taken whatever it looks like, so "--key-file --version" sets
            // the path to "--version".
            value = args[i++];
        }
        result.options.set(name, std::string(value));
    }
    result.options.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return result;
}

std::string listing(std::span<const Flag> defined) {
    std::vector<const Flag*> sorted;
    sorted.reserve(defined.size());
    for (const Flag& f : defined) sorted.push_back(&f);
    // Sorting pointers leaves the caller's array in its own order.
    std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

    std::string out;
    for (const Flag* f : sorted) {
        out.append("  -").append(f->name);
        if (f->kind == Kind::Text) out.append(" string");
        out.append("\n    \t").append(f->usage).append("\n");
    }
    return out;
}

std::string usage(std::string_view program, std::span<const Flag> defined) {
    std::string out = "Usage of ";
    out.append(shown(program)).append(":\n");
    out.append(listing(defined));
    return out;
}

}  // namespace flags
