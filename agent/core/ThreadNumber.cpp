/*
 * Numbers threads from 0 in the order of their first call; a thread keeps its number.
 */
#include "agent/core/ThreadNumber.h"

#include <atomic>

namespace vln {
namespace agent {

std::size_t threadNumber() {
    static std::atomic<std::size_t> nextNumber{0};
    thread_local const std::size_t number = nextNumber.fetch_add(1, std::memory_order_relaxed);
    return number;
}

}  // namespace agent
}  // namespace vln
