// SPDX-License-Identifier: Apache-2.0
// Writes the benchmark workloads: manifest streams as Helm hands them to the program, built
// from real rendered charts, with encrypted values made by the test age writer.
//
//   tessermoor_workloads OUTDIR [STREAMS_DIR]
//   tessermoor_workloads --one-value MIB FILE    one Secret, one value of MIB MiB (bench/limits)
//   tessermoor_workloads --memory OUTDIR         large plain values beside a small encrypted one
//                                                (bench/memory)
//
// OUTDIR receives key.txt (the identity that opens every value), one .yaml file per workload,
// and workloads.tsv with one line per workload: name, file, size in bytes, number of encrypted
// values, how the program is fed (stdin: a redirected file, pipe: cat file | program) and which
// floor it is measured against. typical, umbrella, fleet and large-secret have the shapes Helm
// renders (every object under 1 MiB); many and big are stress shapes beyond what Kubernetes
// stores, kept to check results and memory.

#include <sodium.h>
#include <yaml.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decrypt/internal.hpp"
#include "support/age_writer.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = "AGE-ENC:";
constexpr std::string_view kAddedKey = "tessermoorBenchValue";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return std::move(s).str();
}

bool writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out);
}

// Every plaintext differs from every other, so every encrypted value does too.
std::string plaintextFor(std::string_view workload, std::size_t index) {
    unsigned char salt[8];
    randombytes_buf(salt, sizeof salt);
    char hex[2 * sizeof salt + 1];
    sodium_bin2hex(hex, sizeof hex, salt, sizeof salt);
    return std::string(workload) + "-secret-" + std::to_string(index) + "-" + hex;
}

// A Secret whose values alternate between data and stringData.
std::string secretDoc(std::string_view workload, std::size_t number, std::size_t values, std::size_t& made) {
    std::string data, stringData;
    for (std::size_t i = 0; i < values; ++i) {
        std::string& field = i % 2 == 0 ? data : stringData;
        field += "  key-" + std::to_string(i) + ": " + support::encryptValue(plaintextFor(workload, made++)) + "\n";
    }
    std::string doc = "# Source: bench/templates/secret.yaml\napiVersion: v1\nkind: Secret\nmetadata:\n  name: ";
    doc += std::string(workload) + "-credentials-" + std::to_string(number) + "\n  namespace: default\n";
    doc += "  labels:\n    app.kubernetes.io/managed-by: Helm\ntype: Opaque\ndata:\n" + data;
    if (!stringData.empty()) doc += "stringData:\n" + stringData;
    return doc;
}

// What libyaml reads at the top of a text's first document.
struct Top {
    bool blockMapping = false;  // the document is a block mapping
    bool hasAddedKey = false;   // kAddedKey is one of its keys
    std::string kind;           // the value of its key "kind", when that is a scalar
};

Top readTop(std::string_view text) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    Top top;
    int depth = 0;
    bool atKey = true, wellFormed = true;
    std::string lastKey;
    for (bool done = false; !done;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) {
            wellFormed = false;
            break;
        }
        // A node that starts at the top level of the mapping is a key or a value, in turn.
        const bool topNode = depth == 1 && (event.type == YAML_SCALAR_EVENT || event.type == YAML_ALIAS_EVENT ||
                                            event.type == YAML_MAPPING_START_EVENT ||
                                            event.type == YAML_SEQUENCE_START_EVENT);
        if (topNode) {
            const bool scalar = event.type == YAML_SCALAR_EVENT;
            const std::string_view value =
                scalar ? std::string_view(reinterpret_cast<const char*>(event.data.scalar.value),
                                          event.data.scalar.length)
                       : std::string_view();
            if (atKey) {
                lastKey = value;
                if (scalar && value == kAddedKey) top.hasAddedKey = true;
            } else if (scalar && lastKey == "kind") {
                top.kind = value;
            }
            atKey = !atKey;
        }
        switch (event.type) {
            case YAML_MAPPING_START_EVENT:
                if (depth == 0) top.blockMapping = event.data.mapping_start.style == YAML_BLOCK_MAPPING_STYLE;
                ++depth;
                break;
            case YAML_SEQUENCE_START_EVENT:
                ++depth;
                break;
            case YAML_MAPPING_END_EVENT:
            case YAML_SEQUENCE_END_EVENT:
                --depth;
                break;
            case YAML_DOCUMENT_END_EVENT:
            case YAML_STREAM_END_EVENT:
                done = true;
                break;
            default:
                break;
        }
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    if (!wellFormed) return {};
    return top;
}

std::vector<fs::path> streamFiles(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() == ".yaml" && entry.file_size() > 0) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

struct Workload {
    std::string name;
    std::string text;
    std::size_t values;
    std::string feed;
    std::string floor;
};

Workload typical(const std::vector<fs::path>& files) {
    // A chart of one ingress controller (about 19 KB) and its credentials.
    auto chart = std::find_if(files.begin(), files.end(),
                              [](const fs::path& p) { return p.filename() == "03-ingress-nginx-official.yaml"; });
    std::string text = readFile(chart != files.end() ? *chart : files.front());
    if (text.back() != '\n') text += '\n';
    std::size_t made = 0;
    text += "---\n" + secretDoc("typical", 0, 8, made);
    return {"typical", std::move(text), made, "stdin", "cat"};
}

Workload umbrella(const std::vector<fs::path>& files) {
    std::string text;
    std::size_t made = 0, mappings = 0;
    for (const auto& file : files) {
        const std::string stream = readFile(file);
        for (auto doc : decrypt::splitDocs(stream)) {
            std::string out(doc);
            // A Secret's top-level values are never decrypted: only other kinds get one.
            const Top top = readTop(doc);
            if (top.blockMapping && !top.kind.empty() && top.kind != "Secret" && mappings++ % 2 == 0) {
                std::string changed = out + "\n" + std::string(kAddedKey) + ": " +
                                      support::encryptValue(plaintextFor("umbrella", made)) + "\n";
                if (readTop(changed).hasAddedKey) {
                    out = std::move(changed);
                    ++made;
                }
            }
            text += "---\n" + out;
            if (text.back() != '\n') text += '\n';
        }
    }
    for (std::size_t i = 0; i < 200; ++i) text += "---\n" + secretDoc("umbrella", i, 10, made);
    return {"umbrella", std::move(text), made, "stdin", "umbrella"};
}

// A render of many releases: the real charts kRepeats times over (documents of 1 MiB or more
// left out, as Kubernetes stores nothing that large), with kFleetSecrets Secrets of ten values
// spread among them, a share after each chart.
constexpr std::size_t kRepeats = 5;
constexpr std::size_t kFleetSecrets = 2'000;
constexpr std::size_t kLargestObject = std::size_t{1} << 20;

Workload fleet(const std::vector<fs::path>& files) {
    std::vector<std::string> charts;
    for (const auto& file : files) {
        const std::string stream = readFile(file);
        std::string chart;
        for (auto doc : decrypt::splitDocs(stream)) {
            if (doc.size() >= kLargestObject) continue;
            chart += "---\n";
            chart += doc;
            if (chart.back() != '\n') chart += '\n';
        }
        if (!chart.empty()) charts.push_back(std::move(chart));
    }
    std::string text;
    std::size_t made = 0, secrets = 0;
    const std::size_t releases = kRepeats * charts.size();
    for (std::size_t r = 0; r < releases; ++r) {
        text += charts[r % charts.size()];
        // Release r ends with the Secrets up to its share of the total.
        for (const std::size_t upTo = kFleetSecrets * (r + 1) / releases; secrets < upTo; ++secrets) {
            text += "---\n" + secretDoc("fleet", secrets, 10, made);
        }
    }
    return {"fleet", std::move(text), made, "stdin", "umbrella"};
}

// A chart and its one large Secret: a binary value of 700 KiB under data, whose object stays
// under 1 MiB written either way.
constexpr std::size_t kLargeSecretBytes = 700 * 1024;

Workload largeSecret(const std::vector<fs::path>& files) {
    Workload w = typical(files);
    std::string plaintext(kLargeSecretBytes, '\0');
    randombytes_buf(plaintext.data(), plaintext.size());
    w.text += "---\n# Source: bench/templates/bundle.yaml\napiVersion: v1\nkind: Secret\nmetadata:\n"
              "  name: large-secret-bundle\ntype: Opaque\ndata:\n  bundle.bin: ";
    w.text += support::encryptValue(plaintext);
    w.text += "\n";
    sodium_memzero(plaintext.data(), plaintext.size());
    w.name = "large-secret";
    w.values += 1;
    w.floor = "umbrella";
    return w;
}

Workload many() {
    std::size_t made = 0;
    return {"many", "---\n" + secretDoc("many", 0, 20'000, made), made, "stdin", "many"};
}

Workload big(std::size_t mib = 32) {
    std::string plaintext(mib << 20, '\0');
    randombytes_buf(plaintext.data(), plaintext.size());
    std::string text = "---\n# Source: bench/templates/blob.yaml\napiVersion: v1\nkind: Secret\nmetadata:\n"
                       "  name: big-blob\ntype: Opaque\ndata:\n  blob.bin: ";
    text += support::encryptValue(plaintext);
    text += "\n";
    sodium_memzero(plaintext.data(), plaintext.size());
    return {"big", std::move(text), 1, "stdin", "big"};
}

Workload passthrough(const std::vector<fs::path>& files) {
    std::vector<std::string> streams;
    for (const auto& file : files) streams.push_back(readFile(file));
    std::string text;
    text.reserve(100'000'000 + (4u << 20));
    for (std::size_t i = 0; text.size() < 100'000'000; ++i) {
        text += streams[i % streams.size()];
        if (text.back() != '\n') text += '\n';
    }
    return {"passthrough", std::move(text), 0, "pipe", "cat"};
}

// Text of n bytes from the characters of base64, in a pattern that does not repeat soon.
std::string base64Text(std::size_t n) {
    const std::string_view chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s(n, 'Q');
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 1; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = chars[x % 64];
    }
    return s;
}

// The shapes that hold memory: a ConfigMap of large plain values (one of 45 MB or 150 MB on one
// line, a literal block of 45 MB in lines of 76, 45 MB quoted either way, 45 MB of words), 1,000
// values of 45 KB in one document or one each in 1,000 documents, 20,000 values of 2.2 KB and
// 100,000 of 400 bytes in one document; beside each, one small
// encrypted value, so that the document is read and written again.
bool writeMemoryWorkloads(const fs::path& out) {
    constexpr std::size_t kMB = 1000 * 1000;
    const std::string small = support::encryptValue("small");
    const auto configMap = [&](std::string_view name, std::string_view data) {
        return "---\n# Source: bench/templates/configmap.yaml\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " +
               std::string(name) + "\ndata:\n" + std::string(data) + "  small: " + small + "\n";
    };
    std::string words;
    while (words.size() < 45 * kMB) words += "lorem ipsum dolor sit amet ";
    words.resize(45 * kMB - 1);
    std::string block;
    const std::string line = base64Text(76);
    for (std::size_t i = 0; i < 45 * kMB / 81; ++i) block += "    " + line + "\n";
    const std::string medium = base64Text(45'000);
    std::string mediumData, mediumDocs;
    for (int i = 0; i < 1000; ++i) {
        mediumData += "  v" + std::to_string(i) + ": " + medium + "\n";
        mediumDocs += configMap("m" + std::to_string(i), "  v: " + medium + "\n");
    }
    std::string small2k, small400;
    const std::string value2k = base64Text(2200), value400 = base64Text(400);
    for (int i = 0; i < 20'000; ++i) small2k += "  v" + std::to_string(i) + ": " + value2k + "\n";
    for (int i = 0; i < 100'000; ++i) small400 += "  v" + std::to_string(i) + ": " + value400 + "\n";
    const std::pair<std::string, std::string> files[] = {
        {"plain45", configMap("big", "  big: " + base64Text(45 * kMB) + "\n")},
        {"plain150", configMap("big", "  big: " + base64Text(150 * kMB) + "\n")},
        {"block45", configMap("big", "  big: |\n" + block)},
        {"dquoted45", configMap("big", "  big: \"" + base64Text(45 * kMB) + "\"\n")},
        {"squoted45", configMap("big", "  big: '" + base64Text(45 * kMB) + "'\n")},
        {"words45", configMap("big", "  big: " + words + "\n")},
        {"medium45", configMap("medium", mediumData)},
        {"meddocs45", mediumDocs},
        {"small2k", configMap("small", small2k)},
        {"small400", configMap("small", small400)},
    };
    if (!writeFile(out / "key.txt", std::string(support::testIdentityText()) + "\n")) return false;
    for (const auto& [name, text] : files) {
        if (!writeFile(out / (name + ".yaml"), text)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4 || sodium_init() < 0) {
        std::fprintf(stderr, "usage: tessermoor_workloads OUTDIR [STREAMS_DIR]\n"
                             "       tessermoor_workloads --one-value MIB FILE\n"
                             "       tessermoor_workloads --memory OUTDIR\n");
        return 2;
    }
    // One Secret with one value of MIB mebibytes, as big is made: for runs under memory limits.
    if (std::string_view(argv[1]) == "--one-value") {
        const long mib = argc == 4 ? std::strtol(argv[2], nullptr, 10) : 0;
        if (mib <= 0 || mib > 4096) {
            std::fprintf(stderr, "usage: tessermoor_workloads --one-value MIB FILE\n");
            return 2;
        }
        return writeFile(argv[3], big(static_cast<std::size_t>(mib)).text) ? 0 : 1;
    }
    if (std::string_view(argv[1]) == "--memory") {
        if (argc != 3) {
            std::fprintf(stderr, "usage: tessermoor_workloads --memory OUTDIR\n");
            return 2;
        }
        std::error_code ec;
        fs::create_directories(argv[2], ec);
        if (writeMemoryWorkloads(argv[2])) return 0;
        std::fprintf(stderr, "tessermoor_workloads: cannot write to %s\n", argv[2]);
        return 1;
    }
    if (argc == 4) {
        std::fprintf(stderr, "usage: tessermoor_workloads OUTDIR [STREAMS_DIR]\n");
        return 2;
    }
    const fs::path out = argv[1];
    const auto files = streamFiles(argc == 3 ? argv[2] : TESSERMOOR_BENCH_STREAMS);
    // The stress workloads need no chart; the others are left out, and said so.
    if (files.empty()) {
        std::fprintf(stderr,
                     "tessermoor_workloads: no manifest streams in %s: writing only many and big "
                     "(typical, umbrella, fleet, large-secret and passthrough need real charts)\n",
                     argc == 3 ? argv[2] : TESSERMOOR_BENCH_STREAMS);
    }
    std::error_code ec;
    fs::create_directories(out, ec);
    if (!writeFile(out / "key.txt", std::string(support::testIdentityText()) + "\n")) {
        std::fprintf(stderr, "tessermoor_workloads: cannot write to %s\n", out.c_str());
        return 1;
    }

    std::string table;
    auto add = [&](Workload w) {
        if (w.values == 0 && w.text.find(kMarker) != std::string::npos) {
            std::fprintf(stderr, "tessermoor_workloads: the streams already hold the marker\n");
            return false;
        }
        const std::string file = w.name + ".yaml";
        if (!writeFile(out / file, w.text)) {
            std::fprintf(stderr, "tessermoor_workloads: cannot write %s\n", (out / file).c_str());
            return false;
        }
        table += w.name + "\t" + file + "\t" + std::to_string(w.text.size()) + "\t" + std::to_string(w.values) +
                 "\t" + w.feed + "\t" + w.floor + "\n";
        return true;
    };
    const bool made = files.empty()
                          ? add(many()) && add(big())
                          : add(typical(files)) && add(umbrella(files)) && add(fleet(files)) &&
                                add(largeSecret(files)) && add(many()) && add(big()) && add(passthrough(files));
    if (!made) return 1;
    return writeFile(out / "workloads.tsv", table) ? 0 : 1;
}
