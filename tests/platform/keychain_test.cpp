// SPDX-License-Identifier: Apache-2.0
// The keychain lookup of each system, apart from the key sources' order (tests/keyloader) and
// the real Secret Service (tests/keychain).
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.hpp"

#if defined(__linux__)

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;

// Sets or unsets a variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

bool libsecretLoaded() {
    void* library = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (library != nullptr) ::dlclose(library);
    return library != nullptr;
}

// Without a session bus named there is nothing to ask: libsecret is not even opened, and no bus
// is started for the lookup.
TEST(Keychain, NoSessionBusMeansNoEntryAndNoLibsecret) {
    std::string tmpl = (fs::temp_directory_path() / "keychain-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::string runtime = tmpl;
    const std::string notASocket = runtime + "/plain";
    fs::create_directory(notASocket);
    std::ofstream(notASocket + "/bus") << "not a socket";

    struct Case {
        const char* name;
        std::optional<std::string> address;
        std::optional<std::string> runtimeDir;
    };
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt},
        {"empty address", "", std::nullopt},
        {"runtime folder without a bus", std::nullopt, runtime},
        {"runtime folder whose bus is no socket", "", notASocket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
        const ScopedEnv runtimeDir("XDG_RUNTIME_DIR", c.runtimeDir);
        EXPECT_EQ(platform::keychainKey(), "");
        EXPECT_FALSE(libsecretLoaded());
    }
    std::error_code ec;
    fs::remove_all(runtime, ec);
}

}  // namespace

#elif defined(_WIN32)

#include <windows.h>
#include <wincred.h>

#include <vector>

namespace {

constexpr wchar_t kTarget[] = L"vintharrow:age-private-key";

bool writeCredential(const std::string& blob) {
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t*>(kTarget);
    credential.UserName = const_cast<wchar_t*>(L"age-private-key");
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()));
    return ::CredWriteW(&credential, 0) != FALSE;
}

std::string utf16le(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xff));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

class Keychain : public ::testing::Test {
protected:
    void SetUp() override {
        PCREDENTIALW existing = nullptr;
        if (::CredReadW(kTarget, CRED_TYPE_GENERIC, 0, &existing)) {
            ::CredFree(existing);
            GTEST_SKIP() << "a credential vintharrow:age-private-key exists here; it is left alone";
        }
    }
    void TearDown() override { ::CredDeleteW(kTarget, CRED_TYPE_GENERIC, 0); }
};

TEST_F(Keychain, BlobAsUtf8OrUtf16) {
    const std::string key = "AGE-SECRET-KEY-1QYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQS";
    struct Case {
        const char* name;
        std::string blob;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"UTF-8", key + "\r\n", key + "\r\n"},
        {"UTF-8 with a terminator", key + std::string(1, '\0'), key},
        {"UTF-8 with a byte-order mark", "\xef\xbb\xbf" + key, key},
        {"UTF-16LE, as cmdkey stores it", utf16le(u"AGE-SECRET-KEY-1QYQS\n"), "AGE-SECRET-KEY-1QYQS\n"},
        {"UTF-16LE with a byte-order mark and a terminator", utf16le(u"\uFEFFAGE-SECRET-KEY-1QYQS" + std::u16string(1, 0)),
         "AGE-SECRET-KEY-1QYQS"},
        {"UTF-16LE beyond ASCII", utf16le(u"\u00a0\u043a\u043b\u044e\u0447"), "\xc2\xa0\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeCredential(c.blob)) << "CredWriteW failed: " << ::GetLastError();
        EXPECT_EQ(platform::keychainKey(), c.want);
    }
}

TEST_F(Keychain, NoCredentialMeansNoEntry) {
    EXPECT_EQ(platform::keychainKey(), "");
    ASSERT_TRUE(writeCredential(""));
    EXPECT_EQ(platform::keychainKey(), "");
}

}  // namespace

#endif
