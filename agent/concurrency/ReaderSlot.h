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

// The calling thread's slot, leased at its first call, or kNoReaderSlot.
std::size_t readerSlot() noexcept;

}  // namespace agent
}  // namespace vln
