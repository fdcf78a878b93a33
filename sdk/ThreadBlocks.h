#pragma once

#include <cstddef>
#include <new>

#include <sanitizer/asan_interface.h>

namespace vln {
namespace sdk {

// The blocks of one size freed on this thread, kept for the next objects of that size it makes:
// every request's handle object, and every exit call's, is made at its begin and freed at its
// end, and the allocator's own path costs several times a kept block's. Blocks of one size are
// interchangeable: one made on one thread and freed on another stays with the second. At most
// kKept per thread and size; the thread's end gives them back to the allocator.
template <std::size_t Size>
class ThreadBlocks {
public:
    static constexpr std::size_t kKept = 8;

    ThreadBlocks() = default;
    ThreadBlocks(const ThreadBlocks&) = delete;
    ThreadBlocks& operator=(const ThreadBlocks&) = delete;
    // Gives every block back; a block freed later, by a destructor of the thread's end that runs
    // after this one, goes straight back to the allocator.
    ~ThreadBlocks() {
        closed_ = true;
        while (count_ > 0) {
            void* const block = blocks_[--count_];
            ASAN_UNPOISON_MEMORY_REGION(block, Size);
            ::operator delete(block);
        }
    }

    static ThreadBlocks& ofThisThread() {
        thread_local ThreadBlocks blocks;
        return blocks;
    }

    // A kept block, else a new one.
    void* take() {
        if (count_ == 0) {
            return ::operator new(Size);
        }
        void* const block = blocks_[--count_];
        ASAN_UNPOISON_MEMORY_REGION(block, Size);
        return block;
    }

    // Keeps a block taken from any thread's blocks, or frees it when kKept are kept or the thread
    // is ending.
    void give(void* block) noexcept {
        if (closed_ || count_ == kKept) {
            ::operator delete(block);
            return;
        }
        // A kept block is as freed to AddressSanitizer: an object used after its end is still
        // reported.
        ASAN_POISON_MEMORY_REGION(block, Size);
        blocks_[count_++] = block;
    }

    std::size_t keptCount() const { return count_; }

private:
    void* blocks_[kKept] = {};
    std::size_t count_ = 0;
    bool closed_ = false;
};

// The allocator of std::allocate_shared for objects made and freed once per call: the block of
// the object with its shared count comes from the thread's kept blocks of its size.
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
        return static_cast<T*>(ThreadBlocks<sizeof(T)>::ofThisThread().take());
    }

    void deallocate(T* object, std::size_t count) noexcept {
        if (count != 1) {
            ::operator delete(object);
            return;
        }
        ThreadBlocks<sizeof(T)>::ofThisThread().give(object);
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

}  // namespace sdk
}  // namespace vln
