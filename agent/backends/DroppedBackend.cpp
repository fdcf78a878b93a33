/*
 * Streams a refused backend's fields as they are, without quoting or escaping, and returns the
 * stream so that more output can follow.
 */
#include "agent/backends/DroppedBackend.h"

namespace vln {
namespace agent {

std::ostream& operator<<(std::ostream& os, const DroppedBackend& backend) {
    return os << "DroppedBackend{Display Name= " << backend.displayName << ", count=" << backend.count
              << ", identifyingProperties=" << backend.properties << ", exitType=" << backend.exitType
              << ", exitSubType=" << backend.exitSubType << "}";
}

}  // namespace agent
}  // namespace vln
