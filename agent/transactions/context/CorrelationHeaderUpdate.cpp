#include "agent/backends/CorrelationHeader.h"

#include <boost/format.hpp>

#include "agent/backends/Backend.h"
#include "agent/core/AgentRecords.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/metrics/ThreadAddId.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/context/ExitCall.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"

// The updates a request and each of its exit calls make to a header. They read transaction
// contexts, exit calls and backends, so they stand apart from the parsing and serialising that
// everything reading a received header links.

namespace vln {
namespace agent {

namespace {

const char* const kNoTransaction = "Skipping correlation header update as context has no Business transaction";
const char* const kDisabledForExitCall =
    "Using disabled correlation header since it has been disabled for this exit call";
const char* const kDisabledWithoutBackend = "Using disabled correlation header as the exit call has no valid backend";
const char* const kDisabledUnregistered = "Using disabled correlation header as backend %1% is still unregistered";
const char* const kResolvedWithoutIds =
    "Resolved backend %1% has neither application component id nor destination application id";

const std::string kListDelimiter(1, CorrelationHeader::VALUE_DELIMITER);
constexpr unsigned kUpdatedForTransaction = 1;
constexpr unsigned kUpdatedFromOtherApplication = 2;

}  // namespace

CorrelationHeader::Stamp CorrelationHeader::stampFor(const BusinessTransactionContext& context) const {
    Stamp stamp;
    if (const std::shared_ptr<BusinessTransaction>& transaction = context.businessTransaction()) {
        stamp.hasBtId = transaction->hasBtId();
        stamp.btId = stamp.hasBtId ? transaction->btId() : 0;
    }
    // Resetting another application's header keeps a non-empty origin time, so the clock is read
    // only for a path that starts here.
    if (findSubHeader(ORIGIN_TIMESTAMP).empty()) {
        stamp.originMillis = context.appAgentState().clock.wallMillis();
    }
    return stamp;
}

void CorrelationHeader::update(const BusinessTransactionContext& context, const Stamp& stamp) {
    const std::shared_ptr<BusinessTransaction>& transaction = context.businessTransaction();
    if (!transaction) {
        VLN_LOG(logger.get(), AGENT_CHANNEL, LogLevel::TRACE) << kNoTransaction;
        return;
    }
    const AppAgentState& state = context.appAgentState();
    const AgentIdentity& identity = *state.agentIdentity;
    contents.updateState = kUpdatedForTransaction;
    if (contents.subHeaders.count(APPLICATION_ID) > 0 && getAppId() != identity.applicationId) {
        // Another application's path means nothing here: this tier starts the path anew.
        reset();
        contents.updateState = kUpdatedFromOtherApplication;
    }
    if (stamp.hasBtId) {
        addSubHeader(BUSINESS_TRANSACTION_ID, stamp.btId);
    } else {
        addSubHeader(BUSINESS_TRANSACTION_NAME, transaction->sharedName());
        addSubHeader(ENTRY_POINT_TYPE, transaction->sharedEntryPointType());
    }
    if (context.hasSnapshot()) {
        addSubHeader(SNAPSHOT_ENABLE, TRUE_STRING);
    }
    addSubHeader(ACCOUNT_GUID, identity.accountGUID);
    addSubHeader(CONTROLLER_GUID, identity.controllerGUID);
    if (const GuidBytes* own = context.ownRequestGuid()) {
        addSubHeader(REQUEST_GUID, *own);
    } else {
        addSubHeader(REQUEST_GUID, context.requestGuid());
    }
    if (contents.subHeaders.count(ORIGIN_TIMESTAMP) == 0) {
        addSubHeader(ORIGIN_TIMESTAMP, stamp.originMillis);
    }
    addSubHeader(APPLICATION_ID, identity.applicationId);
    if (context.devMode()) {
        addSubHeader(DEV_MODE_ENABLED, TRUE_STRING);
    }
}

// The caller holds the backend registry's read lock: an association on another thread may move
// the backend out of RESOLVED_NOT_CALLED.
CorrelationHeader::HopKind CorrelationHeader::hopOf(const ExitCall& exitCall) const {
    if (exitCall.isTxnDetectionDisabled()) {
        VLN_LOG(logger.get(), AGENT_CHANNEL, LogLevel::TRACE) << kDisabledForExitCall;
        return HOP_DISABLED;
    }
    if (exitCall.exitCallType() == ASYNC_IN_PROCESS) {
        return HOP_IN_PROCESS;
    }
    const Backend* backend = exitCall.backend().get();
    if (backend == nullptr || backend->state() == Backend::INVALID) {
        // Nothing to name as the hop's destination.
        VLN_LOG(logger.get(), AGENT_CHANNEL, LogLevel::TRACE) << kDisabledWithoutBackend;
        return HOP_DISABLED;
    }
    if (backend->state() == Backend::DISCOVERED) {
        VLN_LOG(logger.get(), AGENT_CHANNEL, LogLevel::TRACE)
            << boost::format(kDisabledUnregistered) % backend->namedRecord().ShortDebugString();
        return HOP_DISABLED;
    }
    return HOP_TO_BACKEND;
}

void CorrelationHeader::update(const ExitCall& exitCall, HopKind kind) {
    if (kind == HOP_DISABLED) {
        addSubHeader(DISABLE_TRANSACTION_DETECTION, TRUE_STRING);
        return;
    }
    contents.subHeaders.reserveHop();
    if (kind == HOP_IN_PROCESS) {
        addExitPointGUID(exitCall);
        updateResolutionFlag(exitCall);
        updateThreadCallChain(exitCall);
        return;
    }
    const Backend& backend = *exitCall.backend();
    if (backend.hasApplicationComponentId()) {
        addSubHeader(BT_COMPONENT_MAPPING, backend.applicationComponentId());
    }
    addSubHeader(UNRESOLVED_EXIT_ID, backend.backendId());
    addComponentIds(exitCall, backend);
    addExitTypes(exitCall, backend);
    addExitPointGUID(exitCall);
    updateResolutionFlag(exitCall);
    updateThreadCallChain(exitCall);
}

void CorrelationHeader::addComponentIds(const ExitCall&, const Backend& backend) {
    appendListItem(COMPONENT_ID_FROM, getOwnComponentId(), kListDelimiter);
    std::string destination;
    switch (backend.state()) {
        case Backend::RESOLVED:
            if (backend.hasApplicationComponentId()) {
                destination = std::to_string(backend.applicationComponentId());
            } else if (backend.hasDestinationApplicationId()) {
                destination = CID_IS_APPID_PREFIX + std::to_string(backend.destinationApplicationId());
            } else {
                VLN_LOG(logger.get(), AGENT_CHANNEL, LogLevel::WARN)
                    << boost::format(kResolvedWithoutIds) % backend.backendId();
            }
            break;
        case Backend::FEDERATED_RESOLVED:
            destination = CID_IS_FEDERATED_APPID_PREFIX + backend.federatedAcctGuid() + HOP_ADD_ID_SEPARATOR +
                          backend.federatedAppId();
            break;
        default:
            destination = BACKEND_CALL_PREFIX + std::to_string(backend.backendId()) + BACKEND_CALL_SUFFIX;
            break;
    }
    appendListItem(COMPONENT_ID_TO, destination, kListDelimiter);
}

void CorrelationHeader::addExitTypes(const ExitCall& exitCall, const Backend&) {
    const std::string& type = exitCall.type();
    const std::string& subtype = exitCall.subType();
    const std::string types = textOf(EXIT_CALL_TYPE_ORDER);
    const bool hadSubtypes = contents.subHeaders.count(EXIT_CALL_SUBTYPE) > 0;
    const bool writeSubtypes = !types.empty() || subtype != type;
    std::string subtypes = textOf(EXIT_CALL_SUBTYPE);
    if (writeSubtypes && subtypes.empty() && !types.empty()) {
        // Readers pad missing leading subtypes with the types: write them out before adding one.
        subtypes = types;
    }
    appendListItem(EXIT_CALL_TYPE_ORDER, type, kListDelimiter);
    if (writeSubtypes) {
        addSubHeader(EXIT_CALL_SUBTYPE, hadSubtypes ? subtypes : EMPTY_STRING);
        appendListItem(EXIT_CALL_SUBTYPE, subtype, kListDelimiter);
    }
}

void CorrelationHeader::addExitPointGUID(const ExitCall& exitCall) {
    appendListItem(EXIT_POINT_GUID, std::to_string(exitCall.sequence()), EXIT_GUID_DELIMITER);
}

void CorrelationHeader::updateResolutionFlag(const ExitCall& exitCall) {
    if (exitCall.resolutionDisabled()) {
        addSubHeader(DONOTRESOLVE, TRUE_STRING);
    } else {
        removeSubHeader(DONOTRESOLVE);
    }
}

void CorrelationHeader::updateThreadCallChain(const ExitCall& exitCall) {
    const bool support =
        exitCall.context().appAgentState().businessTransactionRegistry->properties().supportThreadAddIdChain();
    const std::int64_t addId = exitCall.addId();
    if (exitCall.exitCallType() == ASYNC_IN_PROCESS) {
        updateInProcessThreadCallChain(support, addId);
        return;
    }
    removeSubHeader(THREAD_CALL_CHAIN_FOR_IN_PROCESS);
    if (!contents.inProcess && addId == kNoThreadAddId) {
        return;
    }
    updateOutProcessThreadCallChain(support, addId);
}

void CorrelationHeader::updateOutProcessThreadCallChain(bool support, std::int64_t addId) {
    std::string chain = textOf(THREAD_CALL_CHAIN_FOR_OUT_OF_PROCESS);
    if (!chain.empty()) {
        chain += VALUE_DELIMITER;
    }
    // The position of this call's hop in "cidfrom": an in-process link adds no hop.
    const std::vector<ComponentLink>& links = getComponentLinks();
    const bool lastIsInProcess = !links.empty() && links.back().getToComponent().empty();
    const std::string hop = std::to_string(links.size() + (lastIsInProcess ? 0 : 1));
    if (support) {
        if (contents.inProcess && !links.empty()) {
            for (const std::int64_t threadAddId : links.back().getThreadAddIds()) {
                chain += hop + HOP_ADD_ID_SEPARATOR + std::to_string(threadAddId) + VALUE_DELIMITER;
            }
        }
        if (addId == kNoThreadAddId) {
            if (!chain.empty()) {
                chain.pop_back();
            }
        } else {
            chain += hop + HOP_ADD_ID_SEPARATOR + std::to_string(addId);
        }
        addSubHeader(THREAD_CALL_CHAIN_FOR_OUT_OF_PROCESS, chain);
        return;
    }
    if (addId != kNoThreadAddId) {
        addSubHeader(THREAD_CALL_CHAIN_FOR_OUT_OF_PROCESS, chain + hop + HOP_ADD_ID_SEPARATOR + std::to_string(addId));
    }
}

void CorrelationHeader::updateInProcessThreadCallChain(bool support, std::int64_t addId) {
    if (support && contents.inProcess) {
        appendListItem(THREAD_CALL_CHAIN_FOR_IN_PROCESS, std::to_string(addId), kListDelimiter);
    } else {
        addSubHeader(THREAD_CALL_CHAIN_FOR_IN_PROCESS, addId);
    }
}

}  // namespace agent
}  // namespace vln
