// The steps of manifest processing, visible to tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "age/age.hpp"
#include "decrypt/decrypt.hpp"
#include "error.hpp"
#include "yaml/yaml.hpp"

namespace decrypt {

// How a decrypted string is put back: the plaintext itself, or its standard base64.
enum class WalkMode { Plain, Base64 };

// Documents of the stream in order: the trimmed text between separator lines
// (lines whose trimmed content is "---"); empty documents are dropped. Views into stream.
std::vector<std::string_view> splitDocs(std::string_view stream);

// One document's output text.
Result<std::string> processDoc(std::string_view doc, const age::Identity& identity);

// Decrypts, in place, every string that begins with the marker, at any depth.
Result<void> walkAndDecrypt(yaml::Mapping& mapping, const age::Identity& identity, WalkMode mode);
Result<void> walkSlice(yaml::Sequence& sequence, const age::Identity& identity, WalkMode mode);

// Replaces each marker and the run of base64 characters behind it by the plaintext.
Result<std::string> replaceInText(std::string_view doc, const age::Identity& identity);

bool isBase64Char(unsigned char c);

// Decrypts a Secret's data (as base64) and stringData (as text); nothing else.
Result<void> processSecretDoc(yaml::Mapping& mapping, const age::Identity& identity);

}  // namespace decrypt
