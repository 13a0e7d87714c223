// SPDX-License-Identifier: Apache-2.0
#include "secret/secret.hpp"

#include <sodium.h>

#include <cstring>

namespace secret {

void wipe(void* p, std::size_t n) noexcept {
    if (n != 0) sodium_memzero(p, n);
}

Bytes::Bytes(std::size_t size) : data_(std::make_unique<char[]>(size)), size_(size) {}

Bytes Bytes::copyOf(std::string_view bytes) {
    Bytes b(bytes.size());
    if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
    return b;
}

Bytes::Bytes(Bytes&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) { other.size_ = 0; }

Bytes& Bytes::operator=(Bytes&& other) noexcept {
    if (this != &other) {
        wipe(data_.get(), size_);
        data_ = std::move(other.data_);
        size_ = other.size_;
        other.size_ = 0;
    }
    return *this;
}

Bytes::~Bytes() { wipe(data_.get(), size_); }

}  // namespace secret
