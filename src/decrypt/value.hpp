// SPDX-License-Identifier: Apache-2.0
// One marked value: where its ciphertext comes from, how its plaintext is put back (the walk
// mode), and what names it in a failure.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "age/age.hpp"
#include "error.hpp"
#include "text/text.hpp"
#include "yaml/yaml.hpp"

namespace decrypt {

// How a decrypted string is put back: the plaintext itself, or its standard base64.
enum class WalkMode { Plain, Base64 };

// Where a marked value stands: which context its failure gets beyond the entry's own.
enum class Field : unsigned char { None, SecretData, SecretStringData };

// The characters of a marked run: the standard base64 alphabet and "=".
inline bool isBase64Char(unsigned char c) { return text::isBase64Char(static_cast<char>(c)); }

// The end of the run of base64 characters and "=" that begins at s[from]: the first position
// from `from` whose byte is not one of them, or s.size().
std::size_t base64RunEnd(std::string_view s, std::size_t from);

// How a marked string holds its values.
enum class Shape : unsigned char {
    Whole,    // it begins with the marker: it is one value, whatever follows
    Inner,    // plain mode: values inside a longer text (holdsInnerValue)
    Wrapped,  // base64 mode: base64 that a chart wrapped around a text holding the marker
};

// A marked string met on a walk, in walk order, with what names it in a failure.
struct Marked {
    yaml::Node* node;
    const std::string* key;  // the mapping entry's key; null for a sequence element
    std::size_t index;       // the sequence element's position
    WalkMode mode;
    Field field;
    Shape shape = Shape::Whole;
};

// How every encrypted value goes on behind the marker: the base64 of the age header's first
// line ("age-encryption.org/v1"). Inside a longer text only a marker followed by it starts a
// value, so that text which merely names the marker stays as written.
inline constexpr std::string_view kAgeHeader = "YWdlLWVuY3J5cHRpb24ub3JnL3Yx";

// The whole base64 groups of the marker in a base64 text, by where the marker stands in the
// encoded text (its offset modulo 3): what the stream and document checks look for besides
// the marker itself.
inline constexpr std::array<std::string_view, 3> kWrappedMarkers = {"QUdFLUVOQz", "RS1FTkM6", "R0UtRU5D"};
// The form of a wrapped text that begins with the marker, as most charts' b64enc writes one.
inline constexpr std::string_view kWrappedMarker = kWrappedMarkers[0];

// Whether s holds the marker anywhere, a value or not: a text that decrypted may read as any
// word.
inline bool holdsMarker(std::string_view s) { return s.find(age::kMarker) != std::string_view::npos; }

// Whether s holds a value that is not at its start: the marker followed by kAgeHeader.
bool holdsInnerValue(std::string_view s);

// Whether s may be base64 that a chart wrapped around a text holding the marker: padded
// standard base64 once line feeds and carriage returns are skipped (as Kubernetes' decoder
// skips them), in which one of kWrappedMarkers stands.
bool mayBeWrapped(std::string_view s);

// The room a plaintext needs to be put back in the walk mode.
inline age::Room roomFor(WalkMode mode) { return mode == WalkMode::Base64 ? age::Room::Base64 : age::Room::Plaintext; }

// A decrypted value as the walk mode puts it back: the plaintext itself, or its standard
// base64 (the plaintext is then wiped, or written over).
Result<std::string> inWalkMode(Result<std::string> plaintext, WalkMode mode);

// Where the ciphertext of a marked string comes from, and its plaintext: the string itself,
// or what it stands for. Called from several threads at once, each for a value of its own.
class Ciphertexts {
public:
    explicit Ciphertexts(const age::Identities& identities) : identities_(identities) {}

    // The plaintext of the marked string `value`, which is one value, with the room given;
    // the value may be given up on the way. By default the string is its own ciphertext.
    virtual Result<std::string> plaintextOf(std::string& value, age::Room room);

    // For the values that are no string of the tree: those inside a longer text, and the
    // one that a wrapped text holds.
    const age::Identities& identities() const { return identities_; }

protected:
    ~Ciphertexts() = default;

private:
    const age::Identities& identities_;
};

// The ciphertext of each value is the tree's own string, given up as soon as it is decoded.
class TreeCiphertexts final : public Ciphertexts {
public:
    using Ciphertexts::Ciphertexts;
};

// Replaces the values of the marked string by their plaintexts in the walk mode, or gives the
// failure with its contexts ("field %q" or "index %d", then "Secret.data" or
// "Secret.stringData"). A whole value is the string's plaintext; values inside a longer text
// are replaced each in its place; a wrapped text becomes the standard base64 of the text it
// decodes to with its values replaced, or of the one value's plaintext where it decodes to
// one (the marker, then base64 characters and line breaks alone), and stays as it is where
// it decodes to no value.
Result<void> decryptMarked(Marked& marked, Ciphertexts& ciphertexts);

}  // namespace decrypt
