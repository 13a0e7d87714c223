// SPDX-License-Identifier: Apache-2.0
// The key sources: the --key-file path, then VINTHARROW_AGE_KEY_FILE, then VINTHARROW_AGE_KEY,
// then the system keychain.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "environment.hpp"
#include "error.hpp"
#include "secret/secret.hpp"

namespace keyloader {

// The key stored in the system keychain: empty when there is none, an error when what is
// stored cannot be taken as a key.
using KeychainLookup = std::function<Result<secret::Bytes>()>;

// The key text (wiped when dropped) from the first source present (a non-empty path or value);
// once chosen, a source is final, even when it fails or holds only white space. The keychain is
// asked only when no earlier source is present; without a keychain lookup there is no keychain.
Result<secret::Bytes> Load(std::string_view keyFilePath, const EnvLookup& lookupEnv,
                           const KeychainLookup& lookupKeychain = {});

// Whether Load would give now what it gives once standard input has ended, so that the key
// may be read before the stream: the source it takes is VINTHARROW_AGE_KEY, or a key file that
// is a regular file (a pipe, or a device such as /dev/stdin, may read otherwise or wait for
// what follows the stream). Not the keychain, which is asked only after the read.
bool readsAlikeBeforeInput(std::string_view keyFilePath, const EnvLookup& lookupEnv);

// The file's content, trimmed. Failure: "reading key file <quoted path>: <reason>"; a path
// that holds an age secret key anywhere (text::findSecretKey) is not read and never shown:
// "reading key file: the path looks like a private key, not a file name".
Result<secret::Bytes> readKeyFile(const std::string& path);

}  // namespace keyloader
