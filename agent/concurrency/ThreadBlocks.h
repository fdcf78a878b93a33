#pragma once

#include <cstddef>
#include <new>

#include <sanitizer/asan_interface.h>

#include "agent/concurrency/PerThread.h"

namespace vln {
namespace agent {

// The memory of objects of one kind freed on a thread, kept for the next ones it makes: the
// allocator's own per-thread cache costs several times as many instructions to take and give a
// block, and keeps only a few of a size. Blocks are of one size and interchangeable: an object
// made on one thread and freed on another leaves its block to the second. At most kKept blocks
// per thread; the thread's end gives them back to the allocator. A call made after that (from a
// pthread key's destructor) gets the stand-in (PerThread), which keeps none: each block goes
// straight back.
template <std::size_t kKeptBlocks>
class ThreadBlocks {
public:
    static constexpr std::size_t kKept = kKeptBlocks;

    ThreadBlocks() = default;
    // Blocks that keep none, never written.
    explicit ThreadBlocks(AfterThreadEnd) : keepsNone_(true) {}
    ThreadBlocks(const ThreadBlocks&) = delete;
    ThreadBlocks& operator=(const ThreadBlocks&) = delete;
    ~ThreadBlocks() {
        while (count_ > 0) {
            void* const block = blocks_[--count_];
            ASAN_UNPOISON_MEMORY_REGION(block, size_);
            ::operator delete(block);
        }
    }

    // A kept block of `size` bytes, else a new one.
    void* take(std::size_t size) {
        if (count_ > 0 && size == size_) {
            void* const block = blocks_[--count_];
            ASAN_UNPOISON_MEMORY_REGION(block, size);
            return block;
        }
        return ::operator new(size);
    }

    // Keeps a block of `size` bytes taken from any thread's blocks, or frees it when kKept are kept
    // or these blocks keep none.
    void give(void* block, std::size_t size) noexcept {
        if (block == nullptr) {
            return;
        }
        if (keepsNone_ || count_ == kKept || (size_ != 0 && size != size_)) {
            ::operator delete(block);
            return;
        }
        size_ = size;
        // A kept block is as freed to AddressSanitizer: an object used after its end is still reported.
        ASAN_POISON_MEMORY_REGION(block, size);
        blocks_[count_++] = block;
    }

    std::size_t keptCount() const { return count_; }

private:
    void* blocks_[kKept] = {};
    std::size_t count_ = 0;
    // The size of the blocks kept; 0 before the first.
    std::size_t size_ = 0;
    const bool keepsNone_ = false;
};

template <std::size_t Size>
struct BlocksOfSize {};

// This thread's kept blocks of one size, for the allocator below.
template <std::size_t Size>
ThreadBlocks<8>& threadBlocksOfSize() {
    return PerThread<ThreadBlocks<8>, BlocksOfSize<Size>>::ofThisThreadOrStandIn();
}

// The allocator of std::allocate_shared for objects made and freed once per call (the SDK's
// request and exit-call handles): the block of the object with its shared count comes from the
// thread's kept blocks of its size.
template <typename T>
class ThreadBlockAllocator {
public:
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks have the allocator's alignment");
    using value_type = T;

    ThreadBlockAllocator() = default;
    template <typename Other>
    ThreadBlockAllocator(const ThreadBlockAllocator<Other>&) noexcept {}  // NOLINT: rebinding

    T* allocate(std::size_t count) {
        if (count != 1) {
            return static_cast<T*>(::operator new(count * sizeof(T)));
        }
        return static_cast<T*>(threadBlocksOfSize<sizeof(T)>().take(sizeof(T)));
    }
    void deallocate(T* object, std::size_t count) noexcept {
        if (count != 1) {
            ::operator delete(object);
            return;
        }
        threadBlocksOfSize<sizeof(T)>().give(object, sizeof(T));
    }

    template <typename Other>
    bool operator==(const ThreadBlockAllocator<Other>&) const noexcept {
        return true;
    }
    template <typename Other>
    bool operator!=(const ThreadBlockAllocator<Other>&) const noexcept {
        return false;
    }
};

}  // namespace agent
}  // namespace vln
