#include "support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace support {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string fixturePath(const std::string& name) { return std::string(TESSERMOOR_FIXTURES) + "/" + name; }

std::optional<std::string> peerData(const std::string& folder) {
    std::string path = std::string(TESSERMOOR_TESTDATA) + "/" + folder;
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
    return path;
}

}  // namespace support
