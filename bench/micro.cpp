// SPDX-License-Identifier: Apache-2.0
// Micro-benchmarks of the hot paths, each beside the floor it is measured against:
// decryptValue against one X25519 scalar multiplication, yaml::decode against libyaml's
// own event parse of the same document, and splitDocs over a stream of 100 MB; a small
// stream on one thread and on two.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "age/age.hpp"
#include "age/key_schedule.hpp"
#include "decrypt/internal.hpp"
#include "support/age_writer.hpp"
#include "text/text.hpp"
#include "yaml/yaml.hpp"

namespace {

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return std::move(s).str();
}

// The largest document of the configured stream (by default a CRD of about 1.4 MB).
std::optional<std::string> largestDocument() {
    auto stream = readFile(TESSERMOOR_BENCH_DOC);
    if (!stream) return std::nullopt;
    auto docs = decrypt::splitDocs(*stream);
    if (docs.empty()) return std::nullopt;
    return std::string(*std::max_element(docs.begin(), docs.end(), [](auto a, auto b) { return a.size() < b.size(); }));
}

void BM_DecryptValue(benchmark::State& state) {
    const auto plaintextSize = static_cast<std::size_t>(state.range(0));
    auto identity = age::parseIdentities(support::testIdentityText());
    if (!identity) {
        state.SkipWithError(identity.error().message().c_str());
        return;
    }
    const std::string value = support::encryptValue(support::randomBytes(plaintextSize));
    for (auto _ : state) {
        auto plaintext = age::decryptValue(*identity, value, age::Room::Base64);
        if (!plaintext) {
            state.SkipWithError(plaintext.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(plaintext->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plaintextSize));
}
BENCHMARK(BM_DecryptValue)->Arg(16)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMicrosecond);

// decryptValue and the base64 of its plaintext, as Secret data is written.
void BM_DecryptValueThenEncode(benchmark::State& state) {
    const auto plaintextSize = static_cast<std::size_t>(state.range(0));
    auto identity = age::parseIdentities(support::testIdentityText());
    if (!identity) {
        state.SkipWithError(identity.error().message().c_str());
        return;
    }
    const std::string value = support::encryptValue(support::randomBytes(plaintextSize));
    for (auto _ : state) {
        auto plaintext = age::decryptValue(*identity, value, age::Room::Base64);
        if (!plaintext) {
            state.SkipWithError(plaintext.error().message().c_str());
            return;
        }
        const std::string encoded = text::base64Encode(*plaintext);
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plaintextSize));
}
BENCHMARK(BM_DecryptValueThenEncode)->Arg(32 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor of a small value: one key agreement.
void BM_X25519ScalarMult(benchmark::State& state) {
    unsigned char scalar[crypto_scalarmult_SCALARBYTES];
    unsigned char point[crypto_scalarmult_BYTES];
    randombytes_buf(scalar, sizeof scalar);
    crypto_scalarmult_base(point, scalar);
    for (auto _ : state) {
        if (crypto_scalarmult(point, scalar, point) != 0) randombytes_buf(point, sizeof point);
        benchmark::DoNotOptimize(point);
    }
}
BENCHMARK(BM_X25519ScalarMult)->Unit(benchmark::kMicrosecond);

// What the age format asks per value beyond the key agreement: HKDF-SHA-256 for the wrap
// key, the header MAC key and the payload key (extract and one expand block each), then
// HMAC-SHA-256 over a header of typical size.
constexpr std::size_t kHeaderSize = 123;  // one X25519 stanza, up to and including "---"

void BM_AgeKeySchedule(benchmark::State& state) {
    unsigned char ikm[32], salt[64];
    std::array<std::uint8_t, age::kHmacSize> key, mac;
    std::string header(kHeaderSize, 'h');
    randombytes_buf(ikm, sizeof ikm);
    randombytes_buf(salt, sizeof salt);
    const auto view = [](const unsigned char* p, std::size_t n) {
        return std::string_view(reinterpret_cast<const char*>(p), n);
    };
    for (auto _ : state) {
        age::hkdfSha256(view(ikm, 32), view(salt, 64), "age-encryption.org/v1/X25519", key);
        age::hkdfSha256(view(ikm, 16), {}, "header", key);
        age::HmacKey(view(key.data(), key.size())).mac(mac, header);
        age::hkdfSha256(view(ikm, 16), view(salt, 16), "payload", key);
        benchmark::DoNotOptimize(mac);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_AgeKeySchedule)->Unit(benchmark::kMicrosecond);

// The floor of reading: libyaml's events, dropped as they come.
void BM_LibyamlEvents(benchmark::State& state) {
    const auto doc = largestDocument();
    if (!doc) {
        state.SkipWithError("no stream at " TESSERMOOR_BENCH_DOC);
        return;
    }
    for (auto _ : state) {
        yaml_parser_t parser;
        yaml_parser_initialize(&parser);
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(doc->data()), doc->size());
        yaml_event_t event;
        bool done = false;
        while (!done && yaml_parser_parse(&parser, &event)) {
            done = event.type == YAML_STREAM_END_EVENT;
            yaml_event_delete(&event);
        }
        yaml_parser_delete(&parser);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->size()));
}
BENCHMARK(BM_LibyamlEvents)->Unit(benchmark::kMillisecond);

void BM_YamlDecode(benchmark::State& state) {
    const auto doc = largestDocument();
    if (!doc) {
        state.SkipWithError("no stream at " TESSERMOOR_BENCH_DOC);
        return;
    }
    for (auto _ : state) {
        auto decoded = yaml::decode(*doc);
        if (decoded.outcome != yaml::Outcome::Mapping) {
            state.SkipWithError("the document does not read as a mapping");
            return;
        }
        benchmark::DoNotOptimize(decoded.mapping.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->size()));
}
BENCHMARK(BM_YamlDecode)->Unit(benchmark::kMillisecond);

void BM_YamlEncode(benchmark::State& state) {
    const auto doc = largestDocument();
    if (!doc) {
        state.SkipWithError("no stream at " TESSERMOOR_BENCH_DOC);
        return;
    }
    const auto decoded = yaml::decode(*doc);
    if (decoded.outcome != yaml::Outcome::Mapping) {
        state.SkipWithError("the document does not read as a mapping");
        return;
    }
    std::size_t written = 0;
    for (auto _ : state) {
        auto out = yaml::encode(decoded.mapping);
        written = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}
BENCHMARK(BM_YamlEncode)->Unit(benchmark::kMillisecond);

// 100 MB of the real streams, repeated.
void BM_SplitDocs(benchmark::State& state) {
    std::vector<std::string> streams;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(TESSERMOOR_BENCH_STREAMS, ec)) {
        if (entry.path().extension() != ".yaml") continue;
        if (auto s = readFile(entry.path()); s && !s->empty()) streams.push_back(std::move(*s));
    }
    if (streams.empty()) {
        state.SkipWithError("no streams in " TESSERMOOR_BENCH_STREAMS);
        return;
    }
    std::string stream;
    stream.reserve(100'000'000 + (4 << 20));
    for (std::size_t i = 0; stream.size() < 100'000'000; ++i) {
        stream += streams[i % streams.size()];
        if (stream.back() != '\n') stream += '\n';
    }
    for (auto _ : state) {
        auto docs = decrypt::splitDocs(stream);
        benchmark::DoNotOptimize(docs.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_SplitDocs)->Unit(benchmark::kMillisecond);

// Base64 both ways over 1 MiB: decryptValue decodes every value, Secret data is encoded.
void BM_Base64Decode(benchmark::State& state) {
    const std::string encoded = text::base64Encode(support::randomBytes(1 << 20));
    for (auto _ : state) {
        auto bytes = text::base64Decode(encoded, text::Base64Variant::Padded);
        benchmark::DoNotOptimize(bytes->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMicrosecond);

void BM_Base64Encode(benchmark::State& state) {
    const std::string bytes = support::randomBytes(1 << 20);
    for (auto _ : state) {
        auto encoded = text::base64Encode(bytes);
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMicrosecond);

// A Secret of n values on one thread and on two, the pool started and stopped in each run:
// where threads begin to pay, which sets decrypt::kValuesPerThread. Wall time.
void BM_ProcessManifestsThreads(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    const auto threads = static_cast<unsigned>(state.range(1));
    std::string stream = "kind: Secret\ndata:\n";
    for (int i = 0; i < n; ++i) stream += "  k" + std::to_string(i) + ": " + support::encryptValue("value") + "\n";
    const std::string key = support::testIdentityText();
    for (auto _ : state) {
        auto r = decrypt::processStream(stream, key, threads);
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ProcessManifestsThreads)
    ->ArgsProduct({{1, 2, 4, 8, 16, 32}, {1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
