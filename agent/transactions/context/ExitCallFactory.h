#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/concurrency/Published.h"
#include "agent/transactions/context/ExitCall.h"

namespace vln {
namespace agent {

class AppAgentState;
class BusinessTransactionContext;
class Logger;

// Creates the exit calls of a request by type and turns the caller's add key (the name of an
// asynchronous task) into the thread add id that the call, its header and its metrics carry.
// One per application agent state, as is the transaction registry it makes the containers in.
class ExitCallFactory {
public:
    explicit ExitCallFactory(Logger& logger);
    ExitCallFactory(const ExitCallFactory&) = delete;
    ExitCallFactory& operator=(const ExitCallFactory&) = delete;

    // None for a type that is not an exit call type. A call whose add key has no add id yet does
    // not correlate; any other makes sure the tier container of its thread exists.
    std::unique_ptr<ExitCall> createExitCall(ExitCallType type, BusinessTransactionContext& context,
                                             const std::string& exitPointType, const std::string& exitPointSubtype,
                                             const std::string& category, const std::string& displayName,
                                             const std::string& addKey, bool identify) const;

    // -1 for the empty add key and for a task the controller has not registered.
    std::int64_t initialiseAddId(const std::string& addKey, const AppAgentState& appAgentState) const;

private:
    Logger& logger_;
    // The tier container of the calls without an add id (most calls) is in the registry: the
    // registry never removes one, so those calls need not look it up again.
    mutable Published<bool> noAddIdTierMetricsMade_{false};
};

}  // namespace agent
}  // namespace vln
