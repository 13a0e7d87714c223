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
inline bool isBase64Char(unsigned char c) {
    static constexpr auto kTable = [] {
        std::array<bool, 256> t{};
        for (char a : text::kBase64Alphabet) t[static_cast<unsigned char>(a)] = true;
        t['='] = true;
        return t;
    }();
    return kTable[c];
}

// The end of the run of base64 characters and "=" that begins at s[from]: the first position
// from `from` whose byte is not one of them, or s.size().
std::size_t base64RunEnd(std::string_view s, std::size_t from);

// A marked string met on a walk, in walk order, with what names it in a failure.
struct Marked {
    yaml::Node* node;
    const std::string* key;  // the mapping entry's key; null for a sequence element
    std::size_t index;       // the sequence element's position
    WalkMode mode;
    Field field;
    bool wrapped = false;  // the standard base64 of a marked string, under a Secret's data
};

// How every standard base64 text of a string that begins with the marker begins: what the
// stream and document checks look for besides the marker itself.
inline constexpr std::string_view kWrappedMarker = "QUdFLUVOQz";

// Whether s is a marked string wrapped in base64 (as a chart's b64enc writes it): padded
// standard base64 without line breaks whose decoding begins with the marker.
bool isWrappedMarked(std::string_view s);

// The room a plaintext needs to be put back in the walk mode.
inline age::Room roomFor(WalkMode mode) { return mode == WalkMode::Base64 ? age::Room::Base64 : age::Room::Plaintext; }

// A decrypted value as the walk mode puts it back: the plaintext itself, or its standard
// base64 (the plaintext is then wiped, or written over).
Result<std::string> inWalkMode(Result<std::string> plaintext, WalkMode mode);

// Where the ciphertext of a marked string comes from, and its plaintext: the string itself,
// or what it stands for. Called from several threads at once, each for a value of its own.
class Ciphertexts {
public:
    // The plaintext of the marked string `value` (wrapped: its standard base64), with the
    // room given; the value may be given up on the way.
    virtual Result<std::string> plaintextOf(std::string& value, bool wrapped, age::Room room) = 0;

protected:
    ~Ciphertexts() = default;
};

// The ciphertext of each value is the tree's own string, given up as soon as it is decoded.
class TreeCiphertexts final : public Ciphertexts {
public:
    explicit TreeCiphertexts(const age::Identities& identities) : identities_(identities) {}
    Result<std::string> plaintextOf(std::string& value, bool wrapped, age::Room room) override;

private:
    const age::Identities& identities_;
};

// Replaces the marked string by its plaintext in the walk mode, or gives the failure with its
// contexts ("field %q" or "index %d", then "Secret.data" or "Secret.stringData").
Result<void> decryptMarked(Marked& marked, Ciphertexts& ciphertexts);

}  // namespace decrypt
