// SPDX-License-Identifier: Apache-2.0
// tessermoor_pieces encode|pieces [MB [VALUES [LARGE]]]: writes a Secret whose data holds VALUES
// plain values (default 1) of MB megabytes together (default 44.7, the big workload's value)
// to stdout, with yaml::encode or with yaml::encodePieces (strings of LARGE bytes and more
// handed over, default yaml::kLargePiece), so that /usr/bin/time shows the peak memory and
// time of each.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "yaml/yaml.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[1], "encode") != 0 && std::strcmp(argv[1], "pieces") != 0)) {
        std::fprintf(stderr, "usage: tessermoor_pieces encode|pieces [MB [VALUES [LARGE]]]\n");
        return 2;
    }
    const double mb = argc > 2 ? std::atof(argv[2]) : 44.7;
    const long values = argc > 3 ? std::atol(argv[3]) : 1;
    const std::size_t large = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : yaml::kLargePiece;
    if (mb <= 0 || values < 1) return 2;
    const auto size = static_cast<std::size_t>(mb * 1e6 / static_cast<double>(values));

    // Built by reading a small text, then given its values.
    yaml::Decoded decoded = yaml::decode("apiVersion: v1\nkind: Secret\ndata: {}\n");
    if (decoded.outcome != yaml::Outcome::Mapping) return 1;
    yaml::Mapping& doc = decoded.mapping;
    std::string entries;
    for (long i = 0; i < values; ++i) {
        entries += 'v';
        entries += std::to_string(i);
        entries += ": x\n";
    }
    yaml::Decoded data = yaml::decode(entries);
    if (data.outcome != yaml::Outcome::Mapping) return 1;
    for (auto& e : data.mapping) {
        std::string& value = *e.second.get_if<std::string>();
        value.clear();
        value.reserve(size);
        while (value.size() + 8 <= size) value += "QUJDRGVm";
        value.append(size - value.size(), 'A');
    }
    doc.back().second = yaml::Node(std::move(data.mapping));

    std::size_t written = 0;
    if (std::strcmp(argv[1], "encode") == 0) {
        const std::string text = yaml::encode(doc);
        written += std::fwrite(text.data(), 1, text.size(), stdout);
    } else {
        const yaml::Pieces pieces = yaml::encodePieces(std::move(doc), large);
        for (const auto& piece : pieces) written += std::fwrite(piece.data(), 1, piece.size(), stdout);
        std::size_t gathered = 0, room = 0;  // size and capacity of the pieces not handed over
        for (const auto& piece : pieces) {
            if (piece.size() >= large && piece.view().find('\n') == std::string_view::npos) continue;
            gathered += piece.size();
            room += piece.owned().capacity();
        }
        std::fprintf(stderr, "%zu pieces, gathered %zu bytes in %zu, ", pieces.size(), gathered, room);
    }
    std::fprintf(stderr, "%zu bytes written\n", written);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
