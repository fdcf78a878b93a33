#include "agent/transactions/registry/BusinessTransactionFactory.h"

#include <utility>

#include "agent/backends/CorrelationHeader.h"
#include "agent/concurrency/ThreadBlocks.h"
#include "agent/transactions/context/BusinessTransactionContext.h"

namespace vln {
namespace agent {

BusinessTransactionFactory::~BusinessTransactionFactory() = default;

std::shared_ptr<BusinessTransactionContext> BusinessTransactionFactory::createBusinessTransactionContext(
    std::unique_ptr<CorrelationHeader> header, std::shared_ptr<AppAgentState> state, const std::string& threadName) {
    // Not one block with the counts: the slow-request checker's weak pointers would keep the
    // whole context's memory until the request's deadline, long after it ended; this way only the
    // counts stay. Their block comes from the thread's kept ones, as the context's does: from the
    // allocator, making and freeing it cost every request about a hundred instructions more.
    return std::shared_ptr<BusinessTransactionContext>(
        new BusinessTransactionContext(std::move(header), std::move(state), threadName),
        std::default_delete<BusinessTransactionContext>(), ThreadBlockAllocator<BusinessTransactionContext>());
}

}  // namespace agent
}  // namespace vln
