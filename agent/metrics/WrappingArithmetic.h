#pragma once

#include <cstdint>

namespace vln {
namespace agent {
namespace metrics {

// Metric values are plain two's-complement 64-bit numbers: a sum past the range wraps around
// instead of being undefined behaviour.
inline std::int64_t wrappingAdd(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

inline std::int64_t wrappingMultiply(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
