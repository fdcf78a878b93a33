#include "agent/transactions/ExitCallBlocks.h"

#include <new>

namespace vln {
namespace agent {

ExitCallBlocks::~ExitCallBlocks() {
    closed_ = true;
    while (count_ > 0) {
        ::operator delete(blocks_[--count_]);
    }
}

ExitCallBlocks& ExitCallBlocks::ofThisThread() {
    thread_local ExitCallBlocks blocks;
    return blocks;
}

void* ExitCallBlocks::take(std::size_t size) {
    if (count_ > 0 && size == size_) {
        return blocks_[--count_];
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
    blocks_[count_++] = block;
}

}  // namespace agent
}  // namespace vln
