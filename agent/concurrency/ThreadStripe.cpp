#include "agent/concurrency/ThreadStripe.h"

#include <atomic>

namespace vln {
namespace agent {

namespace {

// Constant-initialised and trivially destructible, so that threads the host left running may
// still take stripes while the process's static objects are destroyed.
std::atomic<std::size_t> threadsBeyondTheStripes{0};

}  // namespace

// Threads beyond the stripes take them in turn, so that no stripe gets more of them than another.
std::size_t ThreadStripeLeases::beyond() noexcept {
    return kThreadStripes + threadsBeyondTheStripes.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace agent
}  // namespace vln
