// SPDX-License-Identifier: Apache-2.0
// A large value decoded in groups of three payload chunks, each group from its own slice of
// the base64 text straight into its place in the result.
//
// Only a value that opens without fault takes this way. Whatever goes wrong on it (a byte
// outside the alphabet, line breaks, a header past the prefix, a chunk that does not open,
// a payload of the wrong length) sends the value to decryptValue, which gives the message.
// So this path need only accept what decryptValue accepts, with the same plaintext; it need
// not tell the failures apart.
#include "age/decrypt_value_as.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "age/crypto.hpp"
#include "age/header.hpp"
#include "age/open.hpp"
#include "age/payload.hpp"
#include "secret/secret.hpp"
#include "text/text.hpp"

namespace age {

namespace {

constexpr std::size_t kGroupChunks = 3;
// 3 x 64 KiB is a multiple of 3 bytes: each group's base64 starts at a fixed place.
constexpr std::size_t kGroupPlain = kGroupChunks * kChunkSize;
static_assert(kGroupPlain % 3 == 0);
constexpr std::size_t kGroupBase64 = kGroupPlain / 3 * 4;

// The header is read from a decoded prefix of kFirstPrefix bytes at first, four times longer
// on each try, up to the largest; a header longer than that goes the whole way.
constexpr std::size_t kLargestPrefix = 1 << 20;

Result<std::string> whole(const Identity& identity, std::string_view value, ValueForm form) {
    auto plaintext = decryptValue(identity, value);
    if (!plaintext || form == ValueForm::Plaintext) return plaintext;
    std::string encoded = text::base64Encode(*plaintext);
    secret::wipe(plaintext->data(), plaintext->size());
    return encoded;
}

// The base64 text of the file as groups of four characters. All but the last must be four
// alphabet characters; the last may end in "=" or "==". A text of that shape decodes, group
// by group, exactly as the padded decoder decodes it whole; any other text is refused.
class Quads {
public:
    // False when the text cannot be of that shape.
    bool init(std::string_view b64) {
        if (b64.empty() || b64.size() % 4 != 0) return false;
        b64_ = b64;
        count_ = b64.size() / 4;
        auto tail = text::base64Decode(b64.substr(b64.size() - 4), text::Base64Variant::Padded);
        if (!tail) return false;  // else 1 to 3 bytes
        tailSize_ = tail->size();
        std::memcpy(tail_, tail->data(), tailSize_);
        return true;
    }

    std::size_t count() const { return count_; }
    std::size_t fileSize() const { return (count_ - 1) * 3 + tailSize_; }

    // Decodes groups [q0, q1) into out, which has room for (q1 - q0) * 3 bytes; false when
    // one of them is not four alphabet characters.
    bool decode(std::size_t q0, std::size_t q1, char* out) const {
        const std::size_t full = std::min(q1, count_ - 1);
        if (q0 < full && !text::base64DecodeGroupsTo(b64_.substr(q0 * 4, (full - q0) * 4), out)) return false;
        if (q1 == count_) std::memcpy(out + (full - q0) * 3, tail_, tailSize_);
        return true;
    }

    // The decoded bytes of groups [q0, q1).
    std::size_t decodedSize(std::size_t q0, std::size_t q1) const {
        return (q1 - q0) * 3 - (q1 == count_ ? 3 - tailSize_ : 0);
    }

private:
    std::string_view b64_;
    std::size_t count_ = 0;
    char tail_[3] = {};
    std::size_t tailSize_ = 0;
};

// Opens the header from a decoded prefix of the file; false when that fails or the header
// does not end within the largest prefix.
bool openFromPrefix(const Identity& identity, const Quads& quads, Opened& opened) {
    for (std::size_t want = kFirstPrefix;; want *= 4) {
        const std::size_t q1 = std::min(quads.count(), (want + 2) / 3);
        std::string prefix(q1 * 3, '\0');
        if (!quads.decode(0, q1, prefix.data())) return false;
        prefix.resize(quads.decodedSize(0, q1));
        auto header = parseHeader(prefix);
        if (header && header->end + kPayloadNonceSize <= prefix.size()) return bool(openHeader(identity, prefix, opened));
        if (q1 == quads.count() || want >= kLargestPrefix) return false;
    }
}

// Where the chunks lie, for a payload that has a length the sequential reader accepts.
struct Layout {
    std::size_t chunksStart = 0;
    std::size_t fileSize = 0;
    std::size_t chunks = 0;
    std::size_t lastSealed = 0;  // the last chunk with its tag
    std::size_t plainSize = 0;

    // False for a length that fails: no payload, a last chunk shorter than its tag, or an
    // empty last chunk after others.
    bool init(std::size_t start, std::size_t size) {
        chunksStart = start;
        fileSize = size;
        const std::size_t payload = size - start;
        if (payload == 0) return false;
        chunks = (payload + kEncChunkSize - 1) / kEncChunkSize;
        lastSealed = payload - (chunks - 1) * kEncChunkSize;
        if (lastSealed < kTagSize || (chunks > 1 && lastSealed == kTagSize)) return false;
        plainSize = payload - chunks * kTagSize;
        return true;
    }

    std::size_t groups() const { return (chunks + kGroupChunks - 1) / kGroupChunks; }
};

class GroupOpener {
public:
    GroupOpener(const Quads& quads, const Layout& layout, const SymmetricKey& key, ValueForm form, char* out)
        : quads_(quads), layout_(layout), key_(key), form_(form), out_(out) {}

    // Opens group g into its place in the result; false when any of it fails.
    bool run(std::size_t g) const {
        const std::size_t first = g * kGroupChunks;
        const std::size_t count = std::min(kGroupChunks, layout_.chunks - first);
        const std::size_t begin = layout_.chunksStart + first * kEncChunkSize;
        const std::size_t end = std::min(begin + count * kEncChunkSize, layout_.fileSize);
        const std::size_t q0 = begin / 3, q1 = (end + 2) / 3;

        const std::size_t scratchSize = (q1 - q0) * 3;
        const auto scratch = std::make_unique_for_overwrite<char[]>(scratchSize);
        // In the Base64 form the chunks open in place: the scratch then holds plaintext.
        secret::WipeUnlessKept wipe(scratch.get(), scratchSize);
        if (form_ == ValueForm::Plaintext) wipe.keep();
        if (!quads_.decode(q0, q1, scratch.get())) return false;

        auto* sealed = reinterpret_cast<unsigned char*>(scratch.get()) + (begin - q0 * 3);
        std::size_t plain = 0;
        for (std::size_t j = 0; j < count; ++j) {
            const std::size_t i = first + j;
            const bool last = i + 1 == layout_.chunks;
            const std::size_t n = last ? layout_.lastSealed - kTagSize : kChunkSize;
            const unsigned char* c = sealed + j * kEncChunkSize;
            unsigned char* m = form_ == ValueForm::Plaintext
                                   ? reinterpret_cast<unsigned char*>(out_) + i * kChunkSize
                                   : sealed + j * kEncChunkSize;
            if (!openOne(m, c, n, i, last)) return false;
            // The chunk's plaintext joins the group's, which never reaches past the chunk.
            if (form_ == ValueForm::Base64 && j != 0) std::memmove(sealed + plain, m, n);
            plain += n;
        }
        if (form_ == ValueForm::Base64) {
            text::base64EncodeTo({reinterpret_cast<const char*>(sealed), plain}, out_ + g * kGroupBase64);
        }
        return true;
    }

private:
    // Chunk i as the sequential reader takes it: a chunk before the last opens as a regular
    // one; a full last chunk must not open as a regular one (the reader would go on and find
    // the end of the file), and must open as the final one; a short last chunk is final.
    bool openOne(unsigned char* m, const unsigned char* c, std::size_t n, std::size_t i, bool last) const {
        if (!last) return openChunk(m, c, n, chunkNonce(i, false), key_);
        if (n == kChunkSize && openChunk(nullptr, c, n, chunkNonce(i, false), key_)) return false;
        return openChunk(m, c, n, chunkNonce(i, true), key_);
    }

    const Quads& quads_;
    const Layout& layout_;
    const SymmetricKey& key_;
    ValueForm form_;
    char* out_;
};

}  // namespace

bool decryptInGroups(const Identity& identity, std::string_view value, ValueForm form, const ForEach& forEach,
                     std::string& out) {
    ensureSodium();
    std::string_view b64 = value;
    if (b64.starts_with(kMarker)) b64.remove_prefix(kMarker.size());

    Quads quads;
    if (!quads.init(b64)) return false;
    Opened opened;
    if (!openFromPrefix(identity, quads, opened)) return false;
    Layout layout;
    if (!layout.init(opened.chunksStart, quads.fileSize())) return false;

    const std::size_t size = form == ValueForm::Plaintext ? layout.plainSize : (layout.plainSize + 2) / 3 * 4;
    // One flag per group, each written by its group alone.
    std::vector<char> failed(layout.groups(), 0);
    bool ok = false;
    // No exception may leave resize_and_overwrite's operation: it is caught there, the memory
    // wiped and the result left empty, and thrown again once the string is whole.
    std::exception_ptr thrown;
    const auto fill = [&](char* data, std::size_t n) noexcept -> std::size_t {
        secret::WipeUnlessKept wipe(data, n);
        try {
            const GroupOpener opener(quads, layout, opened.payloadKey, form, data);
            forEach(layout.groups(), [&](std::size_t g) { failed[g] = opener.run(g) ? 0 : 1; });
        } catch (...) {
            thrown = std::current_exception();
            return 0;
        }
        ok = std::find(failed.begin(), failed.end(), 1) == failed.end();
        if (ok) wipe.keep();
        return n;
    };
#if defined(__cpp_lib_string_resize_and_overwrite)
    // The groups are written into memory nobody touched before: each thread takes the page
    // faults of its own groups, instead of the calling thread zero-filling the whole result.
    out.clear();
    out.resize_and_overwrite(size, fill);
#else
    out.assign(size, '\0');
    out.resize(fill(out.data(), out.size()));
#endif
    if (thrown) std::rethrow_exception(thrown);
    return ok;
}

Result<std::string> decryptValueAs(const Identity& identity, std::string_view value, ValueForm form,
                                   const ForEach& forEach) {
    if (value.size() >= kGroupedFrom) {
        std::string out;
        if (decryptInGroups(identity, value, form, forEach, out)) return out;
    }
    return whole(identity, value, form);
}

}  // namespace age
