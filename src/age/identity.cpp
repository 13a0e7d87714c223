// SPDX-License-Identifier: Apache-2.0
// Identity parsing: the Bech32 text form of an X25519 secret key, checked in the order of
// age's reference decoder so that each malformed key gets the same message.
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "age/age.hpp"
#include "age/crypto.hpp"
#include "text/text.hpp"

namespace age {

namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::string_view kSecretKeyHrp = "AGE-SECRET-KEY-";

std::uint32_t polymodStep(std::uint32_t chk, std::uint8_t value) {
    static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ value;
    for (int i = 0; i < 5; ++i) {
        if ((top >> i) & 1) chk ^= kGen[i];
    }
    return chk;
}

// BIP 173 checksum over the expanded human-readable part (lower-cased) and the data values.
bool verifyChecksum(std::string_view hrp, std::string_view data) {
    secret::Bytes lowerHrp(text::kCaseMappedRoom * hrp.size());
    const std::string_view lower(lowerHrp.data(), text::toLowerTo(hrp, lowerHrp.data()));
    std::uint32_t chk = 1;
    for (unsigned char c : lower) chk = polymodStep(chk, static_cast<std::uint8_t>(c >> 5));
    chk = polymodStep(chk, 0);
    for (unsigned char c : lower) chk = polymodStep(chk, static_cast<std::uint8_t>(c & 31));
    for (unsigned char v : data) chk = polymodStep(chk, v);
    const bool ok = chk == 1;
    secret::wipe(&chk, sizeof chk);
    return ok;
}

Error malformed(std::string_view what) { return Error(std::string(what)).wrap("malformed secret key"); }

// Regroups 5-bit values into bytes without padding.
Result<secret::Bytes> regroup(std::string_view data, std::size_t count) {
    secret::Bytes out(count * 5 / 8);
    std::size_t n = 0;
    std::uint32_t acc = 0;
    unsigned bits = 0;
    for (std::size_t i = 0; i < count; ++i) {
        acc = (acc << 5) | static_cast<unsigned char>(data[i]);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.data()[n++] = static_cast<char>((acc >> bits) & 0xff);
        }
    }
    const bool zeroPadding = bits >= 5;
    const bool dirtyPadding = ((acc << (8 - bits)) & 0xff) != 0;
    secret::wipe(&acc, sizeof acc);
    if (zeroPadding || dirtyPadding) return malformed(zeroPadding ? "illegal zero padding" : "non-zero padding");
    return out;
}

}  // namespace

Identity::Identity(SecretKey&& secretKey) : secret_(std::move(secretKey)) {
    ensureSodium();
    crypto_scalarmult_base(public_.data(), secret_.data());
}

Result<Identity> parseIdentity(std::string_view keyText) {
    // The case-mapped copies of the key text are key material too: in secret memory, wiped.
    secret::Bytes lowerText(text::kCaseMappedRoom * keyText.size());
    const std::string_view lower(lowerText.data(), text::toLowerTo(keyText, lowerText.data()));
    if (lower != keyText) {
        secret::Bytes upperText(text::kCaseMappedRoom * keyText.size());
        const std::string_view upper(upperText.data(), text::toUpperTo(keyText, upperText.data()));
        if (upper != keyText) return malformed("mixed case");
    }

    const std::size_t last = keyText.rfind('1');
    const long long pos = last == std::string_view::npos ? -1 : static_cast<long long>(last);
    if (pos < 1 || static_cast<std::size_t>(pos) + 7 > keyText.size()) {
        return malformed("separator '1' at invalid position: pos=" + std::to_string(pos) +
                         ", len=" + std::to_string(keyText.size()));
    }

    const std::string_view hrp = keyText.substr(0, last);
    for (std::size_t p = 0; p < hrp.size();) {
        const text::Rune r = text::decodeRune(hrp, p);
        if (r.cp < 33 || r.cp > 126) {
            return malformed("invalid character human-readable part: s[" + std::to_string(p) +
                             "]=" + std::to_string(static_cast<std::uint32_t>(r.cp)));
        }
        p += r.width;
    }

    // The human-readable part is ASCII now, so the lowered text keeps its offsets up to the separator.
    const std::string_view dataPart = lower.substr(last + 1);
    secret::Bytes values(dataPart.size());  // one 5-bit value a character at most
    std::size_t count = 0;
    for (std::size_t p = 0; p < dataPart.size();) {
        const text::Rune r = text::decodeRune(dataPart, p);
        const std::size_t d = r.cp < 128 ? kCharset.find(static_cast<char>(r.cp)) : std::string_view::npos;
        if (d == std::string_view::npos) {
            return malformed("invalid character data part: s[" + std::to_string(p) +
                             "]=" + std::to_string(static_cast<std::uint32_t>(r.cp)));
        }
        values.data()[count++] = static_cast<char>(d);
        p += r.width;
    }

    // Lower-casing may turn a wide character into one data character, leaving fewer than six.
    const std::string_view data = values.view().substr(0, count);
    if (data.size() < 6 || !verifyChecksum(hrp, data)) return malformed("invalid checksum");

    auto bytes = regroup(data, data.size() - 6);
    if (!bytes) return bytes.error();

    if (hrp != kSecretKeyHrp) return Error("malformed secret key: unknown type " + text::quote(hrp));
    if (bytes->size() != Identity::SecretKey::size()) return malformed("invalid X25519 secret key");

    Identity::SecretKey key;
    std::memcpy(key.data(), bytes->data(), key.size());
    return Identity(std::move(key));
}

// The key text as the age tool writes identity files: one identity a line, comment lines
// ("#") and blank lines skipped, a byte-order mark at the start (Windows editors write one)
// skipped. Lines are views into the key text, so no copy of it is made here.
Result<Identities> parseIdentities(std::string_view keyText) {
    constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";
    if (keyText.starts_with(kByteOrderMark)) keyText.remove_prefix(kByteOrderMark.size());
    Identities ids;
    for (std::size_t start = 0; start <= keyText.size();) {
        std::size_t end = keyText.find('\n', start);
        if (end == std::string_view::npos) end = keyText.size();
        const std::string_view line = text::trim(keyText.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.starts_with('#')) continue;
        auto id = parseIdentity(line);
        if (!id) return id.error();
        ids.add(std::move(*id));
    }
    if (ids.size() == 0) return parseIdentity({}).error();  // the empty key's message
    return ids;
}

}  // namespace age
