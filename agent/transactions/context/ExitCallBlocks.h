#pragma once

#include <cstddef>

#include "agent/concurrency/ThreadBlocks.h"

namespace vln {
namespace agent {

// The memory of exit calls freed on this thread, kept for the next ones it makes. A request frees
// all its calls at its end, more than the allocator keeps at hand per thread, so without this most
// calls of the next request would take the allocator's slow path.
class ExitCallBlocks : public ThreadBlocks<32> {
public:
    // This thread's blocks.
    static ExitCallBlocks& ofThisThread();
};

}  // namespace agent
}  // namespace vln
