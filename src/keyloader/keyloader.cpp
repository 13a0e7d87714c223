#include "keyloader/keyloader.hpp"

#include <sodium.h>

#include "platform/platform.hpp"
#include "text/text.hpp"

namespace keyloader {

namespace {

constexpr std::string_view kMissingKey =
    "no AGE private key found\n"
    "  Provide the key using one of:\n"
    "    --key-file <path>          path to an AGE private key file\n"
    "    VINTHARROW_AGE_KEY_FILE    env var pointing to a key file\n"
    "    VINTHARROW_AGE_KEY         env var containing the raw key\n"
    "    system keychain            stored by 'vintharrow configure'";

// The trimmed copy is the key text; the untrimmed original is wiped.
std::string trimmedAndWiped(std::string& raw) {
    std::string key(text::trim(raw));
    sodium_memzero(raw.data(), raw.size());
    return key;
}

}  // namespace

Result<std::string> readKeyFile(const std::string& path) {
    Result<std::string> content = platform::readFile(path);
    if (!content) return content.error().wrap("reading key file " + text::quote(path));
    return trimmedAndWiped(*content);
}

Result<std::string> Load(std::string_view keyFilePath, const EnvLookup& lookupEnv,
                         const KeychainLookup& lookupKeychain) {
    if (!keyFilePath.empty()) return readKeyFile(std::string(keyFilePath));

    std::string keyFileEnv = lookupEnv("VINTHARROW_AGE_KEY_FILE");
    if (!keyFileEnv.empty()) return readKeyFile(keyFileEnv);

    std::string keyEnv = lookupEnv("VINTHARROW_AGE_KEY");
    if (!keyEnv.empty()) return trimmedAndWiped(keyEnv);

    if (lookupKeychain) {
        std::string stored = lookupKeychain();
        if (!stored.empty()) return trimmedAndWiped(stored);
    }

    return Error(std::string(kMissingKey));
}

}  // namespace keyloader
