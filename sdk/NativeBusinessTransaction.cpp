#include "sdk/NativeBusinessTransaction.h"

#include <cstring>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "agent/core/Utf8String.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "sdk/CallBoundary.h"
#include "sdk/IContext.h"
#include "sdk/NativeExitCall.h"

namespace vln {
namespace sdk {

namespace {

const char* const kFrameFromOtherThread =
    "This BT already has a callgraph from a different thread. This frame ignored.";
const char* const kNativeTransactionMessageOnly = "%1%";
// What the application's URL answers to when the core asks for request data.
const char* const kRequestCategory = "REQUEST";
const char* const kUrlKey = "url";
const std::string kNativeTransactionNoCookie;

using Lock = std::lock_guard<std::mutex>;

}  // namespace

NativeBusinessTransaction::NativeBusinessTransaction(const IAgent& owningAgent, agent::AppAgent& coreAgent)
    : owningAgent_(owningAgent), coreAgent_(coreAgent) {}

NativeBusinessTransaction::~NativeBusinessTransaction() {
    if (txContext_ == nullptr) {
        return;
    }
    // Runs where the last reference goes, normally inside the registry's removal; the core
    // transaction ends exactly once, here.
    try {
        if (coreForgotten_) {
            return;
        }
        if ((state_.load(std::memory_order_acquire) & kDropped) != 0) {
            coreAgent_.dropBusinessTransaction(txContext_);
        } else {
            coreAgent_.stopBusinessTransaction(txContext_);
        }
    } catch (const std::exception& e) {
        writeMessage(owningAgent_, LogLevel::ERROR, kNativeTransactionMessageOnly, e.what());
    }
}

bool NativeBusinessTransaction::setGlobalRegistryGuid(const std::string& guid) { return guids_.add(guid); }

void NativeBusinessTransaction::removeFromGlobalRegistry(IContext& context) {
    guids_.removeAll([&context](const std::string& guid) { context.removeBusinessTransactionFromGuidRegistry(guid); });
}

void NativeBusinessTransaction::url(const std::string& url) {
    const agent::utf8::string text(url);
    Lock lock(mutex_);
    coreAgent_.setUrlInTransactionSnapshot(txContext_, text);
    // The URL is the one request value the application hands over.
    coreAgent_.addAnalyticsHttpData(txContext_, [&url](const char* category, const char*) {
        std::unordered_map<std::string, std::string> values;
        if (category != nullptr && std::strcmp(category, kRequestCategory) == 0) {
            values.emplace(kUrlKey, url);
        }
        return values;
    });
}

void NativeBusinessTransaction::addUserData(const std::string& key, const std::string& value) {
    const agent::utf8::string name(key);
    const agent::utf8::string text(value);
    Lock lock(mutex_);
    if (coreAgent_.isSnapshotRequired(txContext_)) {
        coreAgent_.addDataToTransactionSnapshot(txContext_, agent::SNAPSHOT_DATA_USER_DATA, name, text);
    }
    coreAgent_.addAnalyticsUserData(txContext_, name, text);
}

void NativeBusinessTransaction::addError(const std::string& errorName, const std::string& message, int code,
                                         bool markAsError, agent::AgentLockHeld held) {
    const agent::utf8::string name(errorName);
    const agent::utf8::string text(message);
    Lock lock(mutex_);
    coreAgent_.addErrorToTransaction(txContext_, name, text, code, markAsError, true, held);
}

void NativeBusinessTransaction::overrideTimeTakenMs(std::int64_t ms) {
    Lock lock(mutex_);
    coreAgent_.setTimeTakenMillisForBusinessTransaction(txContext_, ms);
}

void NativeBusinessTransaction::overrideStartTimeMs(std::int64_t msSinceEpoch) {
    Lock lock(mutex_);
    coreAgent_.setStartTimeForBusinessTransaction(txContext_, msSinceEpoch);
}

bool NativeBusinessTransaction::isSnapshotting() const {
    Lock lock(mutex_);
    return coreAgent_.isSnapshotRequired(txContext_);
}

vln_frame_handle NativeBusinessTransaction::beginFrame(vln_frame_type frameType, const char* className,
                                                       const char* methodName, const char* fileName, int line) {
    const agent::utf8::string classText(className);
    const agent::utf8::string methodText(methodName);
    const agent::utf8::string fileText(fileName);
    Lock lock(mutex_);
    const std::thread::id caller = std::this_thread::get_id();
    if (!callGraphThreadSet_) {
        callGraphThreadSet_ = true;
        callGraphThread_ = caller;
    } else if (callGraphThread_ != caller) {
        // One call graph is one thread's nesting of frames; another thread's would garble it.
        writeMessage(owningAgent_, LogLevel::WARN, kFrameFromOtherThread);
        return nullptr;
    }
    return coreAgent_.beginFrameInBusinessTransaction(txContext_, static_cast<agent::FrameType>(frameType),
                                                      classText.c_str(), methodText.c_str(), fileText.c_str(), line);
}

bool NativeBusinessTransaction::endFrame(agent::CallGraphElement* frame, int timeMs) {
    Lock lock(mutex_);
    return coreAgent_.endFrameInBusinessTransaction(txContext_, frame, timeMs);
}

void* NativeBusinessTransaction::getExitCallId(vln_exitcall_handle exitCall) const {
    Lock lock(mutex_);
    const auto found = exitCalls_.find(static_cast<const NativeExitCall*>(exitCall));
    return found == exitCalls_.end() ? nullptr : found->second.id;
}

bool NativeBusinessTransaction::enableSnapshot() {
    Lock lock(mutex_);
    coreAgent_.setSnapshotRequired(txContext_);
    return coreAgent_.isSnapshotRequired(txContext_);
}

const std::string& NativeBusinessTransaction::getEumCookie(const EumCookie& cookie, bool secure, bool shortNames,
                                                           const std::string& lengthText, const std::string& path) {
    Lock lock(mutex_);
    if (!eumCookies_) {
        EumCookie::Fields fields;
        coreAgent_.setEumEnabled(txContext_, true);
        coreAgent_.getEumCookieFields(txContext_, shortNames, fields);
        if (fields.empty()) {
            return kNativeTransactionNoCookie;
        }
        eumCookies_ = std::make_unique<EumCookies>(EumCookies{std::move(fields), secure, lengthText, path, {}});
    }
    std::list<std::string>& texts = eumCookies_->texts;
    std::string text =
        cookie.build(eumCookies_->fields, eumCookies_->secure, eumCookies_->lengthText, eumCookies_->path);
    if (texts.empty() || texts.back() != text) {
        texts.push_back(std::move(text));
    }
    return texts.back();
}

void NativeBusinessTransaction::log(LogLevel level, const std::string& message) const {
    writeMessage(owningAgent_, level, kNativeTransactionMessageOnly, message);
}

bool NativeBusinessTransaction::isStopped() const { return (state_.load(std::memory_order_acquire) & kStopped) != 0; }

bool NativeBusinessTransaction::isStoppedOrDropped() const {
    return (state_.load(std::memory_order_acquire) & (kStopped | kDropped)) != 0;
}

NativeBusinessTransaction::ExitCalls NativeBusinessTransaction::getPendingExitCalls() const {
    Lock lock(mutex_);
    ExitCalls pending;
    for (const auto& exitCall : exitCalls_) {
        if (exitCall.second.pending.load(std::memory_order_acquire)) {
            pending.push_back(exitCall.first);
        }
    }
    return pending;
}

bool NativeBusinessTransaction::registerPendingExitCall(NativeExitCall& exitCall) {
    Lock lock(mutex_);
    // Where its entry is or goes: one search of the tree for both.
    auto found = exitCalls_.lower_bound(&exitCall);
    const bool present = found != exitCalls_.end() && found->first == &exitCall;
    const bool counted = present && found->second.pending.load(std::memory_order_acquire);
    std::uint64_t state = state_.load(std::memory_order_acquire);
    do {
        if ((state & (kStopped | kDropped)) != 0) {
            return false;
        }
    } while (!counted && !state_.compare_exchange_weak(state, state + kPendingExitCall, std::memory_order_acq_rel,
                                                       std::memory_order_acquire));
    if (!present) {
        found = exitCalls_.emplace_hint(found, std::piecewise_construct, std::forward_as_tuple(&exitCall),
                                        std::forward_as_tuple());
    }
    // A new exit call may live at the address of one that ended: the handle names the new one.
    ExitCallEntry& entry = found->second;
    entry.id = exitCall.exitCallId();
    entry.pending.store(true, std::memory_order_release);
    exitCall.markPending(entry.pending);
    return true;
}

bool NativeBusinessTransaction::unregisterPendingExitCall(const NativeExitCall& exitCall) {
    // The mark lives in this transaction's tree, which the caller's reference keeps.
    std::atomic<bool>* const pending = exitCall.pendingMark();
    std::uint64_t state = 0;
    if (pending != nullptr && pending->exchange(false, std::memory_order_acq_rel)) {
        state = state_.fetch_sub(kPendingExitCall, std::memory_order_acq_rel) - kPendingExitCall;
    } else {
        state = state_.load(std::memory_order_acquire);
    }
    return (state & ~kDropped) == kStopped;
}

bool NativeBusinessTransaction::addExitCallToTopFrame(void* coreExitCall, int timeMs) {
    Lock lock(mutex_);
    return coreAgent_.addExitCallToTopFrame(txContext_, coreExitCall, timeMs);
}

bool NativeBusinessTransaction::stopBusinessTransaction() {
    return state_.fetch_or(kStopped, std::memory_order_acq_rel) < kPendingExitCall;
}

void NativeBusinessTransaction::dropBusinessTransaction() { state_.fetch_or(kDropped, std::memory_order_acq_rel); }

void NativeBusinessTransaction::forgetCoreTransaction() {
    Lock lock(mutex_);
    coreForgotten_ = true;
}

}  // namespace sdk
}  // namespace vln
