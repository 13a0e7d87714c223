// SPDX-License-Identifier: Apache-2.0
#include "age/header.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace age {

namespace {

constexpr std::string_view kIntro = "age-encryption.org/v1\n";
constexpr std::string_view kFooterPrefix = "---";
constexpr std::string_view kStanzaPrefix = "->";
constexpr std::size_t kBytesPerLine = 48;

constexpr std::string_view kBetaNote =
    ": stanza ended without a short line\nnote: this might be a file encrypted with an old beta version of "
    "age or rage; use age v1.0.0-beta6 or rage to decrypt it";

Error parseError(std::string message) { return Error(std::move(message)).wrap("parsing age header"); }

// Messages quote header lines, which hold no plaintext, but none may grow with the input:
// a line past this many bytes is quoted up to here, with a note of the cut and its length.
constexpr std::size_t kMaxQuotedLine = 256;

std::string quoteLine(std::string_view line) {
    if (line.size() <= kMaxQuotedLine) return text::quote(line);
    return text::quote(line.substr(0, kMaxQuotedLine)) + " (cut at " + std::to_string(kMaxQuotedLine) + " of " +
           std::to_string(line.size()) + " bytes)";
}

// The first line of anything that is no age v1 file: quoted only when it names another
// format (the armored form, another age version), is short and is printable ASCII, with an
// LF or CR LF at its end. Any other first line may be the plaintext itself (a value that was
// only base64-encoded): the message gives its length alone.
constexpr std::size_t kMaxQuotedIntro = 64;

std::string describeIntro(std::string_view line) {
    std::string_view body = line.substr(0, line.size() - 1);  // less its LF
    if (body.ends_with('\r')) body.remove_suffix(1);
    const bool printable = std::all_of(body.begin(), body.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
    const bool knownFormat = line.starts_with("-----BEGIN ") || line.starts_with("age-encryption.org/");
    if (line.size() <= kMaxQuotedIntro && printable && knownFormat) return text::quote(line);
    return "not an age header (" + std::to_string(line.size()) + " bytes)";
}

// Line reading over the file, with the read errors of a buffered reader at the end of input.
class LineReader {
public:
    explicit LineReader(std::string_view s) : s_(s) {}

    std::size_t offset() const { return pos_; }
    std::string_view rest() const { return s_.substr(pos_); }

    // The next line with its LF, or nothing when no LF is left.
    bool readLine(std::string_view& line) {
        const std::size_t nl = s_.find('\n', pos_);
        if (nl == std::string_view::npos) return false;
        line = s_.substr(pos_, nl + 1 - pos_);
        pos_ = nl + 1;
        return true;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

std::string_view withoutLf(std::string_view line) {
    return line.empty() || line.back() != '\n' ? line : line.substr(0, line.size() - 1);
}

// Fields of a line less its LF, split at every single blank.
std::vector<std::string_view> splitArgs(std::string_view line) {
    const std::string_view l = withoutLf(line);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t sp = l.find(' ', start);
        if (sp == std::string_view::npos) {
            parts.push_back(l.substr(start));
            return parts;
        }
        parts.push_back(l.substr(start, sp - start));
        start = sp + 1;
    }
}

bool isValidField(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c < 33 || c > 126) return false;
    }
    return true;
}

Result<Stanza> readStanza(LineReader& r) {
    std::string_view line;
    if (!r.readLine(line)) return Error("failed to read line: EOF");
    if (!line.starts_with(kStanzaPrefix)) return Error("malformed stanza opening line: " + quoteLine(line));

    std::vector<std::string_view> fields = splitArgs(line);
    bool ok = fields[0] == kStanzaPrefix && fields.size() >= 2;
    for (std::size_t i = 1; ok && i < fields.size(); ++i) ok = isValidField(fields[i]);
    if (!ok) return Error("malformed stanza: " + quoteLine(line));

    Stanza s;
    s.type = fields[1];
    s.args.assign(fields.begin() + 2, fields.end());
    while (true) {
        std::string_view bodyLine;
        if (!r.readLine(bodyLine)) return Error("failed to read line: EOF");
        auto b = decodeHeaderBase64(withoutLf(bodyLine));
        if (!b) {
            if (bodyLine.starts_with(kFooterPrefix) || bodyLine.starts_with(kStanzaPrefix)) {
                std::string m = "malformed body line " + quoteLine(bodyLine);
                m.append(kBetaNote);
                return Error(std::move(m));
            }
            return parseError("malformed body line " + quoteLine(bodyLine) + ": " + b.error().message());
        }
        if (b->size() > kBytesPerLine) return parseError("malformed body line " + quoteLine(bodyLine) + ": too long");
        s.body += *b;
        if (b->size() < kBytesPerLine) return s;
    }
}

}  // namespace

Result<std::string> decodeHeaderBase64(std::string_view field) {
    if (field.find_first_of("\r\n") != std::string_view::npos) return Error("unexpected newline character");
    return text::base64Decode(field, text::Base64Variant::RawStrict);
}

Result<Header> parseHeader(std::string_view file) {
    LineReader r(file);
    std::string_view intro;
    if (!r.readLine(intro)) return parseError("file is empty");
    if (intro != kIntro) return parseError("unexpected intro: " + describeIntro(intro));

    Header h;
    while (true) {
        const std::string_view rest = r.rest();
        if (rest.size() < kFooterPrefix.size()) return parseError("failed to read header: EOF");

        if (rest.starts_with(kFooterPrefix)) {
            const std::size_t footerStart = r.offset();
            std::string_view line;
            if (!r.readLine(line)) return Error("failed to read header: EOF");
            const std::vector<std::string_view> fields = splitArgs(line);
            if (fields[0] != kFooterPrefix || fields.size() != 2) {
                return parseError("malformed closing line: " + quoteLine(line));
            }
            auto mac = decodeHeaderBase64(fields[1]);
            if (!mac || mac->size() != h.mac.size()) {
                return parseError("malformed closing line " + quoteLine(line) + ": " +
                                  (mac ? std::string("<nil>") : mac.error().message()));
            }
            for (std::size_t i = 0; i < h.mac.size(); ++i) h.mac[i] = static_cast<std::uint8_t>((*mac)[i]);
            h.macInputEnd = footerStart + kFooterPrefix.size();
            h.end = r.offset();
            return h;
        }

        auto s = readStanza(r);
        if (!s) return s.error().wrap("failed to parse header");
        h.stanzas.push_back(std::move(*s));
    }
}

}  // namespace age
