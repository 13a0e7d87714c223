#include <cstdlib>
#include <new>

#include "platform/platform.hpp"

namespace platform {

Buffer::~Buffer() { std::free(data_); }

void Buffer::reserveMore(std::size_t more) {
    std::size_t want = capacity_ + (capacity_ > more ? capacity_ : more);
    if (want < capacity_) throw std::bad_alloc();
    void* grown = std::realloc(data_, want);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = want;
}

}  // namespace platform
