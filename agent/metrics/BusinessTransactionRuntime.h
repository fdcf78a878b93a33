#pragma once

#include <cstdint>

namespace vln {
namespace agent {

// How a finished call compared with its transaction's response-time thresholds.
enum class BusinessTransactionRuntime : std::int32_t { NORMAL = 0, SLOW = 1, VERY_SLOW = 2, STALL = 3 };

}  // namespace agent
}  // namespace vln
