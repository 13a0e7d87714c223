// SPDX-License-Identifier: Apache-2.0
// The public age test vectors (C2SP CCTV), run where the peer test data is present.
#include <gtest/gtest.h>
#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "age/age.hpp"
#include "support/age_writer.hpp"
#include "support/files.hpp"
#include "text/text.hpp"

namespace {

// Runs the vector files that hold one X25519 identity through the decrypter and compares the
// outcome with what each file declares. parseVector splits a file into its header fields and the
// encrypted body, inflateZlib unpacks the body where the header says so, and wrapValue turns it
// into a value for age::decryptValue. A success is checked by the SHA-256 of the plaintext, a
// failure by the class of its message in failureMatches. Vectors of other kinds are skipped, and
// the count of those run must not stay at zero.
struct Vector {
    std::string name;
    std::string expect;
    std::string payloadHash;
    std::vector<std::string> identities;
    bool armored = false;
    bool compressed = false;
    bool unknownKey = false;
    std::string body;
};

// The header is a run of "key: value" lines up to the first blank line; what follows is the body,
// taken byte for byte. Anything not understood sets unknownKey, which makes the test skip the
// vector instead of judging it by half its header.
Vector parseVector(const std::string& name, const std::string& data) {
    Vector v;
    v.name = name;
    const std::size_t end = data.find("\n\n");
    if (end == std::string::npos) {
        v.unknownKey = true;
        return v;
    }
    v.body = data.substr(end + 2);
    std::size_t pos = 0;
    // end is the line break that closes the last header line, so find cannot miss within the loop.
    // For "a: b\n\nX" end is 4: the line found ends there, pos becomes 5, the loop stops, and the
    // body starts at 6.
    while (pos <= end) {
        const std::size_t nl = data.find('\n', pos);
        const std::string line = data.substr(pos, nl - pos);
        pos = nl + 1;
        const std::size_t colon = line.find(": ");
        // Without ": " colon is npos, so the whole line becomes the key and the value stays empty.
        const std::string key = line.substr(0, colon);
        const std::string value = colon == std::string::npos ? "" : line.substr(colon + 2);
        if (key == "expect") v.expect = value;
        else if (key == "payload") v.payloadHash = value;
        else if (key == "identity") v.identities.push_back(value);
        else if (key == "armored") v.armored = value == "yes";
        else if (key == "compressed") v.compressed = value == "zlib";
        else if (key != "file key" && key != "passphrase" && key != "comment") v.unknownKey = true;
    }
    return v;
}

// Gives nullopt for a stream that is damaged or cut short, never a partial result.
std::optional<std::string> inflateZlib(const std::string& in) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return std::nullopt;
    // zlib's next_in is not a pointer to const by default, though inflate does not write through
    // it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[1 << 16];
    int rc = Z_OK;
    // Z_OK means there may be more to come. The end of the stream, an error, or input that runs
    // out before the end each give another code and leave the loop.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        // avail_out is what stayed unused of the buffer: 100,000 bytes come out as 65,536 and then
        // 34,464.
        out.append(buf, sizeof buf - zs.avail_out);
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

// Writes lower-case hex, high half of the byte first (0x3f gives "3f"), the form the payload field
// is compared in.
std::string sha256Hex(const std::string& s) {
    unsigned char h[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : h) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

// How each expected failure shows in our messages.
bool failureMatches(const std::string& expect, const std::string& message) {
    const bool opening = message.starts_with("AGE decrypt: ");
    if (expect == "header failure") return opening;
    if (expect == "HMAC failure") return message == "AGE decrypt: bad header MAC";
    if (expect == "no match") {
        return message ==
               "AGE decrypt: identity did not match any of the recipients: incorrect identity for recipient block";
    }
    // Failures of the payload carry neither the prefix of the opening stage nor that of the base64
    // stage. An expectation not named in this function matches nothing, so it fails the test.
    if (expect == "payload failure") return !opening && !message.starts_with("base64 decode: ");
    return false;
}

TEST(AgeVectors, X25519Vectors) {
    const auto dir = support::peerData("age-vectors");
    if (!dir) GTEST_SKIP() << "no peer age-vectors folder";
    // sodium_init gives 1 when the library is already initialised, so a negative result alone is a
    // failure.
    ASSERT_EQ(sodium_init() < 0, false);

    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(*dir)) {
        if (e.is_regular_file() && e.path().extension().empty()) files.push_back(e.path());
    }
    // Directory iteration has no set order; sorting makes runs repeatable.
    std::sort(files.begin(), files.end());

    int run = 0;
    for (const auto& path : files) {
        const Vector v = parseVector(path.filename().string(), support::readFile(path.string()));
        if (v.unknownKey || v.armored || v.identities.size() != 1 || !v.identities[0].starts_with("AGE-SECRET-KEY-1")) {
            continue;
        }
        SCOPED_TRACE(v.name);
        std::string file = v.body;
        if (v.compressed) {
            auto inflated = inflateZlib(file);
            ASSERT_TRUE(inflated) << "cannot inflate";
            file = std::move(*inflated);
        }
        auto id = age::parseIdentities(v.identities[0]);
        ASSERT_TRUE(id) << id.error().message();

        const std::string value = support::wrapValue(file);
        auto got = age::decryptValue(*id, value, age::Room::Base64);
        ++run;
        if (v.expect == "success") {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(sha256Hex(*got), v.payloadHash);
        } else {
            ASSERT_FALSE(got) << "expected " << v.expect;
            EXPECT_TRUE(failureMatches(v.expect, got.error().message()))
                << "expected " << v.expect << ", got: " << got.error().message();
        }
    }
    // Without this, a folder whose files are all skipped would pass.
    EXPECT_GT(run, 0);
}

}  // namespace
