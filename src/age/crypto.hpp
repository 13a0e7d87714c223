// libsodium set-up and the handling of secrets in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace age {

// Initialises libsodium once; every entry point that touches it calls this first.
void ensureSodium();

// A fixed-size secret that is wiped when it goes out of scope.
template <std::size_t N>
struct SecretBytes {
    std::array<std::uint8_t, N> bytes{};

    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes();

    std::uint8_t* data() { return bytes.data(); }
    const std::uint8_t* data() const { return bytes.data(); }
    static constexpr std::size_t size() { return N; }
};

void wipe(void* p, std::size_t n);

template <std::size_t N>
SecretBytes<N>::~SecretBytes() {
    wipe(bytes.data(), N);
}

// Wipes a container's bytes when the scope ends (on every path out of a parser).
template <class Container>
struct WipeOnExit {
    Container& c;
    ~WipeOnExit() { wipe(c.data(), c.size() * sizeof(*c.data())); }
};
template <class Container>
WipeOnExit(Container&) -> WipeOnExit<Container>;

inline std::string_view asView(const std::uint8_t* p, std::size_t n) {
    return {reinterpret_cast<const char*>(p), n};
}

}  // namespace age
