// SPDX-License-Identifier: Apache-2.0
#if !defined(__linux__) && !defined(_WIN32)

#include "platform/platform.hpp"

namespace platform {

// No keychain is read on other systems.
Result<secret::Bytes> keychainKey() { return secret::Bytes(); }

}  // namespace platform

#endif
