#include "agent/transactions/registry/BusinessTransactionFactory.h"

#include <utility>

#include "agent/backends/CorrelationHeader.h"
#include "agent/transactions/context/BusinessTransactionContext.h"

namespace vln {
namespace agent {

BusinessTransactionFactory::~BusinessTransactionFactory() = default;

std::shared_ptr<BusinessTransactionContext> BusinessTransactionFactory::createBusinessTransactionContext(
    std::unique_ptr<CorrelationHeader> header, std::shared_ptr<AppAgentState> state, const std::string& threadName) {
    // Not make_shared: the slow-request checker's weak pointers would keep the whole context's
    // memory until the request's deadline, long after it ended; this way only the counts stay.
    return std::shared_ptr<BusinessTransactionContext>(
        new BusinessTransactionContext(std::move(header), std::move(state), threadName));
}

}  // namespace agent
}  // namespace vln
