// SPDX-License-Identifier: Apache-2.0
// File helpers for tests: fixtures of this repository and the optional peer test data.
#pragma once

#include <optional>
#include <string>

namespace support {

// Whole content of a file; fails the calling test when the file cannot be read.
std::string readFile(const std::string& path);

// Path of a file under tests/testdata/.
std::string fixturePath(const std::string& name);

// What the program writes on standard error when no key source is present: the fixture
// cli/missing-key.txt, which the keychain's shell test compares with as well.
std::string missingKeyMessage();

// A new, empty folder under the system's folder for temporary files, named prefix-<random>,
// with forward slashes only (Windows takes them too, and they need no quoting in messages).
// Fails the calling test when none can be made.
std::string makeTempDir(const std::string& prefix);

// Path of a folder of the peer test data (age-vectors, helm-streams, yaml-test-suite),
// or nothing when that folder is absent on this machine.
std::optional<std::string> peerData(const std::string& folder);

}  // namespace support
