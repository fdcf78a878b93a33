#pragma once

#include <atomic>

namespace vln {
namespace agent {

// A fence split between the two sides of a handshake in which each side stores and then loads
// what the other stored (a reader announces itself and then looks for a writer; a writer
// announces itself and then looks for readers). The side that runs on every call of the hot
// path takes the light half, which only stops the compiler from moving its accesses; the rare
// side takes the heavy half, which has the kernel run a full fence on every thread of the
// process that is running at that moment. Together they order the handshake as two full fences
// would, without a locked instruction on the hot side.
//
// Where the kernel has no such barrier, or under ThreadSanitizer (which cannot see it), the
// fence is unavailable and callers keep their atomic read-modify-writes.
namespace asymmetric_fence {

// Whether light() and heavy() may be relied on; fixed for the life of the process.
bool available() noexcept;

inline void light() noexcept { std::atomic_signal_fence(std::memory_order_seq_cst); }

// Only when available(); returns once every thread's light() before it is ordered before the
// caller's loads after it.
void heavy() noexcept;

}  // namespace asymmetric_fence
}  // namespace agent
}  // namespace vln
