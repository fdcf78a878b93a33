#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/app/AppAgent.h"
#include "agent/concurrency/CompactMutex.h"
#include "sdk/IAgent.h"
#include "sdk/IHandles.h"
#include "sdk/StoredGuids.h"

namespace vln {
namespace sdk {

class NativeExitCall;

// The object behind a vln_bt_handle: the one record of a running transaction. It holds the
// agent core's transaction context, whose address is the handle, and the native agent's
// registry holds it under that address, so that the handle and the core's purge find it by one
// look-up. It forwards the application's calls to the context, counts the exit calls begun and
// not yet ended (the transaction ends in the core only after the application's end and the end
// of its last exit call), and keeps the GUIDs it was stored under and the thread of its call
// graph. Its exit calls themselves are the context's: an exit call's handle is the address of
// the core's exit call, which the context keeps while it lives.
//
// Its mutex guards its own state and serialises the calls that change the core transaction;
// every hold is short, and readers take it too rather than a reader/writer lock's costlier
// shared hold. Whether the transaction ended and how many exit calls are pending is one atomic
// word, so that the application's end decides without the mutex whether the transaction is
// finished. The core transaction ends once, in endInCore, called by whichever end finishes it.
// Every open request holds one: the members are laid out so that the object and its shared
// counts fill one 96-byte block of the allocator.
class NativeBusinessTransaction final : public IBusinessTransaction {
public:
    // The owning agent logs for the object; the core agent must outlive it. The context is one
    // the core started held, for this object to end.
    NativeBusinessTransaction(const IAgent& owningAgent, agent::AppAgent& coreAgent,
                              std::shared_ptr<agent::BusinessTransactionContext> context)
        : owningAgent_(owningAgent), coreAgent_(coreAgent), context_(std::move(context)) {}
    NativeBusinessTransaction(const NativeBusinessTransaction&) = delete;
    NativeBusinessTransaction& operator=(const NativeBusinessTransaction&) = delete;

    void* txContext() const override { return context_.get(); }
    // The context's address: the handle leads to the core's context by the registry's one look-up.
    vln_bt_handle handle() const override { return context_.get(); }
    const std::shared_ptr<agent::BusinessTransactionContext>& context() const { return context_; }
    bool setGlobalRegistryGuid(const std::string& guid) override;
    void removeFromGlobalRegistry(IContext& context) override;
    void url(const std::string& url) override;
    void addUserData(const std::string& key, const std::string& value) override;
    void addError(const std::string& errorName, const std::string& message, int code, bool markAsError,
                  agent::AgentLockHeld lock) override;
    void overrideTimeTakenMs(std::int64_t ms) override;
    void overrideStartTimeMs(std::int64_t msSinceEpoch) override;
    bool isSnapshotting() const override;
    vln_frame_handle beginFrame(vln_frame_type frameType, const char* className, const char* methodName,
                                const char* fileName, int line) override;
    bool endFrame(agent::CallGraphElement* frame, int timeMs) override;
    void* getExitCallId(vln_exitcall_handle exitCall) const override;
    bool enableSnapshot() override;
    // The end-user-monitoring cookie: the first request that gets fields from the core fixes them
    // with its flags, length text and path; every request builds the text with its expiry
    // counted from now. Each text handed out stays valid while the object lives: a new one is
    // kept only when the text changed, at most one a second.
    const std::string& getEumCookie(const EumCookie& cookie, bool secure, bool shortNames,
                                    const std::string& lengthText, const std::string& path) override;
    void log(LogLevel level, const std::string& message) const override;

    bool isStopped() const;
    bool isStoppedOrDropped() const;
    // The addresses of the core's exit calls begun in the transaction, ended or not.
    std::vector<void*> exitCallAddresses() const;
    // Counts an exit call begun; false, changing nothing, once the transaction is stopped or
    // dropped.
    bool registerPendingExitCall();
    // An exit call counted by registerPendingExitCall ended; true when the transaction is
    // finished then: ended by the application, no exit call pending.
    bool unregisterPendingExitCall();
    bool addExitCallToTopFrame(void* coreExitCall, int timeMs);
    // The application ended the transaction; true when it is finished, no exit call pending.
    bool stopBusinessTransaction();
    // The core asked to drop the transaction: its end in the core drops it instead of stopping it.
    void dropBusinessTransaction();
    // Ends the core transaction, stopped or, once the core asked for it, dropped; the first call
    // does, later ones nothing, so that an end racing a drop ends it once. Under the mutex: a
    // thread that still holds the object may be changing the context.
    void endInCore();

private:
    const IAgent& owningAgent_;
    agent::AppAgent& coreAgent_;
    const std::shared_ptr<agent::BusinessTransactionContext> context_;

    StoredGuids guids_;

    // The application ended it, the core dropped it, its core transaction ended, and the count of
    // pending exit calls in the bits above: a registration that counts itself and an end that
    // marks it see each other in the one word, so exactly one of them finds the transaction
    // finished.
    // Four bytes leave room for the mutex beside it; the count goes to half a billion exit calls.
    static constexpr std::uint32_t kStopped = 1;
    static constexpr std::uint32_t kDropped = 2;
    static constexpr std::uint32_t kEndedInCore = 4;
    static constexpr std::uint32_t kPendingExitCall = 8;
    std::atomic<std::uint32_t> state_{0};

    // Guards the changes of the core transaction and callGraphThread_; state_ changes without it.
    mutable agent::CompactMutex mutex_;
    // The thread of the first frame; the default id, which names no thread, before.
    std::thread::id callGraphThread_;
    // The cookie's fixed parts and every text handed out; made by the first request that gets
    // fields, since most transactions never build a cookie and each would carry them unused.
    struct EumCookies {
        EumCookie::Fields fields;
        bool secure;
        std::string lengthText;
        std::string path;
        std::list<std::string> texts;
        // Out of line: the handle object's destruction, inline in its release, only checks for them.
        ~EumCookies();
    };
    std::unique_ptr<EumCookies> eumCookies_;
};

}  // namespace sdk
}  // namespace vln
