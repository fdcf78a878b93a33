#pragma once

#include <cstdint>
#include <string>

#include "agent/core/AgentLock.h"
#include "agent/snapshots/CallGraph.h"
#include "agent/snapshots/StackTraceData.h"
#include "sdk/EumCookie.h"
#include "sdk/LogLevel.h"
#include "velanor.h"

namespace vln {
namespace sdk {

class IContext;

// The object behind a business-transaction handle: the agent core's transaction context with
// what the SDK keeps around it (the GUIDs the application stored it under, the thread of its
// call graph). Texts handed on must be well-formed UTF-8; std::invalid_argument otherwise.
class IBusinessTransaction {
public:
    virtual ~IBusinessTransaction() = default;

    // The agent core's handle of the transaction context.
    virtual void* txContext() const = 0;
    // The application's handle of the transaction.
    virtual vln_bt_handle handle() const = 0;
    // The SDK context stored the handle under this GUID; false when the handle has ended and
    // forgotten its GUIDs already, so that the context takes this one out again.
    virtual bool setGlobalRegistryGuid(const std::string& guid) = 0;
    // Forgets every GUID the handle was stored under.
    virtual void removeFromGlobalRegistry(IContext& context) = 0;

    // The URL the transaction served, for its snapshot.
    virtual void url(const std::string& url) = 0;
    virtual void addUserData(const std::string& key, const std::string& value) = 0;
    virtual void addError(const std::string& errorName, const std::string& message, int code, bool markAsError,
                          agent::AgentLockHeld lock) = 0;
    virtual void overrideTimeTakenMs(std::int64_t ms) = 0;
    virtual void overrideStartTimeMs(std::int64_t msSinceEpoch) = 0;
    virtual bool isSnapshotting() const = 0;
    // Null when the frame is refused: the transaction is not snapshotting, or the call comes
    // from another thread than the transaction's first frame.
    virtual vln_frame_handle beginFrame(vln_frame_type frameType, const char* className, const char* methodName,
                                        const char* fileName, int line) = 0;
    // A negative time takes the frame's own measured duration.
    virtual bool endFrame(agent::CallGraphElement* frame, int timeMs) = 0;
    // The core exit call behind an exit-call handle ever begun in this transaction, or null.
    virtual void* getExitCallId(vln_exitcall_handle exitCall) const = 0;
    // Asks for a snapshot; whether the transaction is snapshotting afterwards.
    virtual bool enableSnapshot() = 0;
    // The transaction's end-user-monitoring cookie text, built by cookie; empty while the core
    // gives no fields. Valid while the object lives.
    virtual const std::string& getEumCookie(const EumCookie& cookie, bool secure, bool shortNames,
                                            const std::string& lengthText, const std::string& path) = 0;
    // Writes through the agent that owns the transaction.
    virtual void log(LogLevel level, const std::string& message) const = 0;
};

// The object behind an exit-call handle: the agent core's exit call with the GUIDs the
// application stored it under. Texts handed on must be well-formed UTF-8.
class IExitCall {
public:
    virtual ~IExitCall() = default;

    // The agent core's handle of the exit call.
    virtual void* exitCallId() const = 0;
    // The application's handle of the exit call.
    virtual vln_exitcall_handle handle() const = 0;
    // As for a transaction.
    virtual bool setGlobalRegistryGuid(const std::string& guid) = 0;
    virtual void removeFromGlobalRegistry(IContext& context) = 0;

    virtual void addDetails(const std::string& details) = 0;
    virtual void addError(const std::string& errorName, const std::string& message, bool markBtAsError) = 0;
    // The stack-trace forms report under the exit call's own error name.
    virtual void addError(const std::string& message, const agent::StackTraceData& stackTrace, bool markBtAsError) = 0;
    virtual void addError(const std::string& errorName, const std::string& message, int httpStatusCode,
                          bool markBtAsError) = 0;
    virtual void addError(const std::string& message, const agent::StackTraceData& stackTrace, int httpStatusCode,
                          bool markBtAsError) = 0;
    virtual void overrideTimeTakenMs(std::int64_t ms) = 0;
    virtual void overrideStartTimeMs(std::int64_t msSinceEpoch) = 0;
    // The header text the core holds for the exit call, or the core's "notxdetect=true".
    virtual const std::string& getCorrelationHeader() const = 0;
};

}  // namespace sdk
}  // namespace vln
