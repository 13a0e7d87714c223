// SPDX-License-Identifier: Apache-2.0
// Key material in memory: the one place that holds and wipes it.
//
// Wiped, when it is no longer needed and on every way out (failures and allocation failures
// included): the key text from whichever source it came, the key file's bytes as read, the
// identity's secret scalar, X25519 shared secrets, file keys, every key derived from them and
// the HMAC states keyed with any of these. All wiping goes through `wipe`, which the compiler
// cannot drop as a dead store.
//
// Not wiped: the manifest stream, the encrypted values and the plaintexts. The program exists
// to write the plaintexts to standard output; they stand in the value tree, in the written
// documents and in the output, and wiping some of those copies would promise a protection the
// program cannot give. (A payload that fails authentication is wiped, since none of it is ever
// written.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

namespace secret {

// Zeroes n bytes at p, in a way the compiler keeps.
void wipe(void* p, std::size_t n) noexcept;

// Bytes of a size fixed when they are made, wiped when they are dropped. They never move in
// memory: a growing buffer would leave copies behind in the blocks it gives up.
class Bytes {
public:
    Bytes() = default;
    explicit Bytes(std::size_t size);  // zero-filled
    static Bytes copyOf(std::string_view bytes);

    Bytes(Bytes&& other) noexcept;
    Bytes& operator=(Bytes&& other) noexcept;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes();

    char* data() { return data_.get(); }
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_.get(), size_}; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

// A key of N bytes, wiped when it is dropped; a move wipes the source.
template <std::size_t N>
class Key {
public:
    using Array = std::array<std::uint8_t, N>;

    Key() = default;
    explicit Key(const Array& bytes) : bytes_(bytes) {}
    Key(Key&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_.data(), N); }
    Key& operator=(Key&&) = delete;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { wipe(bytes_.data(), N); }

    Array& bytes() { return bytes_; }
    const Array& bytes() const { return bytes_; }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    std::span<std::uint8_t, N> span() { return bytes_; }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), N}; }

private:
    Array bytes_{};
};

// A plain value holding key material (a hash or MAC state), wiped when it is dropped.
template <class T>
class Wiped {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Wiped() = default;
    explicit Wiped(const T& v) : value(v) {}
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { wipe(&value, sizeof value); }

    T value{};
};

// Wipes a container's bytes when the scope ends, on every way out. The container must not
// have moved its bytes meanwhile (reserve first).
template <class Container>
class WipeOnExit {
public:
    explicit WipeOnExit(Container& c) : c_(c) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { wipe(c_.data(), c_.size() * sizeof(*c_.data())); }

private:
    Container& c_;
};

// Wipes n bytes at p when the scope ends, unless keep() was called first: a buffer that holds
// plaintext only until an operation has succeeded.
class WipeUnlessKept {
public:
    WipeUnlessKept(void* p, std::size_t n) : p_(p), n_(n) {}
    WipeUnlessKept(const WipeUnlessKept&) = delete;
    WipeUnlessKept& operator=(const WipeUnlessKept&) = delete;
    ~WipeUnlessKept() {
        if (!kept_) wipe(p_, n_);
    }
    void keep() { kept_ = true; }

private:
    void* p_;
    std::size_t n_;
    bool kept_ = false;
};

}  // namespace secret
