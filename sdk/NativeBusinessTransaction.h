#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/app/AppAgent.h"
#include "sdk/IAgent.h"
#include "sdk/IHandles.h"
#include "sdk/StoredGuids.h"

namespace vln {
namespace sdk {

class NativeExitCall;

// The object behind a vln_bt_handle. Its address is the handle; the native agent's registry
// owns it. It forwards the application's calls to the agent core's transaction context,
// keeps the exit calls begun and not yet ended (the transaction ends in the core only after
// the application's end and the end of its last exit call), the GUIDs it was stored under,
// and the thread of its call graph.
//
// Its mutex guards its own state and serialises the calls that change the core transaction;
// every hold is short, and most of them (an exit call's start and end) change the state, so
// readers take it too rather than a reader/writer lock's costlier shared hold. Whether the
// transaction ended and how many exit calls are pending is one atomic word, so that the
// application's end decides without the mutex whether the transaction is finished. When the
// last reference goes, the core transaction is stopped, or discarded when the core asked to
// drop it.
class NativeBusinessTransaction : public IBusinessTransaction {
public:
    using ExitCalls = std::vector<const NativeExitCall*>;

    // The owning agent logs for the object; the core agent must outlive it, and the context it
    // is attached to as well.
    NativeBusinessTransaction(const IAgent& owningAgent, agent::AppAgent& coreAgent);
    NativeBusinessTransaction(const NativeBusinessTransaction&) = delete;
    NativeBusinessTransaction& operator=(const NativeBusinessTransaction&) = delete;
    ~NativeBusinessTransaction() override;

    void* txContext() const override { return txContext_; }
    // Once, before the object is handed out: made before the core's transaction, whose context
    // keeps the object's address, it is attached to it when the core started it. An object the
    // core refused goes unattached, touching nothing of the core.
    void attach(void* txContext) { txContext_ = txContext; }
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
    ExitCalls getPendingExitCalls() const;
    // False, changing nothing, once the transaction is stopped or dropped. The exit call keeps
    // the mark of its entry, so that its end clears it without looking it up.
    bool registerPendingExitCall(NativeExitCall& exitCall);
    // True when the transaction is finished then: ended by the application, no exit call pending.
    bool unregisterPendingExitCall(const NativeExitCall& exitCall);
    bool addExitCallToTopFrame(void* coreExitCall, int timeMs);
    // The application ended the transaction; true when it is finished, no exit call pending.
    bool stopBusinessTransaction();
    // The core asked to drop the transaction: its release drops the core transaction instead of
    // stopping it.
    void dropBusinessTransaction();
    // The core let go of the transaction already, as the agent goes: its release leaves the core
    // alone.
    void forgetCoreTransaction();

private:
    const IAgent& owningAgent_;
    agent::AppAgent& coreAgent_;
    void* txContext_ = nullptr;

    StoredGuids guids_;

    // The application ended it, the core dropped it, and the count of pending exit calls in the
    // bits above: a registration that counts itself and an end that marks it see each other in
    // the one word, so exactly one of them finds the transaction finished.
    static constexpr std::uint64_t kStopped = 1;
    static constexpr std::uint64_t kDropped = 2;
    static constexpr std::uint64_t kPendingExitCall = 4;
    std::atomic<std::uint64_t> state_{0};

    // Guards the changes of the core transaction, the tree of exit calls (entries made and read
    // under it) and the core's forgetting; state_ and an entry's pending flag change without it.
    mutable std::mutex mutex_;
    bool coreForgotten_ = false;
    bool callGraphThreadSet_ = false;
    std::thread::id callGraphThread_;
    // Every exit call begun in the transaction by the address of its handle, with its core exit
    // call, kept after it ended so that a call graph built later can still name it; whether it
    // is pending is a flag of its entry, so that its start and end allocate nothing more. A tree
    // rather than a hash table: most transactions hold one or a few, and a table's buckets made
    // its first entry cost more than twice the node; a tree's entries also stay where they are
    // while it grows, so an exit call's end clears its flag through the address it was given,
    // without the mutex. Entries are made and read under the mutex.
    struct ExitCallEntry {
        void* id = nullptr;
        std::atomic<bool> pending{false};
    };
    std::map<const NativeExitCall*, ExitCallEntry> exitCalls_;
    // The cookie's fixed parts and every text handed out; made by the first request that gets
    // fields, since most transactions never build a cookie and each would carry them unused.
    struct EumCookies {
        EumCookie::Fields fields;
        bool secure;
        std::string lengthText;
        std::string path;
        std::list<std::string> texts;
    };
    std::unique_ptr<EumCookies> eumCookies_;
};

// The application's handle is the object's address; the SDK context's GUID store keeps the
// object by its interface, and holds no other kind of object.
inline vln_bt_handle handleOf(IBusinessTransaction* object) { return static_cast<NativeBusinessTransaction*>(object); }

}  // namespace sdk
}  // namespace vln
