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
    using ThreadBlocks::ThreadBlocks;

    // The stripes, as bits, of a registry keyed by exit calls' addresses. A thread's calls reuse
    // the blocks it keeps, so eight threads at once key about 8 * kKept = 256 addresses: over 4096
    // stripes a thread's operation lands on a stripe another thread uses about one time in twenty,
    // over 256 more than one time in two, each time passing the stripe's line between their cores.
    static constexpr std::size_t kRegistryStripeBits = 12;

    // This thread's blocks; the stand-in that keeps none once the thread's end destroyed them.
    static ExitCallBlocks& ofThisThread();
};

}  // namespace agent
}  // namespace vln
