/*
 * Builds the context of a business transaction in shared ownership; the correlation header is
 * passed by value and moved on, so the caller gives it up.
 */
#include "agent/transactions/BusinessTransactionFactory.h"

#include <utility>

#include "agent/exitcalls/CorrelationHeader.h"
#include "agent/transactions/BusinessTransactionContext.h"

namespace vln {
namespace agent {

BusinessTransactionFactory::~BusinessTransactionFactory() = default;

std::shared_ptr<BusinessTransactionContext> BusinessTransactionFactory::createBusinessTransactionContext(
    std::unique_ptr<CorrelationHeader> header, std::shared_ptr<AppAgentState> const& state,
    std::string const& threadName) {
    return std::make_shared<BusinessTransactionContext>(std::move(header), state, threadName);
}

}  // namespace agent
}  // namespace vln
