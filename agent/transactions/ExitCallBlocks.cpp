#include "agent/transactions/ExitCallBlocks.h"

#include <new>

#include <sanitizer/asan_interface.h>

namespace vln {
namespace agent {

ExitCallBlocks::~ExitCallBlocks() {
    closed_ = true;
    while (count_ > 0) {
        void* const block = blocks_[--count_];
        ASAN_UNPOISON_MEMORY_REGION(block, size_);
        ::operator delete(block);
    }
}

ExitCallBlocks& ExitCallBlocks::ofThisThread() {
    thread_local ExitCallBlocks blocks;
    return blocks;
}

void* ExitCallBlocks::take(std::size_t size) {
    if (count_ > 0 && size == size_) {
        void* const block = blocks_[--count_];
        ASAN_UNPOISON_MEMORY_REGION(block, size);
        return block;
    }
    return ::operator new(size);
}

void ExitCallBlocks::give(void* block, std::size_t size) {
    if (block == nullptr) {
        return;
    }
    if (closed_ || count_ == kKept || (size_ != 0 && size != size_)) {
        ::operator delete(block);
        return;
    }
    size_ = size;
    // A kept block is as freed to AddressSanitizer: a call used after its end is still reported.
    ASAN_POISON_MEMORY_REGION(block, size);
    blocks_[count_++] = block;
}

}  // namespace agent
}  // namespace vln
