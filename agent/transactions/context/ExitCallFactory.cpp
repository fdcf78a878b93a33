/*
 * Makes an exit call in three steps: the add key becomes an add id, the type picks the
 * constructor, and the id then decides what follows. A key that yields no id turns the new call's
 * transaction detection off; otherwise the tier metrics for the id are requested from the
 * transaction registry. Calls without a key all use the same id, so a flag shared by the threads
 * using the factory spares them the registry once one request has returned.
 */
#include "agent/transactions/context/ExitCallFactory.h"

#include <boost/format.hpp>

#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/metrics/ThreadAddId.h"
#include "agent/snapshots/DiagnosticRegistry.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"

namespace vln {
namespace agent {

namespace {

const char* const kCreatedAsync = "Created async exit call: %1% with addKey=%2%";
const char* const kCreatedInProcess = "Created async in process exit call: %1% with addKey=%2%";
const char* const kCreatedSync = "Created exit call: %1% with addKey=%2%";
const char* const kInvalidType = "Invalid exit call type %1% passed";
const char* const kNotYetRegistered = "ADD key %1% not yet registered";
const char* const kFailedToRegister = "ADD key %1% failed to register";

}  // namespace

ExitCallFactory::ExitCallFactory(Logger& logger) : logger_(logger) {}

std::unique_ptr<ExitCall> ExitCallFactory::createExitCall(ExitCallType type, BusinessTransactionContext& context,
                                                          const std::string& exitPointType,
                                                          const std::string& exitPointSubtype,
                                                          const std::string& category, const std::string& displayName,
                                                          const std::string& addKey, bool identify) const {
    // Resolved before the switch because each constructor takes the id.
    const std::int64_t addId = initialiseAddId(addKey, context.appAgentState());
    std::unique_ptr<ExitCall> exitCall;
    const char* created = nullptr;
    switch (type) {
        case ASYNC:
            exitCall = std::make_unique<ExitCall>(type, context, exitPointType, exitPointSubtype, category, displayName,
                                                  addId, identify);
            created = kCreatedAsync;
            break;
        case ASYNC_IN_PROCESS:
            exitCall = std::make_unique<ExitCall>(type, context, addId);
            created = kCreatedInProcess;
            break;
        case SYNC:
            exitCall = std::make_unique<ExitCall>(type, context, exitPointType, exitPointSubtype, category, displayName,
                                                  addId, identify);
            created = kCreatedSync;
            break;
        // Reached by a number cast to the enum that names none of the three types. Returning here
        // keeps the null exitCall and created from being used below, so callers must check for
        // null.
        default:
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN)
                << boost::format(kInvalidType) % static_cast<std::int32_t>(type);
            return nullptr;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(created) % *exitCall % addKey;
    // The key tells two cases of a negative id apart. An empty key gives -1 by design and the call
    // still correlates; a key such as "job" whose task is not registered also gives -1, but turns
    // detection off and makes no tier metrics. With id 7 the call correlates and the metrics for 7
    // are requested each time.
    if (!addKey.empty() && addId < 0) {
        // The called tier could not tell which task made the call.
        exitCall->disableTxnDetection();
    } else if (addId != kNoThreadAddId || !noAddIdTierMetricsMade_.load()) {
        context.appAgentState().businessTransactionRegistry->createAsyncTierMetrics(addId);
        // Stored only after the registry call returns, so a thread that reads true can rely on the
        // container. Threads that read false at the same time each make the request.
        if (addId == kNoThreadAddId) {
            noAddIdTierMetricsMade_.store(true);
        }
    }
    return exitCall;
}

// The add id is the controller's id of the task's THREAD_TASK diagnostic, which the first call
// of a new task queues for registration; until the answer the task's calls do not correlate.
std::int64_t ExitCallFactory::initialiseAddId(const std::string& addKey, const AppAgentState& state) const {
    if (addKey.empty()) {
        return kNoThreadAddId;
    }
    const DiagnosticData* task = state.diagnosticRegistry->getOrCreateThreadTaskDiagnostic(addKey);
    // Checked before the id is read, so a task still waiting is logged at INFO and only one that
    // was processed without a usable id gets the WARN below.
    if (!task->isProcessed()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO) << boost::format(kNotYetRegistered) % addKey;
        return kNoThreadAddId;
    }
    const auto id = task->registeredId();
    // Zero is a valid id; an absent or a negative one counts as a failed registration.
    if (id && *id >= 0) {
        return *id;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kFailedToRegister) % addKey;
    return kNoThreadAddId;
}

}  // namespace agent
}  // namespace vln
