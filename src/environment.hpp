// SPDX-License-Identifier: Apache-2.0
// The environment as the folders below main see it: through a lookup that main hands them
// (platform::getEnv), so that tests need not touch the real environment.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// The value of an environment variable; the empty text when it is not set.
using EnvLookup = std::function<std::string(std::string_view name)>;
