#include "age/crypto.hpp"

#include <sodium.h>

#include <cstdlib>

namespace age {

void ensureSodium() {
    // sodium_init only fails when the system offers no randomness source; nothing can work then.
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();
}

void wipe(void* p, std::size_t n) { sodium_memzero(p, n); }

}  // namespace age
