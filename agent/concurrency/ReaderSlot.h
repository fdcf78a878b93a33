#pragma once

#include <cstddef>

namespace vln {
namespace agent {

// A small number of reader slots, each leased to one thread at a time, from the thread's first
// request until it ends: a structure that keeps one counter per slot lets a thread count itself
// with plain stores, as no other thread writes its slot's counter. Threads beyond the slots, and
// every thread where the asymmetric fence is unavailable, get none and count with atomic
// read-modify-writes instead.
constexpr std::size_t kReaderSlots = 32;
constexpr std::size_t kNoReaderSlot = kReaderSlots;

namespace reader_slot_detail {

// The slot plus one; 0 before the thread's first call. Plain and trivially destructible, so
// that it can still be read by thread-local destructors that run after the lease's; defined
// inline with its constant initialiser, so that every caller reads it with one load, without a
// call or a guard: every call of the C interface and every shared hold of a lock reads it.
inline thread_local std::size_t slotPlusOne = 0;

// Leases the thread's slot at its first call.
std::size_t leaseSlotOfThread() noexcept;

}  // namespace reader_slot_detail

// The calling thread's slot, leased at its first call, or kNoReaderSlot.
inline std::size_t readerSlot() noexcept {
    const std::size_t plusOne = reader_slot_detail::slotPlusOne;
    return plusOne != 0 ? plusOne - 1 : reader_slot_detail::leaseSlotOfThread();
}

}  // namespace agent
}  // namespace vln
