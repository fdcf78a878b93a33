#pragma once

#include <cstddef>

namespace vln {
namespace agent {

// The memory of exit calls freed on this thread, kept for the next ones it makes. A request frees
// all its calls at its end, more than the allocator keeps at hand per thread, so without this most
// calls of the next request would take the allocator's slow path. Blocks are of one size and
// interchangeable: a call made on one thread and freed on another leaves its block to the second.
// At most kKept blocks per thread; the thread's end gives them back to the allocator.
class ExitCallBlocks {
public:
    static constexpr std::size_t kKept = 32;

    ExitCallBlocks() = default;
    ExitCallBlocks(const ExitCallBlocks&) = delete;
    ExitCallBlocks& operator=(const ExitCallBlocks&) = delete;
    // Gives every block back; a block freed later, by a destructor of the thread's end that runs
    // after this one, goes straight back to the allocator.
    ~ExitCallBlocks();

    // This thread's blocks.
    static ExitCallBlocks& ofThisThread();

    // A kept block of `size` bytes, else a new one.
    void* take(std::size_t size);
    // Keeps a block of `size` bytes taken from any thread's blocks, or frees it when kKept are kept
    // or the thread is ending.
    void give(void* block, std::size_t size);
    std::size_t keptCount() const { return count_; }

private:
    void* blocks_[kKept] = {};
    std::size_t count_ = 0;
    // The size of the blocks kept; 0 before the first.
    std::size_t size_ = 0;
    bool closed_ = false;
};

}  // namespace agent
}  // namespace vln
