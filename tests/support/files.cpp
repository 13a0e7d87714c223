// SPDX-License-Identifier: Apache-2.0
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace support {

// Reads fixtures as raw bytes, makes temporary folders and looks up optional test data. Failures
// are recorded in the running test without stopping it, so callers still get a string, empty where
// no folder could be made. Fixture and test data paths start from folders set at build time.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string fixturePath(const std::string& name) { return std::string(TESSERMOOR_FIXTURES) + "/" + name; }

std::string missingKeyMessage() { return readFile(fixturePath("cli/missing-key.txt")); }

std::string makeTempDir(const std::string& prefix) {
    static std::mt19937_64 random{std::random_device{}()};
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    for (int attempt = 0; attempt < 100 && !ec; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
        std::filesystem::path dir = base / (prefix + "-" + suffix);
        // A name already taken gives false with ec clear, so the loop draws another; a real error
        // sets ec and ends the loop.
        if (std::filesystem::create_directory(dir, ec)) return dir.generic_string();
    }
    ADD_FAILURE() << "cannot make a temporary folder: " << ec.message();
    return {};
}

std::optional<std::string> peerData(const std::string& folder) {
    std::string path = std::string(TESSERMOOR_TESTDATA) + "/" + folder;
    std::error_code ec;
    // With ec, a failed lookup does not throw and counts as an absent folder.
    if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
    return path;
}

}  // namespace support
