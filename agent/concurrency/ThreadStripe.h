#pragma once

#include <cstddef>

#include "agent/concurrency/BitLease.h"

namespace vln {
namespace agent {

// The stripes of the structures that every request of the application writes under a spin lock
// of the stripe (the pending reports of a metric container, a transaction's samples, the purge
// queue). A stripe number is leased at the thread's first request, not shared with the numbers of
// the agent's own threads or of host threads that never make a request, so the application's
// threads alive together each write a stripe of their own until there are more of them than
// stripes; beyond that they share stripes, spread evenly. Sixteen: twice the eight cores that
// run such threads at once on common hosts, so that a pool a little larger than the cores still
// has a stripe per thread, while the structures made per transaction stay small.
constexpr std::size_t kThreadStripes = 16;

// A thread's stripe only picks a spin lock, never an owner, so a call made at the thread's
// end after the lease went back keeps it: the thread's reports stay in one
// stripe, in the order it made them.
struct ThreadStripeLeases {
    static constexpr std::size_t kLeases = kThreadStripes;
    static constexpr bool kKeptAfterEnd = true;
    static bool available() noexcept { return true; }
    // kThreadStripes plus a count of the threads that found every stripe held.
    static std::size_t beyond() noexcept;
};

// The calling thread's stripe, below kThreadStripes: read by each report, sample and hand-over.
inline std::size_t threadStripe() noexcept { return BitLease<ThreadStripeLeases>::ofThisThread() % kThreadStripes; }

}  // namespace agent
}  // namespace vln
