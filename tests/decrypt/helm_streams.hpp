// SPDX-License-Identifier: Apache-2.0
// The real rendered Helm streams of the peer test data, with encrypted values put into their
// documents: for the tests that run whole charts through the program.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "decrypt/internal.hpp"
#include "support/age_writer.hpp"
#include "support/files.hpp"
#include "yaml/yaml.hpp"

namespace helm_streams {

struct Stream {
    std::string name;  // the file's name
    std::string text;
};

// Every stream of the peer test data; none where that folder is absent.
inline std::optional<std::vector<Stream>> all() {
    const auto dir = support::peerData("helm-streams");
    if (!dir) return std::nullopt;
    std::vector<Stream> out;
    for (const auto& entry : std::filesystem::directory_iterator(*dir)) {
        if (entry.path().extension() != ".yaml") continue;
        out.push_back({entry.path().filename().string(), support::readFile(entry.path().string())});
    }
    return out;
}

// The key of the value put into document n, and its plaintext.
inline std::string injectedKey(std::size_t n) { return "zz-injected-" + std::to_string(n); }
inline std::string injectedPlaintext(std::size_t n) { return "plain " + std::to_string(n); }

// The stream's documents, each mapping document that `take` accepts given a first entry
// injectedKey(n): the encrypted injectedPlaintext(n), n its place among the documents.
struct Injected {
    std::vector<std::string> docs;
    std::vector<std::size_t> given;  // the places of the documents given a value
    std::string joined() const {
        std::string s;
        for (const auto& d : docs) s += "---\n" + d + "\n";
        return s;
    }
};
inline Injected inject(std::string_view stream, const std::function<bool(const yaml::Mapping&)>& take) {
    Injected out;
    for (std::string_view doc : decrypt::splitDocs(stream)) {
        std::string d(decrypt::docText(doc).trimmed);
        const yaml::Decoded decoded = yaml::decode(d);
        if (decoded.outcome == yaml::Outcome::Mapping && take(decoded.mapping)) {
            const std::size_t n = out.docs.size();
            out.given.push_back(n);
            d = injectedKey(n) + ": " + support::encryptValue(injectedPlaintext(n)) + "\n" + d;
        }
        out.docs.push_back(std::move(d));
    }
    return out;
}

}  // namespace helm_streams
