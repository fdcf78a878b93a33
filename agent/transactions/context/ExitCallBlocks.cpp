#include "agent/transactions/context/ExitCallBlocks.h"

namespace vln {
namespace agent {

ExitCallBlocks& ExitCallBlocks::ofThisThread() {
    thread_local ExitCallBlocks blocks;
    return blocks;
}

}  // namespace agent
}  // namespace vln
