// SPDX-License-Identifier: Apache-2.0
#ifdef _WIN32

// clang-format off
#include <windows.h>
// clang-format on

#include <bit>

#include "platform/platform.hpp"

namespace platform {

// Counts the set bits of the process's affinity mask: 0b1011 gives 3. If the call fails or the
// mask is zero, the system's processor count stands in, never below 1.
unsigned usableCpus() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
    }
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
}

}  // namespace platform

#endif
