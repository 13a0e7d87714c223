// SPDX-License-Identifier: Apache-2.0
// Key material in memory: the one place that holds and wipes it.
//
// Wiped, when it is no longer needed and on every way out (failures and allocation failures
// included): the key text from whichever source it came, the key file's bytes as read, the
// identity's secret scalar, X25519 shared secrets, file keys, every key derived from them and
// the HMAC states keyed with any of these. All wiping goes through `wipe`, which the compiler
// cannot drop as a dead store.
//
// Held in locked memory, so that it is not written to swap while it lives: everything these
// types hold (Bytes, Key, Wiped). Locking is best effort: where the system refuses it (a low
// RLIMIT_MEMLOCK, a container), the bytes stay where they are, unlocked, and nothing fails.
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
#include <new>
#include <span>
#include <string_view>
#include <type_traits>

namespace secret {

// Zeroes n bytes at p, in a way the compiler keeps.
void wipe(void* p, std::size_t n) noexcept;

namespace detail {

// Zero-filled memory for key material, of a size fixed when it is made: taken from locked
// pages where the system allows it, else from the ordinary heap. A move hands the memory
// over and leaves the source holding none; dropping it wipes it.
class Region {
public:
    Region() = default;
    explicit Region(std::size_t size);  // throws std::bad_alloc only when no memory is left at all
    Region(Region&& other) noexcept;
    Region& operator=(Region&& other) noexcept;
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
    ~Region();

    void* get() const { return p_; }
    std::size_t size() const { return size_; }

    enum class Source : std::uint8_t { None, Slot, Pages, Heap };

private:
    void release() noexcept;

    void* p_ = nullptr;
    std::size_t size_ = 0;
    Source source_ = Source::None;
};

// How many times, since the process started, a thread's own list of small regions ran dry
// and was filled from the list that all threads share (the one step of a small region that
// takes a lock). For tests.
std::size_t sharedSlotRefills();

}  // namespace detail

// Bytes of a size fixed when they are made, wiped when they are dropped. They never move in
// memory and cannot grow: the type has nothing that changes its size, since a growing buffer
// would leave copies behind in the blocks it gives up.
class Bytes {
public:
    Bytes() = default;
    explicit Bytes(std::size_t size) : region_(size) {}  // zero-filled
    static Bytes copyOf(std::string_view bytes);

    Bytes(Bytes&& other) noexcept = default;
    Bytes& operator=(Bytes&& other) noexcept = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() = default;

    char* data() { return static_cast<char*>(region_.get()); }
    const char* data() const { return static_cast<const char*>(region_.get()); }
    std::size_t size() const { return region_.size(); }
    bool empty() const { return region_.size() == 0; }
    std::string_view view() const { return {data(), size()}; }

private:
    detail::Region region_;
};

// A key of N bytes, wiped when it is dropped. A move hands the bytes over: the source holds
// none afterwards and may only be destroyed.
template <std::size_t N>
class Key {
public:
    using Array = std::array<std::uint8_t, N>;

    Key() : region_(sizeof(Array)), bytes_(new (region_.get()) Array{}) {}
    explicit Key(const Array& bytes) : region_(sizeof(Array)), bytes_(new (region_.get()) Array(bytes)) {}
    Key(Key&& other) noexcept : region_(std::move(other.region_)), bytes_(other.bytes_) { other.bytes_ = nullptr; }
    Key& operator=(Key&&) = delete;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() = default;  // the region wipes itself

    Array& bytes() { return *bytes_; }
    const Array& bytes() const { return *bytes_; }
    std::uint8_t* data() { return bytes_->data(); }
    const std::uint8_t* data() const { return bytes_->data(); }
    static constexpr std::size_t size() { return N; }
    std::span<std::uint8_t, N> span() { return *bytes_; }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_->data()), N}; }

private:
    detail::Region region_;
    Array* bytes_;
};

// A plain value holding key material (a hash or MAC state), wiped when it is dropped.
template <class T>
class Wiped {
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(alignof(T) <= 16, "a Region aligns its bytes to 16");

public:
    Wiped() : region_(sizeof(T)), value(*new (region_.get()) T{}) {}
    explicit Wiped(const T& v) : region_(sizeof(T)), value(*new (region_.get()) T(v)) {}
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() = default;  // the region wipes itself

private:
    detail::Region region_;  // before value: it holds value's bytes

public:
    T& value;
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

}  // namespace secret
