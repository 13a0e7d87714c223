/*
 * Hashes data in 64-byte blocks and builds streaming SHA-256, HMAC and HKDF on that one step.
 * Input to update fills a partial block first and then goes to compress, which runs the block
 * function picked once per process; finish pads the tail and writes the state out big-endian. An
 * HMAC object holds two hash states that have already absorbed the padded key, and mac works on
 * copies of them, so one object serves many messages. HKDF calls mac once to extract a key and
 * then once for each 32 bytes of output. State, schedules and buffers are wiped after use because
 * they may hold key material.
 */
#include "age/sha256.hpp"

#include <cstring>

#include "age/crypto.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The vector path relies on the target attribute and the __builtin_cpu functions, which are GCC
// and Clang extensions; other compilers get the portable code even on x86-64.
#define TM_SHA256_X86 1
#include <immintrin.h>
#else
#define TM_SHA256_X86 0
#endif

namespace age {

namespace {

constexpr std::array<std::uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t loadBe32(const std::uint8_t* p) {
    // Each byte is widened before its shift, since a byte of 0x80 or more promoted to int would
    // overflow into the sign bit at << 24. Bytes 01 02 03 04 give 0x01020304.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline void storeBe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Rounds take the working variables as macro arguments and rotate their roles instead of
// moving values, so each round is straight-line code over registers.
#define TM_SHA256_ROUND(a, b, c, d, e, f, g, h, i, wi)                                          \
    do {                                                                                         \
        const std::uint32_t t1 =                                                                 \
            h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + kRound[i] + (wi); \
        const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b))); \
        d += t1;                                                                                 \
        h = t1 + t2;                                                                             \
    } while (0)

// Keeps only the last 16 schedule words, as a ring. Slot i & 15 holds W[i-16] before the += and
// W[i] after it; offsets 14, 9 and 1 reach W[i-2], W[i-7] and W[i-15]. For i = 16, slot 0 is
// updated from slots 14, 9 and 1. It has a side effect, so it must be evaluated exactly once for
// each i, in rising order.
#define TM_SHA256_EXPAND(w, i)                                                                        \
    (w[(i) & 15] += (rotr(w[((i) + 14) & 15], 17) ^ rotr(w[((i) + 14) & 15], 19) ^ (w[((i) + 14) & 15] >> 10)) + \
                    w[((i) + 9) & 15] +                                                               \
                    (rotr(w[((i) + 1) & 15], 7) ^ rotr(w[((i) + 1) & 15], 18) ^ (w[((i) + 1) & 15] >> 3)))

// After eight rounds the roles have rotated back to where they began, so groups can follow one
// another without moving a variable. W is expanded once per round, which TM_SHA256_EXPAND depends
// on.
#define TM_SHA256_EIGHT(i, W)                                     \
    TM_SHA256_ROUND(a, b, c, d, e, f, g, h, (i) + 0, W((i) + 0)); \
    TM_SHA256_ROUND(h, a, b, c, d, e, f, g, (i) + 1, W((i) + 1)); \
    TM_SHA256_ROUND(g, h, a, b, c, d, e, f, (i) + 2, W((i) + 2)); \
    TM_SHA256_ROUND(f, g, h, a, b, c, d, e, (i) + 3, W((i) + 3)); \
    TM_SHA256_ROUND(e, f, g, h, a, b, c, d, (i) + 4, W((i) + 4)); \
    TM_SHA256_ROUND(d, e, f, g, h, a, b, c, (i) + 5, W((i) + 5)); \
    TM_SHA256_ROUND(c, d, e, f, g, h, a, b, (i) + 6, W((i) + 6)); \
    TM_SHA256_ROUND(b, c, d, e, f, g, h, a, (i) + 7, W((i) + 7))

using State = std::array<std::uint32_t, 8>;

// Adds the working variables to the state the block started from, modulo 2^32; this sum is the
// input state of the next block.
inline void addTo(State& state, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                  std::uint32_t e, std::uint32_t f, std::uint32_t g, std::uint32_t h) {
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// Reads blocks * 64 bytes from p and updates state in place; with blocks at 0 the state stays as
// it was.
void compressPortable(State& state, const std::uint8_t* p, std::size_t blocks) {
    std::uint32_t w[16];
    for (; blocks > 0; --blocks, p += kSha256BlockSize) {
        for (int i = 0; i < 16; ++i) w[i] = loadBe32(p + 4 * i);
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#define TM_W_LOAD(i) w[(i) & 15]
#define TM_W_NEXT(i) TM_SHA256_EXPAND(w, i)
        TM_SHA256_EIGHT(0, TM_W_LOAD);
        TM_SHA256_EIGHT(8, TM_W_LOAD);
        // The first 16 rounds used the loaded words as they are; from here each round first
        // overwrites its ring slot with the new schedule word.
        for (int i = 16; i < 64; i += 16) {
            TM_SHA256_EIGHT(i, TM_W_NEXT);
            TM_SHA256_EIGHT(i + 8, TM_W_NEXT);
        }
#undef TM_W_LOAD
#undef TM_W_NEXT
        addTo(state, a, b, c, d, e, f, g, h);
    }
    // The schedule derives from the input, which may be a key. One wipe after the loop is enough,
    // as each block overwrites the array.
    wipe(w, sizeof w);
}

#if TM_SHA256_X86
// The message schedule four words at a time in vector registers, then the rounds with
// BMI2's three-operand rotate: about half the instructions of the portable form.
#define TM_AVX2 __attribute__((target("avx2,bmi,bmi2")))

TM_AVX2 inline __m128i rotrVec(__m128i x, int n) {
    return _mm_or_si128(_mm_srli_epi32(x, n), _mm_slli_epi32(x, 32 - n));
}

TM_AVX2 inline __m128i sigma0Vec(__m128i x) {
    return _mm_xor_si128(_mm_xor_si128(rotrVec(x, 7), rotrVec(x, 18)), _mm_srli_epi32(x, 3));
}

TM_AVX2 inline __m128i sigma1Vec(__m128i x) {
    return _mm_xor_si128(_mm_xor_si128(rotrVec(x, 17), rotrVec(x, 19)), _mm_srli_epi32(x, 10));
}

TM_AVX2 inline __m128i loadWords(const std::uint8_t* p, __m128i byteSwap) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byteSwap);
}

// wk[t..t+3] = W[t..t+3] + K[t..t+3]
TM_AVX2 inline void storeWk(std::uint32_t* wk, int t, __m128i words) {
    // kRound has no alignment promise, so it is loaded unaligned. The store below is an aligned
    // one: wk must be 16-byte aligned and t a multiple of 4.
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + t));
    _mm_store_si128(reinterpret_cast<__m128i*>(wk + t), _mm_add_epi32(words, k));
}

// Computes all 64 sums of schedule word and round constant first, then runs the scalar rounds over
// them. The result equals compressPortable's, but the CPU must support the instructions named in
// the target attribute.
TM_AVX2 void compressAvx2(State& state, const std::uint8_t* p,
                                                           std::size_t blocks) {
    // Reverses the bytes within each 32-bit lane, the vector counterpart of loadBe32.
    const __m128i byteSwap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    alignas(16) std::uint32_t wk[64];
    for (; blocks > 0; --blocks, p += kSha256BlockSize) {
        __m128i x0 = loadWords(p, byteSwap);
        __m128i x1 = loadWords(p + 16, byteSwap);
        __m128i x2 = loadWords(p + 32, byteSwap);
        __m128i x3 = loadWords(p + 48, byteSwap);
        storeWk(wk, 0, x0);
        storeWk(wk, 4, x1);
        storeWk(wk, 8, x2);
        storeWk(wk, 12, x3);
        for (int t = 16; t < 64; t += 4) {
            // x0..x3 hold W[t-16..t-1].
            const __m128i w15 = _mm_alignr_epi8(x1, x0, 4);
            // Taking the pair x3:x2 one word further on gives W[t-7..t-4]; at t = 16 that is
            // W[9..12]. w15 is W[t-15..t-12] in the same way.
            const __m128i w7 = _mm_alignr_epi8(x3, x2, 4);
            const __m128i sum = _mm_add_epi32(_mm_add_epi32(x0, sigma0Vec(w15)), w7);
            // W[t] and W[t+1] need W[t-2] and W[t-1]; W[t+2] and W[t+3] need the first two.
            const __m128i low = _mm_add_epi32(sum, sigma1Vec(_mm_srli_si128(x3, 8)));
            // The byte shift left zeros in the upper half of sigma1's input above, so low has W[t]
            // and W[t+1] finished and the other two lanes still lacking their sigma1 term.
            // Shifting sigma1(low) up by 8 bytes adds exactly that term and leaves the finished
            // lanes alone.
            const __m128i next = _mm_add_epi32(low, _mm_slli_si128(sigma1Vec(low), 8));
            storeWk(wk, t, next);
            x0 = x1;
            x1 = x2;
            x2 = x3;
            x3 = next;
        }

        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#define TM_WK_ROUND(a, b, c, d, e, f, g, h, i)                                                                \
    do {                                                                                                     \
        const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + wk[i]; \
        const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b)));      \
        d += t1;                                                                                             \
        h = t1 + t2;                                                                                         \
    } while (0)
        for (int i = 0; i < 64; i += 8) {
            TM_WK_ROUND(a, b, c, d, e, f, g, h, i + 0);
            TM_WK_ROUND(h, a, b, c, d, e, f, g, i + 1);
            TM_WK_ROUND(g, h, a, b, c, d, e, f, i + 2);
            TM_WK_ROUND(f, g, h, a, b, c, d, e, i + 3);
            TM_WK_ROUND(e, f, g, h, a, b, c, d, i + 4);
            TM_WK_ROUND(d, e, f, g, h, a, b, c, i + 5);
            TM_WK_ROUND(c, d, e, f, g, h, a, b, i + 6);
            TM_WK_ROUND(b, c, d, e, f, g, h, a, i + 7);
        }
#undef TM_WK_ROUND
        addTo(state, a, b, c, d, e, f, g, h);
    }
    // The round constants are public, so these sums reveal the message words as plainly as the
    // words themselves would.
    wipe(wk, sizeof wk);
}
#undef TM_AVX2
#endif

#undef TM_SHA256_EIGHT
#undef TM_SHA256_EXPAND
#undef TM_SHA256_ROUND

using CompressFn = void (*)(State&, const std::uint8_t*, std::size_t);

// Does not ask the CPU: a caller naming avx2 must know that it is supported. Where the vector code
// is not built, avx2 falls back to the portable function.
CompressFn compressFor(Sha256Engine engine) {
#if TM_SHA256_X86
    if (engine == Sha256Engine::avx2) return compressAvx2;
#endif
    (void)engine;
    return compressPortable;
}

void compress(State& state, const std::uint8_t* p, std::size_t blocks) {
    // Initialised on the first call, which C++ makes safe across threads; later calls skip the CPU
    // query.
    static const CompressFn best = compressFor(bestSha256Engine());
    best(state, p, blocks);
}

}  // namespace

Sha256Engine bestSha256Engine() {
#if TM_SHA256_X86
    // Needed if a static initialiser hashes something before the runtime has set up its CPU data;
    // calling it again does no harm.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) return Sha256Engine::avx2;
#endif
    return Sha256Engine::portable;
}

// Raw block step without padding or length: the caller supplies the starting state and blocks * 64
// readable bytes.
void sha256Blocks(Sha256Engine engine, std::array<std::uint32_t, 8>& state, const std::uint8_t* p,
                  std::size_t blocks) {
    compressFor(engine)(state, p, blocks);
}

Sha256::Sha256() : h_(kInitial) {}

Sha256::~Sha256() {
    // sizeof gives the 32 bytes of the array, where size() would give its 8 elements.
    wipe(h_.data(), sizeof h_);
    wipe(buffer_.data(), buffer_.size());
}

// With 60 bytes buffered and 100 arriving, 4 complete the buffered block, 64 are compressed
// straight from the caller's memory and 32 are left in the buffer.
void Sha256::update(std::string_view bytes) {
    if (bytes.empty()) return;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t n = bytes.size();
    // Must be taken before length_ grows: the buffer's fill level is not stored, only derived from
    // the length.
    std::size_t used = length_ % kSha256BlockSize;
    length_ += n;
    if (used > 0) {
        const std::size_t take = n < kSha256BlockSize - used ? n : kSha256BlockSize - used;
        std::memcpy(buffer_.data() + used, p, take);
        p += take;
        n -= take;
        used += take;
        // The input ran out before the block was full, so nothing may be compressed yet.
        if (used < kSha256BlockSize) return;
        compress(h_, buffer_.data(), 1);
    }
    if (n >= kSha256BlockSize) {
        compress(h_, p, n / kSha256BlockSize);
        p += n / kSha256BlockSize * kSha256BlockSize;
        n %= kSha256BlockSize;
    }
    if (n > 0) std::memcpy(buffer_.data(), p, n);
}

void Sha256::finish(std::uint8_t out[kSha256Size]) {
    const std::uint64_t bits = length_ * 8;
    std::size_t used = length_ % kSha256BlockSize;
    // Fewer than 64 bytes are ever pending, so there is room for this byte.
    buffer_[used++] = 0x80;
    // The last 8 bytes of the final block hold the length. A 55-byte message leaves used at 56 and
    // fits in one block; a 56-byte one leaves 57 and needs a second.
    if (used > kSha256BlockSize - 8) {
        std::memset(buffer_.data() + used, 0, kSha256BlockSize - used);
        compress(h_, buffer_.data(), 1);
        used = 0;
    }
    std::memset(buffer_.data() + used, 0, kSha256BlockSize - 8 - used);
    // Writes the bit count big-endian, lowest byte last: a 3-byte message puts 24 in buffer_[63]
    // and zeros in the seven bytes before it.
    for (int i = 0; i < 8; ++i) buffer_[kSha256BlockSize - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    compress(h_, buffer_.data(), 1);
    for (std::size_t i = 0; i < 8; ++i) storeBe32(out + 4 * i, h_[i]);
}

// A key over 64 bytes is replaced by its 32-byte hash; a shorter one, or the hash, is followed by
// the zeros pad started with. A key of exactly 64 bytes is used as it is.
HmacSha256::HmacSha256(std::string_view key) {
    std::array<std::uint8_t, kSha256BlockSize> pad{};
    WipeOnExit wipePad{pad};
    if (key.size() > kSha256BlockSize) {
        Sha256 k;
        k.update(key);
        k.finish(pad.data());
    } else if (!key.empty()) {
        std::memcpy(pad.data(), key.data(), key.size());
    }
    for (auto& b : pad) b ^= 0x36;
    inner_.update(asView(pad.data(), pad.size()));
    // One XOR undoes the inner pad and applies the outer one, so no second copy of the key is
    // needed.
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    outer_.update(asView(pad.data(), pad.size()));
}

void HmacSha256::mac(std::uint8_t out[kSha256Size], std::string_view a, std::string_view b,
                     std::string_view c) const {
    // Copying keeps the keyed states unchanged for the next message. The copied length already
    // counts the 64-byte key block, so finish pads for the whole inner message.
    Sha256 inner = inner_;
    inner.update(a);
    inner.update(b);
    inner.update(c);
    Sha256Digest innerHash;
    WipeOnExit wipeInner{innerHash};
    inner.finish(innerHash.data());
    Sha256 outer = outer_;
    outer.update(asView(innerHash.data(), innerHash.size()));
    outer.finish(out);
}

void hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, std::uint8_t* out,
                std::size_t outLen) {
    // The all-zero salt pads to the same block as no salt; its HMAC states are made once.
    static const HmacSha256 kZeroSalt{std::string_view{}};
    SecretBytes<kSha256Size> prk;
    if (salt.empty()) {
        kZeroSalt.mac(prk.data(), ikm);
    } else {
        HmacSha256(salt).mac(prk.data(), ikm);
    }

    const HmacSha256 expand(asView(prk.data(), prk.size()));
    SecretBytes<kSha256Size> t;
    std::size_t tLen = 0;
    // The counter is a single byte, hence the limit of 255 blocks, 8160 bytes, which the caller
    // must keep. For outLen = 80 the loop copies 32, 32 and 16 bytes.
    for (std::uint8_t counter = 1; outLen > 0; ++counter) {
        const char c = static_cast<char>(counter);
        // Each block chains on the one before; tLen is 0 in the first round, so that one covers
        // only info and the counter. t can be both input and output because mac writes out only
        // after it has absorbed every part.
        expand.mac(t.data(), asView(t.data(), tLen), info, std::string_view(&c, 1));
        tLen = kSha256Size;
        const std::size_t n = outLen < kSha256Size ? outLen : kSha256Size;
        std::memcpy(out, t.data(), n);
        out += n;
        outLen -= n;
    }
}

}  // namespace age
