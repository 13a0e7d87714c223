// SPDX-License-Identifier: Apache-2.0
// Every input a fuzzer has found, run through the fuzz target's own entry point, so that a
// fault it showed stays fixed without clang or libFuzzer. The inputs lie in a folder per
// target beside this file; each is a test case of its own, named after its file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <iterator>
#include <string>
#include <vector>

// The targets' entry points, each compiled under a name of its own (see tests/CMakeLists.txt).
extern "C" int fuzzEntryDecode(const std::uint8_t* data, std::size_t size);
extern "C" int fuzzEntryProcess(const std::uint8_t* data, std::size_t size);
extern "C" int fuzzEntryAge(const std::uint8_t* data, std::size_t size);
extern "C" int fuzzEntryElide(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

using Entry = int (*)(const std::uint8_t*, std::size_t);

struct Target {
    const char* folder;
    Entry entry;
};

constexpr Target kTargets[] = {
    {"decode", fuzzEntryDecode},
    {"process", fuzzEntryProcess},
    {"age", fuzzEntryAge},
    {"elide", fuzzEntryElide},
};

struct Finding {
    std::string target;
    std::string path;
    Entry entry;
};

// Named by its file in test listings, not shown as raw bytes.
void PrintTo(const Finding& f, std::ostream* os) { *os << f.path; }

std::vector<Finding> findings() {
    std::vector<Finding> all;
    const fs::path root(TESSERMOOR_FUZZ_REGRESSIONS);
    for (const Target& t : kTargets) {
        std::error_code ec;
        std::vector<std::string> paths;
        for (fs::directory_iterator it(root / t.folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file()) paths.push_back(it->path().string());
        }
        std::sort(paths.begin(), paths.end());
        for (auto& p : paths) all.push_back({t.folder, std::move(p), t.entry});
    }
    return all;
}

std::string caseName(const testing::TestParamInfo<Finding>& info) {
    std::string name = info.param.target + "_" + fs::path(info.param.path).filename().string();
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

class FuzzFinding : public testing::TestWithParam<Finding> {};

// A fault the target checks for traps or is reported by a sanitizer, and ends this program.
TEST_P(FuzzFinding, PassesItsTarget) {
    std::ifstream in(GetParam().path, std::ios::binary);
    ASSERT_TRUE(in) << GetParam().path;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(GetParam().entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Found, FuzzFinding, testing::ValuesIn(findings()), caseName);

// The folders are where they are configured to be, and hold the findings kept so far.
TEST(FuzzFindings, AreThere) { EXPECT_GE(findings().size(), 4u); }

}  // namespace
