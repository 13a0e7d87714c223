// SPDX-License-Identifier: Apache-2.0
// What writing a tree in pieces allocates, counted through this program's own global
// operator new: a large plain string is handed over, not copied.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "yaml/yaml.hpp"

namespace {

// Bytes asked for while counting is on; bytes held at any time, and the most held since
// the peak was last reset. Each block keeps its size in front of it.
bool counting = false;
std::size_t allocated = 0;
std::size_t live = 0;
std::size_t peak = 0;
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* allocate(std::size_t n) {
    if (counting) allocated += n;
    if (auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader))) {
        *reinterpret_cast<std::size_t*>(p) = n;
        live += n;
        if (live > peak) peak = live;
        return p + kHeader;
    }
    throw std::bad_alloc();
}

void release(void* p) {
    if (p == nullptr) return;
    auto* block = static_cast<unsigned char*>(p) - kHeader;
    live -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

constexpr std::size_t kValue = 40u << 20;

// A Secret as a chart renders it, with one large base64 value.
yaml::Mapping secret() {
    std::string value;
    value.reserve(kValue);
    while (value.size() < kValue) value += "QUJDRGVm";
    yaml::Mapping data;
    data.emplace_back("big", yaml::Node(std::move(value)));
    data.emplace_back("small", yaml::Node(std::string("c2VjcmV0")));
    yaml::Mapping meta;
    meta.emplace_back("name", yaml::Node(std::string("s")));
    yaml::Mapping doc;
    doc.emplace_back("apiVersion", yaml::Node(std::string("v1")));
    doc.emplace_back("kind", yaml::Node(std::string("Secret")));
    doc.emplace_back("metadata", yaml::Node(std::move(meta)));
    doc.emplace_back("data", yaml::Node(std::move(data)));
    return doc;
}

template <class F>
std::size_t bytesAllocatedBy(F&& f) {
    allocated = 0;
    counting = true;
    f();
    counting = false;
    return allocated;
}

TEST(PiecesMemory, LargeValueIsHandedOver) {
    const yaml::Mapping tree = secret();
    std::string text;
    // The whole text in one string holds the value a second time.
    EXPECT_GE(bytesAllocatedBy([&] { text = yaml::encode(tree); }), kValue);

    yaml::Mapping given = secret();
    yaml::Pieces pieces;
    const std::size_t bytes = bytesAllocatedBy([&] { pieces = yaml::encodePieces(std::move(given)); });
    EXPECT_LT(bytes, std::size_t{64} << 10);

    std::size_t gathered = 0;  // room held by the pieces other than the value
    std::string joined;
    joined.reserve(text.size());
    for (const auto& p : pieces) {
        joined += p;
        if (p.size() != kValue) gathered += p.owned().capacity();
    }
    EXPECT_EQ(pieces.size(), 3u);
    EXPECT_LT(gathered, std::size_t{4} << 10);
    EXPECT_TRUE(joined == text);
}

// Values too short to be handed over are copied into the text, which then ends as a piece
// whenever its buffer is full: it is never moved to a larger buffer, as one string is.
TEST(PiecesMemory, GatheredTextIsNotReallocated) {
    std::string value;
    while (value.size() < 1000) value += "QUJDRGVm";
    yaml::Mapping data;
    for (int i = 0; i < 20000; ++i) data.emplace_back("v" + std::to_string(i), yaml::Node(std::string(value)));
    yaml::Mapping doc;
    doc.emplace_back("data", yaml::Node(std::move(data)));
    const std::string text = yaml::encode(doc);

    yaml::Pieces pieces;
    const std::size_t bytes = bytesAllocatedBy([&] { pieces = yaml::encodePieces(std::move(doc)); });
    EXPECT_LT(bytes, text.size() + text.size() / 4);
    std::size_t room = 0;
    std::string joined;
    for (const auto& p : pieces) {
        room += p.owned().capacity();
        joined += p;
    }
    EXPECT_LT(room, text.size() + text.size() / 8);
    EXPECT_TRUE(joined == text);
}

// Strings too short to be handed over are freed as soon as they are copied into the text, so
// that the text does not grow beside the whole tree: what is held beyond the tree at the start
// stays under half the text (its own slack, the written order), where the whole text would
// otherwise be held beside the whole tree. Short strings (keys
// here) stay till the tree goes.
TEST(PiecesMemory, CopiedStringsAreGivenBack) {
    for (const std::size_t size : {std::size_t{256}, std::size_t{1000}, std::size_t{4000}}) {
        std::string value;
        while (value.size() < size) value += "QUJDRGVm";
        value.resize(size);
        yaml::Mapping data;
        for (int i = 0; i < 10000; ++i) data.emplace_back("v" + std::to_string(i), yaml::Node(std::string(value)));
        yaml::Mapping doc;
        doc.emplace_back("data", yaml::Node(std::move(data)));
        const std::string text = yaml::encode(doc);

        const std::size_t before = live;
        peak = live;
        yaml::Pieces pieces = yaml::encodePieces(std::move(doc));
        const std::size_t beyond = peak - before;
        EXPECT_LT(beyond, text.size() / 2) << size << "-byte strings: " << beyond << " bytes beyond the tree for "
                                           << text.size() << " bytes of text";
        std::string joined;
        for (const auto& p : pieces) joined += p;
        EXPECT_TRUE(joined == text) << size;
    }
}

}  // namespace
