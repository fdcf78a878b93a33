#pragma once

#include <cstdint>

namespace vln {
namespace agent {

// How a finished request compared with its transaction's response-time thresholds.
enum class BusinessTransactionRuntime : std::int32_t { NORMAL = 0, SLOW = 1, VERY_SLOW = 2, STALL = 3 };

// "NORMAL", "SLOW", "VERY_SLOW" or "STALL"; the empty text for a value outside the four.
const char* runtimeStatusText(BusinessTransactionRuntime status);

}  // namespace agent
}  // namespace vln
