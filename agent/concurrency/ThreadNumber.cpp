#include "agent/concurrency/ThreadNumber.h"

#include <atomic>

namespace vln {
namespace agent {

namespace {

// Constant-initialised and trivially destructible, so that threads the host left running may
// still take numbers while the process's static objects are destroyed.
std::atomic<std::size_t> nextUnleasedNumber{ThreadNumberLeases::kLeases};

}  // namespace

std::size_t ThreadNumberLeases::beyond() noexcept { return nextUnleasedNumber.fetch_add(1, std::memory_order_relaxed); }

}  // namespace agent
}  // namespace vln
