// SPDX-License-Identifier: Apache-2.0
#include "keyloader/keyloader.hpp"

#include "platform/platform.hpp"
#include "secret/secret.hpp"
#include "text/text.hpp"

namespace keyloader {

namespace {

// Picks one key source and returns its text trimmed. Load returns at the first source that is
// present, so a key file that cannot be read ends the search instead of falling through to the
// next source. File and keychain content arrives as secret::Bytes, while the environment key
// arrives as a plain string and so goes through trimmedAndWiped.
constexpr std::string_view kMissingKey =
    "no AGE private key found\n"
    "  Provide the key using one of:\n"
    "    --key-file <path>          path to an AGE private key file\n"
    "    VINTHARROW_AGE_KEY_FILE    env var pointing to a key file\n"
    "    VINTHARROW_AGE_KEY         env var containing the raw key\n"
    "    system keychain            stored by 'vintharrow configure'";

constexpr std::string_view kKeyFileVariable = "VINTHARROW_AGE_KEY_FILE";
constexpr std::string_view kKeyVariable = "VINTHARROW_AGE_KEY";

// The trimmed copy is the key text; the untrimmed original is wiped.
secret::Bytes trimmedAndWiped(std::string& raw) {
    // Declared ahead of the copy, so its destructor runs only after the return value is built, and
    // also runs if copying throws.
    const secret::WipeOnExit wipeRaw(raw);
    return secret::Bytes::copyOf(text::trim(raw));
}

}  // namespace

Result<secret::Bytes> readKeyFile(const std::string& path) {
    // A key given where its file's name belongs (--key-file="$(cat key.txt)", comment lines and
    // all): neither this message nor the system's, which names the path, may show it.
    if (text::findSecretKey(path) != std::string_view::npos) {
        return Error("reading key file: the path looks like a private key, not a file name");
    }
    Result<secret::Bytes> content = platform::readFile(path);
    if (!content) return content.error().wrap("reading key file " + text::quote(path));
    return secret::Bytes::copyOf(text::trim(content->view()));
}

Result<secret::Bytes> Load(std::string_view keyFilePath, const EnvLookup& lookupEnv,
                           const KeychainLookup& lookupKeychain) {
    // A path may be a key given in its place: its copies here are wiped too.
    if (!keyFilePath.empty()) {
        std::string path(keyFilePath);
        const secret::WipeOnExit wipePath(path);
        return readKeyFile(path);
    }

    std::string keyFileEnv = lookupEnv(kKeyFileVariable);
    const secret::WipeOnExit wipeKeyFileEnv(keyFileEnv);
    if (!keyFileEnv.empty()) return readKeyFile(keyFileEnv);

    std::string keyEnv = lookupEnv(kKeyVariable);
    if (!keyEnv.empty()) return trimmedAndWiped(keyEnv);

    if (lookupKeychain) {
        Result<secret::Bytes> stored = lookupKeychain();
        if (!stored) return stored.error().wrap("reading system keychain");
        if (!stored->empty()) return secret::Bytes::copyOf(text::trim(stored->view()));
    }

    return Error(std::string(kMissingKey));
}

bool readsAlikeBeforeInput(std::string_view keyFilePath, const EnvLookup& lookupEnv) {
    // Load's sources in its order; the copies wiped, since a path may be a key given in its place.
    if (!keyFilePath.empty()) {
        std::string path(keyFilePath);
        const secret::WipeOnExit wipePath(path);
        return platform::isRegularFile(path);
    }
    std::string keyFileEnv = lookupEnv(kKeyFileVariable);
    const secret::WipeOnExit wipeKeyFileEnv(keyFileEnv);
    if (!keyFileEnv.empty()) return platform::isRegularFile(keyFileEnv);
    std::string keyEnv = lookupEnv(kKeyVariable);
    const secret::WipeOnExit wipeKeyEnv(keyEnv);
    return !keyEnv.empty();
}

}  // namespace keyloader
