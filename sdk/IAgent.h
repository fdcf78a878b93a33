#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "agent/core/Utf8String.h"
#include "agent/snapshots/StackTraceData.h"
#include "sdk/Config.h"
#include "sdk/LogLevel.h"
#include "velanor.h"

namespace vln {
namespace sdk {

class IBackend;
class IContext;

// The object behind a handle an agent holds, referenced so that it stays alive for the rest of
// one exported call even should another thread end it meanwhile; empty when the agent does not
// hold the handle. Only the agent that found it reads what it points to.
using HeldObject = std::shared_ptr<void>;

// One agent of the SDK: the default agent or that of a named application context. The context
// creates, finds and stops agents only through this interface; the exported functions call
// exactly one of its operations per call.
class IAgent {
public:
    virtual ~IAgent() = default;

    // The first successful configuration exchange switches the agent on.
    virtual void enable() = 0;
    // Stops the agent's threads; controller responses arriving afterwards are dropped.
    virtual void stop() = 0;

    // Whether this agent's registry holds the handle.
    virtual bool hasBusinessTransaction(vln_bt_handle handle) const = 0;
    virtual bool hasExitCall(vln_exitcall_handle handle) const = 0;
    virtual bool hasEvent(vln_event_handle handle) const = 0;
    // The object behind the handle when this agent's registry holds it: the look-up and the
    // reference the operations below that take a held object need, made once.
    virtual HeldObject holdBusinessTransaction(vln_bt_handle handle) const = 0;
    virtual HeldObject holdExitCall(vln_exitcall_handle handle) const = 0;

    // Business transactions: a handle from start until the transaction has ended, that is at
    // its stop, or at the stop of its last exit call when exit calls were pending then. Null
    // when the agent starts none (not yet enabled, a header that asks for no detection). The
    // name and header are the C interface's own texts, neither null (a missing header is the
    // empty text); the entry point type is one of its constants, checked once.
    virtual vln_bt_handle startBusinessTransaction(const char* name, const agent::utf8::string& entryPointType,
                                                   const char* correlationHeader) = 0;
    // Forgets the GUIDs under which the context stores the handle.
    virtual void stopBusinessTransaction(IContext& context, vln_bt_handle handle) = 0;
    // As stopBusinessTransaction when the agent holds the handle; false, with no line, when it
    // does not. An agent that finds and ends in one look-up does so here.
    virtual bool endBusinessTransaction(IContext& context, vln_bt_handle handle) {
        if (!hasBusinessTransaction(handle)) {
            return false;
        }
        stopBusinessTransaction(context, handle);
        return true;
    }
    virtual void addErrorToBusinessTransaction(vln_bt_handle handle, const std::string& errorName,
                                               const std::string& message, int code, bool markAsError) = 0;
    virtual void setUrlForBusinessTransaction(vln_bt_handle handle, const std::string& url) = 0;
    virtual void addUserDataToBusinessTransaction(vln_bt_handle handle, const std::string& key,
                                                  const std::string& value) = 0;
    virtual bool isBusinessTransactionSnapshotting(vln_bt_handle handle) const = 0;
    virtual bool enableBusinessTransactionSnapshot(vln_bt_handle handle) = 0;
    virtual void overrideTimeTakenMsForBusinessTransaction(vln_bt_handle handle, std::int64_t ms) = 0;
    virtual void overrideStartTimeMsForBusinessTransaction(vln_bt_handle handle, std::int64_t msSinceEpoch) = 0;
    // Call-graph frames of a snapshotting transaction, all from one thread.
    virtual vln_frame_handle beginFrameInBusinessTransaction(vln_bt_handle handle, vln_frame_type frameType,
                                                             const char* className, const char* methodName,
                                                             const char* fileName, int line) = 0;
    // A negative time takes the frame's own measured duration.
    virtual void endFrameInBusinessTransaction(vln_bt_handle handle, vln_frame_handle frame, int timeMs) = 0;
    // Attaches a core exit call of the transaction to its innermost open frame.
    virtual bool addExitCallToTopFrame(vln_bt_handle handle, void* coreExitCall, int timeMs) = 0;
    // The transaction's end-user-monitoring cookie text (see vln_eum_get_cookie); empty when the
    // agent does not hold the handle or the core gives no fields. Valid while the transaction lives.
    virtual const std::string& getEumCookieForBusinessTransaction(vln_bt_handle handle, bool secure, bool shortNames,
                                                                  const std::string& lengthText,
                                                                  const std::string& path) = 0;
    // The core exit call behind an exit-call handle ever begun in the transaction; null when
    // there is none or the agent does not hold the transaction.
    virtual void* getExitCallIdForBusinessTransaction(vln_bt_handle handle, vln_exitcall_handle exitCall) const = 0;
    // Stores the handle in the context's GUID store, holding the transaction meanwhile so that
    // another thread's end cannot destroy it; false for a GUID already taken. A transaction
    // that is gone or ended keeps no GUID.
    virtual bool storeBusinessTransactionGuid(IContext& context, vln_bt_handle handle, const std::string& guid) = 0;

    // Exit calls: a handle from start until stop, or until their transaction is dropped. Null
    // when the transaction has ended or the agent refuses the call. The transaction is one this
    // agent's holdBusinessTransaction found.
    virtual vln_exitcall_handle startExitCall(const HeldObject& transaction, IBackend* backend,
                                              const std::string& category) = 0;
    // Forgets the GUIDs under which the context stores the exit call, one this agent's
    // holdExitCall found; ends the transaction when it was stopped and this was its last exit
    // call. Nothing when another thread ended the exit call first.
    virtual void stopExitCall(IContext& context, const HeldObject& exitCall) = 0;
    virtual void addDetailsToExitCall(vln_exitcall_handle handle, const std::string& details) = 0;
    virtual void addErrorToExitCall(vln_exitcall_handle handle, const std::string& errorName,
                                    const std::string& message, bool markBtAsError) = 0;
    // The stack-trace forms report under the exit call's own error name.
    virtual void addErrorToExitCall(vln_exitcall_handle handle, const std::string& message,
                                    const agent::StackTraceData& stackTrace, bool markBtAsError) = 0;
    virtual void addHttpErrorToExitCall(vln_exitcall_handle handle, const std::string& errorName,
                                        const std::string& message, int httpStatusCode, bool markBtAsError) = 0;
    virtual void addHttpErrorToExitCall(vln_exitcall_handle handle, const std::string& message,
                                        const agent::StackTraceData& stackTrace, int httpStatusCode,
                                        bool markBtAsError) = 0;
    virtual void overrideTimeTakenMsForExitCall(vln_exitcall_handle handle, std::int64_t ms) = 0;
    virtual void overrideStartTimeMsForExitCall(vln_exitcall_handle handle, std::int64_t msSinceEpoch) = 0;
    // The header text for the outgoing request of an exit call this agent's holdExitCall found,
    // valid until the exit call ends.
    virtual const std::string& getCorrelationHeaderForExitCall(const HeldObject& exitCall) const = 0;
    // As storeBusinessTransactionGuid, for an exit call.
    virtual bool storeExitCallGuid(IContext& context, vln_exitcall_handle handle, const std::string& guid) = 0;

    // The application's custom metrics, known by path within this agent.
    virtual void addCustomMetric(const std::string& path, vln_time_rollup_type timeRollup,
                                 vln_cluster_rollup_type clusterRollup, vln_hole_handling_type holeHandling) = 0;
    // The application's custom events: a handle from start until stop, which hands the event
    // to the agent. False when the agent does not hold the handle or refused the event.
    virtual vln_event_handle startCustomEvent(const std::string& severity, const std::string& subType,
                                              const std::string& summary) = 0;
    virtual bool addEventProperty(vln_event_handle handle, const std::string& name, const std::string& value) = 0;
    virtual bool addEventDetail(vln_event_handle handle, const std::string& name, const std::string& value) = 0;
    virtual bool stopCustomEvent(vln_event_handle handle) = 0;
    virtual void reportMetric(const std::string& path, std::int64_t value) const = 0;

    // Logging through the agent's own logger.
    virtual bool shouldLog(const std::string& channel, LogLevel level) const = 0;
    virtual void log(const std::string& channel, LogLevel level, const std::string& message) const = 0;
    virtual void handleException(const char* text) const = 0;

    virtual const AgentInfo& agentInfo() const = 0;
};

// A handle found once: the agent that holds it, or null, and its object held.
struct HeldHandle {
    HeldHandle() = default;
    // No agent when it holds no object.
    HeldHandle(IAgent& holder, HeldObject held) : agent(held ? &holder : nullptr), object(std::move(held)) {}

    explicit operator bool() const { return agent != nullptr; }

    IAgent* agent = nullptr;
    HeldObject object;
};

}  // namespace sdk
}  // namespace vln
