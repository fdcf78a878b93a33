#pragma once

#include <memory>

#include "agent/core/AppAgentState.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"

namespace vln {
namespace test {

// For tests that make, attach and stop requests themselves: what the registry of the request's
// state hands a request it makes, and what it hands its stop.

// The request, with the settings its registry hands a request it makes.
template <class Context>
std::shared_ptr<Context> withRegistrySettings(std::shared_ptr<Context> context) {
    context->setRequestSettings(context->appAgentState().businessTransactionRegistry->requestSettings());
    return context;
}

// Stops the request as its registry's stop does, without recording it for analytics.
inline void stopRequest(agent::BusinessTransactionContext& context) {
    context.stop(context.appAgentState().businessTransactionRegistry->stopReports());
}

}  // namespace test
}  // namespace vln
