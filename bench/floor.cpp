// SPDX-License-Identifier: Apache-2.0
// Times the work that no implementation can avoid for one workload, and prints it in seconds.
//
//   tessermoor_floor many FILE [RUNS]      one X25519 scalar multiplication and the age key
//                                          schedule (3 x HKDF-SHA-256 + header HMAC) per value
//   tessermoor_floor umbrella FILE [RUNS]  that, plus a libyaml event parse of each document with
//                                          a marker
//   tessermoor_floor big FILE [RUNS]       a libyaml event parse of the stream, base64 of the value
//                                          in and of the plaintext out, and ChaCha20-Poly1305 over
//                                          the payload
//
// Each part is measured RUNS times (default 5) in this process; the sums of the fastest wall
// times and of the fastest CPU times are printed, in that order, so that bench/run can divide
// the program's times by them. The inputs are the workload files that tessermoor_workloads writes; the floor
// of big reads the age file's sizes from the value itself.

#include <sodium.h>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "age/key_schedule.hpp"
#include "decrypt/internal.hpp"

namespace {

constexpr std::string_view kMarker = "AGE-ENC:";
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;

bool readFile(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = std::move(s).str();
    return true;
}

std::size_t countMarkers(std::string_view s) {
    std::size_t n = 0;
    for (auto p = s.find(kMarker); p != std::string_view::npos; p = s.find(kMarker, p + kMarker.size())) ++n;
    return n;
}

// Plain table-driven base64, a measuring stick for the floor only: libsodium's constant-time
// codec runs at about 30 MB/s here and would make a floor far above what the work needs.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::size_t base64Encode(const unsigned char* in, std::size_t n, char* out) {
    char* o = out;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[v >> 12 & 63];
        *o++ = kAlphabet[v >> 6 & 63];
        *o++ = kAlphabet[v & 63];
    }
    if (i < n) {
        const unsigned v = in[i] << 16 | (i + 1 < n ? in[i + 1] << 8 : 0);
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[v >> 12 & 63];
        *o++ = i + 1 < n ? kAlphabet[v >> 6 & 63] : '=';
        *o++ = '=';
    }
    return static_cast<std::size_t>(o - out);
}

// Decodes unbroken, padded base64; the workloads write values on one line.
std::size_t base64Decode(std::string_view in, unsigned char* out) {
    static constexpr auto table = [] {
        std::array<std::uint8_t, 256> t{};
        t.fill(255);
        for (unsigned i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
        return t;
    }();
    while (!in.empty() && in.back() == '=') in.remove_suffix(1);
    unsigned char* o = out;
    std::size_t i = 0;
    for (; i + 4 <= in.size(); i += 4) {
        const unsigned v = table[static_cast<unsigned char>(in[i])] << 18 |
                           table[static_cast<unsigned char>(in[i + 1])] << 12 |
                           table[static_cast<unsigned char>(in[i + 2])] << 6 | table[static_cast<unsigned char>(in[i + 3])];
        *o++ = static_cast<unsigned char>(v >> 16);
        *o++ = static_cast<unsigned char>(v >> 8);
        *o++ = static_cast<unsigned char>(v);
    }
    unsigned v = 0, bits = 0;
    for (; i < in.size(); ++i) {
        v = v << 6 | table[static_cast<unsigned char>(in[i])];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *o++ = static_cast<unsigned char>(v >> bits);
        }
    }
    return static_cast<std::size_t>(o - out);
}

// Parses the text into libyaml events and drops them; returns the number of events.
std::size_t parseEvents(std::string_view text) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::size_t events = 0;
    for (;;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) break;
        const bool end = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
        ++events;
        if (end) break;
    }
    yaml_parser_delete(&parser);
    return events;
}

// Wall time and this process's CPU time; the two agree on an idle machine, and CPU time
// stays meaningful when other work shares the cores.
struct Span {
    double wall = 0;
    double cpu = 0;
};

double cpuNow() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

Span fastest(int runs, const std::function<void()>& work) {
    Span best{1e300, 1e300};
    for (int i = 0; i < runs; ++i) {
        const double cpu = cpuNow();
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
        best.wall = std::min(best.wall, d.count());
        best.cpu = std::min(best.cpu, cpuNow() - cpu);
    }
    return best;
}

// The components of a floor, printed one by one on standard error and summed on standard output.
struct Parts {
    int runs = 5;
    Span total;
    void add(const char* what, Span s) {
        std::fprintf(stderr, "  %-18s wall %.6f s  cpu %.6f s\n", what, s.wall, s.cpu);
        total.wall += s.wall;
        total.cpu += s.cpu;
    }
};

// n scalar multiplications, each on the previous result so none can be skipped.
Span x25519(std::size_t n, int runs) {
    return fastest(runs, [n] {
        unsigned char scalar[crypto_scalarmult_SCALARBYTES];
        unsigned char point[crypto_scalarmult_BYTES];
        randombytes_buf(scalar, sizeof scalar);
        crypto_scalarmult_base(point, scalar);
        for (std::size_t i = 0; i < n; ++i) {
            if (crypto_scalarmult(point, scalar, point) != 0) randombytes_buf(point, sizeof point);
        }
        volatile unsigned char sink = point[0];
        (void)sink;
    });
}

// The age key schedule of one value, n times: HKDF-SHA-256 of the wrap key, of the header MAC
// key and of the payload key, and the header's HMAC (a header of 123 bytes), over libsodium's
// HMAC as the program does it (the work that the age format requires beside the X25519).
Span keySchedule(std::size_t n, int runs) {
    return fastest(runs, [n] {
        unsigned char ikm[32], salt[64];
        std::array<std::uint8_t, age::kHmacSize> key, mac;
        const std::string header(123, 'h');
        randombytes_buf(ikm, sizeof ikm);
        randombytes_buf(salt, sizeof salt);
        const auto view = [](const unsigned char* p, std::size_t len) {
            return std::string_view(reinterpret_cast<const char*>(p), len);
        };
        for (std::size_t i = 0; i < n; ++i) {
            age::hkdfSha256(view(ikm, 32), view(salt, 64), "age-encryption.org/v1/X25519", key);
            age::hkdfSha256(view(key.data(), 16), {}, "header", key);
            age::HmacKey(view(key.data(), key.size())).mac(mac, header);
            age::hkdfSha256(view(mac.data(), 16), view(salt, 16), "payload", std::span(ikm));
        }
        volatile unsigned char sink = ikm[0];
        (void)sink;
    });
}

Span markedDocsParse(std::string_view stream, int runs) {
    std::vector<std::string_view> marked;
    for (auto doc : decrypt::splitDocs(stream)) {
        if (doc.find(kMarker) != std::string_view::npos) marked.push_back(doc);
    }
    return fastest(runs, [&] {
        std::size_t events = 0;
        for (auto doc : marked) events += parseEvents(doc);
        volatile std::size_t sink = events;
        (void)sink;
    });
}

// The stream holds one encrypted value; its payload size follows from the age header.
bool bigFloor(const std::string& stream, Parts& parts) {
    const auto at = stream.find(kMarker);
    if (at == std::string::npos) return false;
    auto end = stream.find_first_of(" \t\r\n", at);
    if (end == std::string::npos) end = stream.size();
    const std::string_view b64(stream.data() + at + kMarker.size(), end - at - kMarker.size());

    if (b64.find_first_of("\r\n") != std::string_view::npos) return false;
    std::string file(b64.size() / 4 * 3 + 3, '\0');
    file.resize(base64Decode(b64, reinterpret_cast<unsigned char*>(file.data())));
    const auto mac = file.find("\n--- ");
    const auto headerEnd = mac == std::string::npos ? mac : file.find('\n', mac + 1);
    if (headerEnd == std::string::npos) return false;
    const std::size_t payload = file.size() - (headerEnd + 1) - 16;
    const std::size_t chunks = std::max<std::size_t>(1, (payload + kChunk + kTag - 1) / (kChunk + kTag));
    const std::size_t plainLen = payload - chunks * kTag;

    // A payload of the same shape, sealed under a key of our own, stands in for the real one.
    unsigned char key[crypto_aead_chacha20poly1305_ietf_KEYBYTES];
    randombytes_buf(key, sizeof key);
    std::string plain(plainLen, '\0');
    randombytes_buf(plain.data(), plain.size());
    std::string sealed(payload, '\0');
    unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
    for (std::size_t c = 0, in = 0, out = 0; c < chunks; ++c) {
        const std::size_t n = std::min(kChunk, plainLen - in);
        nonce[11] = c + 1 == chunks;
        std::memcpy(nonce + 3, &c, 8);
        crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data() + out), nullptr,
                                                  reinterpret_cast<const unsigned char*>(plain.data() + in), n,
                                                  nullptr, 0, nullptr, nonce, key);
        in += n;
        out += n + kTag;
    }

    std::string decoded(file.size(), '\0');
    std::string opened(plainLen, '\0');
    std::string encoded((plainLen + 2) / 3 * 4, '\0');
    parts.add("libyaml events", fastest(parts.runs, [&] {
        volatile std::size_t sink = parseEvents(stream);
        (void)sink;
    }));
    parts.add("base64 in", fastest(parts.runs, [&] {
        volatile std::size_t sink = base64Decode(b64, reinterpret_cast<unsigned char*>(decoded.data()));
        (void)sink;
    }));
    parts.add("chacha20-poly1305", fastest(parts.runs, [&] {
        int failures = 0;
        for (std::size_t c = 0, in = 0, out = 0; c < chunks; ++c) {
            const std::size_t n = std::min(kChunk, plainLen - out);
            nonce[11] = c + 1 == chunks;
            std::memcpy(nonce + 3, &c, 8);
            failures += crypto_aead_chacha20poly1305_ietf_decrypt(
                reinterpret_cast<unsigned char*>(opened.data() + out), nullptr, nullptr,
                reinterpret_cast<const unsigned char*>(sealed.data() + in), n + kTag, nullptr, 0, nonce, key);
            in += n + kTag;
            out += n;
        }
        volatile int sink = failures;
        (void)sink;
    }));
    parts.add("base64 out", fastest(parts.runs, [&] {
        volatile std::size_t sink =
            base64Encode(reinterpret_cast<const unsigned char*>(opened.data()), opened.size(), encoded.data());
        (void)sink;
    }));
    sodium_memzero(key, sizeof key);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || sodium_init() < 0) {
        std::fprintf(stderr, "usage: tessermoor_floor many|umbrella|big FILE [RUNS]\n");
        return 2;
    }
    Parts parts;
    if (argc == 4) parts.runs = std::max(1, std::atoi(argv[3]));
    const std::string_view kind = argv[1];
    std::string stream;
    if (!readFile(argv[2], stream)) {
        std::fprintf(stderr, "tessermoor_floor: cannot read %s\n", argv[2]);
        return 1;
    }
    if (kind == "many" || kind == "umbrella") {
        parts.add("x25519", x25519(countMarkers(stream), parts.runs));
        if (kind == "many") parts.add("key schedule", keySchedule(countMarkers(stream), parts.runs));
        if (kind == "umbrella") parts.add("libyaml events", markedDocsParse(stream, parts.runs));
    } else if (kind == "big") {
        if (!bigFloor(stream, parts)) {
            std::fprintf(stderr, "tessermoor_floor: %s holds no readable encrypted value\n", argv[2]);
            return 1;
        }
    } else {
        std::fprintf(stderr, "tessermoor_floor: unknown floor %s\n", argv[1]);
        return 2;
    }
    std::printf("%.6f %.6f\n", parts.total.wall, parts.total.cpu);
    return 0;
}
