// SPDX-License-Identifier: Apache-2.0
#include "secret/secret.hpp"

#include <sodium.h>

#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

namespace secret {

void wipe(void* p, std::size_t n) noexcept {
    if (n != 0) sodium_memzero(p, n);
}

namespace {

// sodium_malloc needs the library initialised (it reads the page size and makes its canary
// there). Without it, key material is still held and wiped, on the heap.
bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Locked pages from libsodium: guard pages around them, mlock'ed where the limit allows (and
// silently not where it does not). The size is rounded up to a multiple of 16: sodium_malloc
// places the bytes at the end of their pages, so that keeps them aligned for any plain value.
void* lockedPages(std::size_t size) {
    if (!sodiumReady() || size > SIZE_MAX - 16) return nullptr;
    const std::size_t rounded = (size + 15) & ~std::size_t{15};
    void* p = sodium_malloc(rounded);
    if (p != nullptr) std::memset(p, 0, rounded);
    return p;
}

// Keys and MAC states are small and made per value, on every decrypting thread. A locking
// allocation of their own would cost several system calls and whole pages each, so they share
// slots cut from locked blocks. Blocks are kept for the life of the process, like the heap's
// own: keys in static storage may be dropped after any other static object.
//
// Each thread keeps its own list of free slots, so that taking and giving back a slot on the
// per-value path takes no lock that another thread waits on. A slot given back goes to the
// list of the thread that gives it, wherever it was taken. The shared list under the mutex is
// met only when a thread's list runs dry (growing by a block) and when a thread ends (its free
// slots go there, for the next thread to take).
class SlotPool {
public:
    static constexpr std::size_t kSlotSize = 256;  // an HMAC-SHA-256 state is 208 bytes
    static constexpr std::size_t kBlockSize = 16 * 1024;
    static constexpr std::size_t kSlotsPerBlock = kBlockSize / kSlotSize - 1;  // the first links the blocks

    static void* take() {
        Local& local = local_;
        if (local.free == nullptr) refill(local);
        char* slot = local.free;
        local.free = next(slot);
        setNext(slot, nullptr);  // slots are handed out zero-filled
        return slot;
    }

    // p was wiped by the caller.
    static void give(void* p) noexcept {
        char* slot = static_cast<char*>(p);
        Local& local = local_;
        if (local.ended) {
            std::lock_guard<std::mutex> lock(shared().mutex);
            setNext(slot, shared().free);
            shared().free = slot;
            return;
        }
        if (local.free == nullptr) watchExit();
        setNext(slot, local.free);
        local.free = slot;
    }

    // Times a thread took the shared list to fill its own, since the process started.
    static std::size_t refills() {
        std::lock_guard<std::mutex> lock(shared().mutex);
        return shared().refills;
    }

private:
    // Plain data, so that it is still there for keys dropped after the thread's exit handlers.
    struct Local {
        char* free = nullptr;
        bool ended = false;  // its free slots went back to the shared list
    };
    static thread_local Local local_;

    struct Shared {
        std::mutex mutex;
        char* free = nullptr;
        char* blocks = nullptr;
        std::size_t refills = 0;
    };
    static Shared& shared() {
        static Shared* const s = new Shared;
        return *s;
    }

    // At the thread's end its free slots go back to the shared list.
    struct ExitWatch {
        ~ExitWatch() {
            Local& local = local_;
            local.ended = true;
            if (local.free == nullptr) return;
            char* last = local.free;
            while (next(last) != nullptr) last = next(last);
            std::lock_guard<std::mutex> lock(shared().mutex);
            setNext(last, shared().free);
            shared().free = local.free;
            local.free = nullptr;
        }
    };
    static void watchExit() { static thread_local ExitWatch watch; }

    // A free slot links to the next in its last bytes, away from where a small key lay.
    static constexpr std::size_t kLink = kSlotSize - sizeof(char*);
    static char* next(char* slot) {
        char* n;
        std::memcpy(&n, slot + kLink, sizeof n);
        return n;
    }
    static void setNext(char* slot, char* n) { std::memcpy(slot + kLink, &n, sizeof n); }

    // At most a block's slots from the shared list, a new block first where it has none. Not
    // the whole list: threads running at once would then find it empty and grow a block each,
    // every time, while one of them held all the slots the ended threads gave back. A thread
    // past its end takes one slot at a time.
    static void refill(Local& local) {
        if (!local.ended) watchExit();
        Shared& s = shared();
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.refills;
        if (s.free == nullptr) grow(s);
        const std::size_t n = local.ended ? 1 : kSlotsPerBlock;
        char* last = s.free;
        for (std::size_t i = 1; i < n && next(last) != nullptr; ++i) last = next(last);
        local.free = s.free;
        s.free = next(last);
        setNext(last, nullptr);
    }

    // A block of locked pages, never given back. Not from sodium_malloc: its guard pages
    // would guard only the block's two ends, not one slot from the next, and they cost three
    // system calls more, and libsodium's set-up, on every run (a small chart's run is mostly
    // its start). Zero-filled as mapped.
    static char* lockedBlock() {
#ifdef _WIN32
        return static_cast<char*>(lockedPages(kBlockSize));
#else
        void* p = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
#ifdef MADV_DONTDUMP
        (void)::madvise(p, kBlockSize, MADV_DONTDUMP);
#endif
        (void)::mlock(p, kBlockSize);  // best effort, as for the other locked pages
        return static_cast<char*>(p);
#endif
    }

    // The first slot of a block links the blocks, so that a block from the heap stays reachable.
    static void grow(Shared& s) {
        char* block = lockedBlock();
        if (block == nullptr) {
            block = static_cast<char*>(::operator new(kBlockSize, std::align_val_t{kSlotSize}));
            std::memset(block, 0, kBlockSize);
        }
        std::memcpy(block, &s.blocks, sizeof s.blocks);
        s.blocks = block;
        for (std::size_t off = kBlockSize - kSlotSize; off >= kSlotSize; off -= kSlotSize) {
            setNext(block + off, s.free);
            s.free = block + off;
        }
    }
};

thread_local SlotPool::Local SlotPool::local_;

}  // namespace

namespace detail {

std::size_t sharedSlotRefills() { return SlotPool::refills(); }

Region::Region(std::size_t size) : size_(size) {
    if (size == 0) return;
    if (size <= SlotPool::kSlotSize) {
        p_ = SlotPool::take();
        source_ = Source::Slot;
    } else if ((p_ = lockedPages(size)) != nullptr) {
        source_ = Source::Pages;
    } else {
        p_ = ::operator new(size);
        std::memset(p_, 0, size);
        source_ = Source::Heap;
    }
}

Region::Region(Region&& other) noexcept : p_(other.p_), size_(other.size_), source_(other.source_) {
    other.p_ = nullptr;
    other.size_ = 0;
    other.source_ = Source::None;
}

Region& Region::operator=(Region&& other) noexcept {
    if (this != &other) {
        release();
        p_ = other.p_;
        size_ = other.size_;
        source_ = other.source_;
        other.p_ = nullptr;
        other.size_ = 0;
        other.source_ = Source::None;
    }
    return *this;
}

Region::~Region() { release(); }

void Region::release() noexcept {
    switch (source_) {
        case Source::None:
            break;
        case Source::Slot:
            wipe(p_, size_);  // the rest of a slot is never written
            SlotPool::give(p_);
            break;
        case Source::Pages:
            wipe(p_, size_);
            sodium_free(p_);
            break;
        case Source::Heap:
            wipe(p_, size_);
            ::operator delete(p_);
            break;
    }
    p_ = nullptr;
    size_ = 0;
    source_ = Source::None;
}

}  // namespace detail

Bytes Bytes::copyOf(std::string_view bytes) {
    Bytes b(bytes.size());
    if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
    return b;
}

}  // namespace secret
