/*
 * Fills a correlation header in two stages, for a context and then for one of its exit calls. The
 * context stage writes the transaction, request and account entries, using a stamp that may have
 * been taken earlier. The call stage first has hopOf classify the call, then appends one hop to
 * the header's lists or only marks detection disabled. The classification and the write belong
 * under one hold of the backend registry's read lock, since both look at the backend's state. All
 * working data lives in the header passed in; the methods here are static and keep nothing between
 * calls.
 */
#include "agent/transactions/context/CorrelationHeaderUpdate.h"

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

// appendListItem is given its delimiter as text, so the single delimiter character is wrapped in a
// one-character string.
const std::string kListDelimiter(1, CorrelationHeader::VALUE_DELIMITER);
constexpr unsigned kUpdatedForTransaction = 1;
constexpr unsigned kUpdatedFromOtherApplication = 2;

}  // namespace

CorrelationHeader::Stamp CorrelationHeaderUpdate::stampFor(const CorrelationHeader& header,
                                                           const BusinessTransactionContext& context) {
    CorrelationHeader::Stamp stamp;
    if (const std::shared_ptr<BusinessTransaction>& transaction = context.businessTransaction()) {
        // Whether an id exists is fixed here. An update that uses this stamp later still writes
        // the name and entry point type if the id only arrived in between.
        stamp.hasBtId = transaction->hasBtId();
        stamp.btId = stamp.hasBtId ? transaction->btId() : 0;
    }
    // Resetting another application's header keeps a non-empty origin time, so the clock is read
    // only for a path that starts here.
    if (header.findSubHeader(CorrelationHeader::ORIGIN_TIMESTAMP).empty()) {
        stamp.originMillis = context.appAgentState().clock.wallMillis();
    }
    return stamp;
}

void CorrelationHeaderUpdate::update(CorrelationHeader& header, const BusinessTransactionContext& context,
                                     const CorrelationHeader::Stamp& stamp) {
    const std::shared_ptr<BusinessTransaction>& transaction = context.businessTransaction();
    // Without a transaction the header stays exactly as it was, updateState included.
    if (!transaction) {
        VLN_LOG(header.logger.get(), AGENT_CHANNEL, LogLevel::TRACE) << kNoTransaction;
        return;
    }
    const AppAgentState& state = context.appAgentState();
    const AgentIdentity& identity = *state.agentIdentity;
    header.contents.updateState = kUpdatedForTransaction;
    // A header that carries no application id is not foreign: it may simply start here. The
    // presence test keeps it from being reset.
    if (header.contents.subHeaders.count(CorrelationHeader::APPLICATION_ID) > 0 &&
        header.getAppId() != identity.applicationId) {
        // Another application's path means nothing here: this tier starts the path anew.
        header.reset();
        // Assigned after reset(), so the value holds whatever reset() does to the contents.
        header.contents.updateState = kUpdatedFromOtherApplication;
    }
    // Exactly one form identifies the transaction: its id when the stamp has one, otherwise its
    // name together with its entry point type.
    if (stamp.hasBtId) {
        header.addSubHeader(CorrelationHeader::BUSINESS_TRANSACTION_ID, stamp.btId);
    } else {
        header.addSubHeader(CorrelationHeader::BUSINESS_TRANSACTION_NAME, transaction->sharedName());
        header.addSubHeader(CorrelationHeader::ENTRY_POINT_TYPE, transaction->sharedEntryPointType());
    }
    // The entry is written only when there is a snapshot and is not removed otherwise, so one that
    // is already in the header stays.
    if (context.hasSnapshot()) {
        header.addSubHeader(CorrelationHeader::SNAPSHOT_ENABLE, CorrelationHeader::TRUE_STRING);
    }
    header.addSubHeader(CorrelationHeader::ACCOUNT_GUID, identity.accountGUID);
    header.addSubHeader(CorrelationHeader::CONTROLLER_GUID, identity.controllerGUID);
    if (const GuidBytes* own = context.ownRequestGuid()) {
        header.addSubHeader(CorrelationHeader::REQUEST_GUID, *own);
    } else {
        header.addSubHeader(CorrelationHeader::REQUEST_GUID, context.requestGuid());
    }
    // Tested after the possible reset, which keeps a non-empty origin time. An origin received
    // from upstream therefore survives, and the stamp's time is used only where the path has none.
    if (header.contents.subHeaders.count(CorrelationHeader::ORIGIN_TIMESTAMP) == 0) {
        header.addSubHeader(CorrelationHeader::ORIGIN_TIMESTAMP, stamp.originMillis);
    }
    // Has to follow the comparison with the received application id above; written earlier, it
    // would make every header look like this application's own.
    header.addSubHeader(CorrelationHeader::APPLICATION_ID, identity.applicationId);
    if (context.devMode()) {
        header.addSubHeader(CorrelationHeader::DEV_MODE_ENABLED, CorrelationHeader::TRUE_STRING);
    }
}

// The caller holds the backend registry's read lock: an association on another thread may move
// the backend out of RESOLVED_NOT_CALLED.
CorrelationHeader::HopKind CorrelationHeaderUpdate::hopOf(const CorrelationHeader& header, const ExitCall& exitCall) {
    // The call's own switch is tested first, so it disables in-process calls as well.
    if (exitCall.isTxnDetectionDisabled()) {
        VLN_LOG(header.logger.get(), AGENT_CHANNEL, LogLevel::TRACE) << kDisabledForExitCall;
        return CorrelationHeader::HOP_DISABLED;
    }
    // Decided before the backend is looked at, because an in-process call can correlate without
    // one.
    if (exitCall.exitCallType() == ASYNC_IN_PROCESS) {
        return CorrelationHeader::HOP_IN_PROCESS;
    }
    const Backend* backend = exitCall.backend().get();
    if (backend == nullptr || backend->state() == Backend::INVALID) {
        // Nothing to name as the hop's destination.
        VLN_LOG(header.logger.get(), AGENT_CHANNEL, LogLevel::TRACE) << kDisabledWithoutBackend;
        return CorrelationHeader::HOP_DISABLED;
    }
    // Of the states that name a real backend, this is the one that stops correlation; other states
    // go through and addComponentIds picks the form of their destination.
    if (backend->state() == Backend::DISCOVERED) {
        VLN_LOG(header.logger.get(), AGENT_CHANNEL, LogLevel::TRACE)
            << boost::format(kDisabledUnregistered) % backend->namedRecord().ShortDebugString();
        return CorrelationHeader::HOP_DISABLED;
    }
    return CorrelationHeader::HOP_TO_BACKEND;
}

// The kind has to come from hopOf for the same exit call, with the registry's read lock held since
// then. The backend is dereferenced below without a null test because hopOf returns HOP_TO_BACKEND
// only for a non-null one.
void CorrelationHeaderUpdate::update(CorrelationHeader& header, const ExitCall& exitCall,
                                     CorrelationHeader::HopKind kind) {
    // A disabled header gets the mark alone: no hop is added, and the lists from upstream stay as
    // they are.
    if (kind == CorrelationHeader::HOP_DISABLED) {
        header.addSubHeader(CorrelationHeader::DISABLE_TRANSACTION_DETECTION, CorrelationHeader::TRUE_STRING);
        return;
    }
    header.contents.subHeaders.reserveHop();
    // The call does not leave the process, so no component ids and no exit types are added, only
    // the call's number, the resolution flag and the thread chain.
    if (kind == CorrelationHeader::HOP_IN_PROCESS) {
        addExitPointGUID(header, exitCall);
        updateResolutionFlag(header, exitCall);
        updateThreadCallChain(header, exitCall);
        return;
    }
    const Backend& backend = *exitCall.backend();
    if (backend.hasApplicationComponentId()) {
        header.addSubHeader(CorrelationHeader::BT_COMPONENT_MAPPING, backend.applicationComponentId());
    }
    header.addSubHeader(CorrelationHeader::UNRESOLVED_EXIT_ID, backend.backendId());
    addComponentIds(header, backend);
    addExitTypes(header, exitCall);
    addExitPointGUID(header, exitCall);
    updateResolutionFlag(header, exitCall);
    updateThreadCallChain(header, exitCall);
}

// Appends to the "from" and "to" lists together, once per hop, so that entries at the same
// position describe the same hop. The "to" append runs even if no destination was found, with an
// empty text.
void CorrelationHeaderUpdate::addComponentIds(CorrelationHeader& header, const Backend& backend) {
    header.appendListItem(CorrelationHeader::COMPONENT_ID_FROM, header.getOwnComponentId(), kListDelimiter);
    std::string destination;
    switch (backend.state()) {
        case Backend::RESOLVED:
            // A component id is preferred over an application id. With component id 5 the
            // destination is "5"; with only application id 9 it is the prefix followed by 9, which
            // lets a reader tell the two apart.
            if (backend.hasApplicationComponentId()) {
                destination = std::to_string(backend.applicationComponentId());
            } else if (backend.hasDestinationApplicationId()) {
                destination =
                    CorrelationHeader::CID_IS_APPID_PREFIX + std::to_string(backend.destinationApplicationId());
            } else {
                VLN_LOG(header.logger.get(), AGENT_CHANNEL, LogLevel::WARN)
                    << boost::format(kResolvedWithoutIds) % backend.backendId();
            }
            break;
        case Backend::FEDERATED_RESOLVED:
            destination = CorrelationHeader::CID_IS_FEDERATED_APPID_PREFIX + backend.federatedAcctGuid() +
                          CorrelationHeader::HOP_ADD_ID_SEPARATOR + backend.federatedAppId();
            break;
        // Takes the states in which the backend is known only by its own id; hopOf has already
        // turned away INVALID and DISCOVERED. The prefix and suffix mark the number as a backend
        // id.
        default:
            destination = CorrelationHeader::BACKEND_CALL_PREFIX + std::to_string(backend.backendId()) +
                          CorrelationHeader::BACKEND_CALL_SUFFIX;
            break;
    }
    header.appendListItem(CorrelationHeader::COMPONENT_ID_TO, destination, kListDelimiter);
}

void CorrelationHeaderUpdate::addExitTypes(CorrelationHeader& header, const ExitCall& exitCall) {
    const std::string& type = exitCall.type();
    const std::string& subtype = exitCall.subType();
    // Copied before this hop's type is appended, because the test below asks whether an earlier
    // hop wrote a type.
    const std::string types = header.textOf(CorrelationHeader::EXIT_CALL_TYPE_ORDER);
    const bool hadSubtypes = header.contents.subHeaders.count(CorrelationHeader::EXIT_CALL_SUBTYPE) > 0;
    // A first hop whose subtype equals its type, say A and A, writes no subtype. Once an earlier
    // hop has written a type, each later hop writes its subtype, even an equal one.
    const bool writeSubtypes = !types.empty() || subtype != type;
    std::string subtypes = header.textOf(CorrelationHeader::EXIT_CALL_SUBTYPE);
    if (writeSubtypes && subtypes.empty() && !types.empty()) {
        // Readers pad missing leading subtypes with the types: write them out before adding one.
        subtypes = types;
    }
    header.appendListItem(CorrelationHeader::EXIT_CALL_TYPE_ORDER, type, kListDelimiter);
    if (writeSubtypes) {
        header.addSubHeader(CorrelationHeader::EXIT_CALL_SUBTYPE,
                            hadSubtypes ? subtypes : CorrelationHeader::EMPTY_STRING);
        header.appendListItem(CorrelationHeader::EXIT_CALL_SUBTYPE, subtype, kListDelimiter);
    }
}

// Adds this call's number to the entry already in the header. ExitCall::exitCallSequence reads the
// same entry when no header has been written yet.
void CorrelationHeaderUpdate::addExitPointGUID(CorrelationHeader& header, const ExitCall& exitCall) {
    header.appendListItem(CorrelationHeader::EXIT_POINT_GUID, std::to_string(exitCall.sequence()),
                          CorrelationHeader::EXIT_GUID_DELIMITER);
}

void CorrelationHeaderUpdate::updateResolutionFlag(CorrelationHeader& header, const ExitCall& exitCall) {
    if (exitCall.resolutionDisabled()) {
        header.addSubHeader(CorrelationHeader::DONOTRESOLVE, CorrelationHeader::TRUE_STRING);
    } else {
        // The header starts from the received one, so a flag set by an upstream call would
        // otherwise carry over to a call that does allow resolution.
        header.removeSubHeader(CorrelationHeader::DONOTRESOLVE);
    }
}

void CorrelationHeaderUpdate::updateThreadCallChain(CorrelationHeader& header, const ExitCall& exitCall) {
    const bool support =
        exitCall.context().appAgentState().businessTransactionRegistry->properties().supportThreadAddIdChain();
    const std::int64_t addId = exitCall.addId();
    if (exitCall.exitCallType() == ASYNC_IN_PROCESS) {
        updateInProcessThreadCallChain(header, support, addId);
        return;
    }
    // The in-process chain describes hand-overs between threads here and has no place in a header
    // that leaves the process.
    header.removeSubHeader(CorrelationHeader::THREAD_CALL_CHAIN_FOR_IN_PROCESS);
    // Neither earlier in-process work nor an add id of its own: this hop has nothing to
    // contribute, and an out-of-process chain from upstream stays untouched.
    if (!header.contents.inProcess && addId == kNoThreadAddId) {
        return;
    }
    updateOutProcessThreadCallChain(header, support, addId);
}

// Each entry is a hop number, the separator and an add id. Writing ":" and "," for the separators,
// two links of which the last is in-process give hop 2; with thread add ids 7 and 8 on that link
// and addId 9, an empty chain becomes "2:7,2:8,2:9".
void CorrelationHeaderUpdate::updateOutProcessThreadCallChain(CorrelationHeader& header, bool support,
                                                              std::int64_t addId) {
    std::string chain = header.textOf(CorrelationHeader::THREAD_CALL_CHAIN_FOR_OUT_OF_PROCESS);
    if (!chain.empty()) {
        chain += CorrelationHeader::VALUE_DELIMITER;
    }
    // The position of this call's hop in "cidfrom": an in-process link adds no hop.
    const std::vector<ComponentLink>& links = header.getComponentLinks();
    // An empty "to" component marks the last link as in-process. With two links the hop is 2 if
    // the last is in-process and 3 if not.
    const bool lastIsInProcess = !links.empty() && links.back().getToComponent().empty();
    const std::string hop = std::to_string(links.size() + (lastIsInProcess ? 0 : 1));
    if (support) {
        if (header.contents.inProcess && !links.empty()) {
            for (const std::int64_t threadAddId : links.back().getThreadAddIds()) {
                chain += hop + CorrelationHeader::HOP_ADD_ID_SEPARATOR + std::to_string(threadAddId) +
                         CorrelationHeader::VALUE_DELIMITER;
            }
        }
        if (addId == kNoThreadAddId) {
            // The chain ends in a delimiter here, from the received chain or from the loop, and no
            // entry follows it. The empty test matters because pop_back on an empty string is
            // undefined.
            if (!chain.empty()) {
                chain.pop_back();
            }
        } else {
            chain += hop + CorrelationHeader::HOP_ADD_ID_SEPARATOR + std::to_string(addId);
        }
        header.addSubHeader(CorrelationHeader::THREAD_CALL_CHAIN_FOR_OUT_OF_PROCESS, chain);
        return;
    }
    // Without chain support the link's thread add ids are left out and only this call's id is
    // added. The chain already ends in a delimiter if it held anything, so plain concatenation is
    // enough; with no id the header keeps its old chain.
    if (addId != kNoThreadAddId) {
        header.addSubHeader(CorrelationHeader::THREAD_CALL_CHAIN_FOR_OUT_OF_PROCESS,
                            chain + hop + CorrelationHeader::HOP_ADD_ID_SEPARATOR + std::to_string(addId));
    }
}

void CorrelationHeaderUpdate::updateInProcessThreadCallChain(CorrelationHeader& header, bool support,
                                                             std::int64_t addId) {
    // The chain grows only if the header is already in process and chains are supported. Otherwise
    // it is set to this one id, so that a first in-process call starts a new chain.
    if (support && header.contents.inProcess) {
        header.appendListItem(CorrelationHeader::THREAD_CALL_CHAIN_FOR_IN_PROCESS, std::to_string(addId),
                              kListDelimiter);
    } else {
        header.addSubHeader(CorrelationHeader::THREAD_CALL_CHAIN_FOR_IN_PROCESS, addId);
    }
}

}  // namespace agent
}  // namespace vln
