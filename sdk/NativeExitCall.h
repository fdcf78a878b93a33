#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "agent/app/AppAgent.h"
#include "agent/concurrency/CompactMutex.h"
#include "sdk/IHandles.h"
#include "sdk/StoredGuids.h"

namespace vln {
namespace sdk {

class NativeBusinessTransaction;

// The object behind a vln_exitcall_handle. The address of the core's exit call it holds is the
// handle, under which the native agent's registry owns it. It holds the agent core's exit call, which the native agent
// started before building it, and the SDK's transaction it belongs to, whose core context keeps the call, so that the
// core looks neither up again; it forwards the application's calls to it, and remembers the GUIDs it was stored under.
// One reference to the transaction serves both as the call's hold on its context and as the way to the transaction at
// the call's end.
//
// Its lock serialises the calls that change the core exit call, so that two threads sharing one
// exit call (handed over by GUID) do not change it at the same time. The stop takes none: the
// core's stop is one atomic change of the call's state, which the core orders against every
// other change of the call.
class NativeExitCall final : public IExitCall {
public:
    // The core agent must outlive the object.
    NativeExitCall(agent::AppAgent& coreAgent, agent::ExitCall& coreExitCall,
                   std::shared_ptr<NativeBusinessTransaction> businessTransaction)
        : coreAgent_(coreAgent), coreExitCall_(coreExitCall), businessTransaction_(std::move(businessTransaction)) {}
    NativeExitCall(const NativeExitCall&) = delete;
    NativeExitCall& operator=(const NativeExitCall&) = delete;

    void* exitCallId() const override { return &coreExitCall_; }
    vln_exitcall_handle handle() const override { return &coreExitCall_; }
    bool setGlobalRegistryGuid(const std::string& guid) override;
    void removeFromGlobalRegistry(IContext& context) override;
    void addDetails(const std::string& details) override;
    void addError(const std::string& errorName, const std::string& message, bool markBtAsError) override;
    void addError(const std::string& message, const agent::StackTraceData& stackTrace, bool markBtAsError) override;
    void addError(const std::string& errorName, const std::string& message, int httpStatusCode,
                  bool markBtAsError) override;
    void addError(const std::string& message, const agent::StackTraceData& stackTrace, int httpStatusCode,
                  bool markBtAsError) override;
    void overrideTimeTakenMs(std::int64_t ms) override;
    void overrideStartTimeMs(std::int64_t msSinceEpoch) override;
    const std::string& getCorrelationHeader() const override;

    // Stops the core exit call, which records its time taken.
    void stop();
    NativeBusinessTransaction& businessTransaction() const { return *businessTransaction_; }

private:
    // The core's call with its context, for the operations that take both.
    agent::AppAgent::RunningExitCall running() const;

    agent::AppAgent& coreAgent_;
    agent::ExitCall& coreExitCall_;
    const std::shared_ptr<NativeBusinessTransaction> businessTransaction_;

    StoredGuids guids_;

    // Guards the changes of the core exit call; the header text is fetched without it (headerState_).
    mutable agent::CompactMutex mutex_;
    // Fetched from the core once, by the first reader, without mutex_: the application may keep
    // the text until the exit call ends. The text is written before the state says fetched.
    enum HeaderState : std::uint8_t { kHeaderMissing, kHeaderFetching, kHeaderFetched };
    mutable std::atomic<std::uint8_t> headerState_{kHeaderMissing};
    mutable std::string correlationHeader_;
};

}  // namespace sdk
}  // namespace vln
