/*
 * Answers whether reader slots may be leased by asking the asymmetric fence, caching nothing here.
 */
#include "agent/concurrency/ReaderSlot.h"

#include "agent/concurrency/AsymmetricFence.h"

namespace vln {
namespace agent {

bool ReaderSlotLeases::available() noexcept { return asymmetric_fence::available(); }

}  // namespace agent
}  // namespace vln
