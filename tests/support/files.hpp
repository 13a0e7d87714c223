// File helpers for tests: fixtures of this repository and the optional peer test data.
#pragma once

#include <optional>
#include <string>

namespace support {

// Whole content of a file; fails the calling test when the file cannot be read.
std::string readFile(const std::string& path);

// Path of a file under tests/testdata/.
std::string fixturePath(const std::string& name);

// Path of a folder of the peer test data (age-vectors, helm-streams, yaml-test-suite),
// or nothing when that folder is absent on this machine.
std::optional<std::string> peerData(const std::string& folder);

}  // namespace support
