#pragma once

#include <cstddef>

#include "agent/concurrency/BitLease.h"

namespace vln {
namespace agent {

// A small number of reader slots, each leased to one thread at a time, from the thread's first
// request until it ends: a structure that keeps one counter per slot lets a thread count itself
// with plain stores, as no other thread writes its slot's counter. Threads beyond the slots, and
// every thread where the asymmetric fence is unavailable, get none and count with atomic
// read-modify-writes instead; so does a call made at the thread's end after the
// slot went back.
constexpr std::size_t kReaderSlots = 32;
constexpr std::size_t kNoReaderSlot = kReaderSlots;

struct ReaderSlotLeases {
    static constexpr std::size_t kLeases = kReaderSlots;
    static constexpr bool kKeptAfterEnd = false;
    // Whether the asymmetric fence is available.
    static bool available() noexcept;
    static std::size_t beyond() noexcept { return kNoReaderSlot; }
};

// The calling thread's slot, leased at its first call, or kNoReaderSlot: every call of the C
// interface and every shared hold of a lock reads it.
inline std::size_t readerSlot() noexcept { return BitLease<ReaderSlotLeases>::ofThisThread(); }

}  // namespace agent
}  // namespace vln
