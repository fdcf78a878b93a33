/*
 * Finds the exit call blocks of the calling thread through the per-thread holder.
 */
#include "agent/transactions/context/ExitCallBlocks.h"

#include "agent/concurrency/PerThread.h"

namespace vln {
namespace agent {

ExitCallBlocks& ExitCallBlocks::ofThisThread() { return PerThread<ExitCallBlocks>::ofThisThreadOrStandIn(); }

}  // namespace agent
}  // namespace vln
