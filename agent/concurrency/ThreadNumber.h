#pragma once

#include <cstddef>

#include "agent/concurrency/BitLease.h"

namespace vln {
namespace agent {

// Numbers below kLeases are given back when their thread ends; threads beyond them alive at once
// take numbers above that are never given back. A number only ever picks a stripe, never an
// owner, so a call made at the thread's end after the number went back keeps it.
struct ThreadNumberLeases {
    static constexpr std::size_t kLeases = 64 * 64;
    static constexpr bool kKeptAfterEnd = true;
    static bool available() noexcept { return true; }
    static std::size_t beyond() noexcept;
};

// A small number of the calling thread, fixed for its life, so that striped structures give the
// threads alive at one time stripes of their own however many threads came and went before:
// each request reads it several times.
inline std::size_t threadNumber() { return BitLease<ThreadNumberLeases>::ofThisThread(); }

}  // namespace agent
}  // namespace vln
