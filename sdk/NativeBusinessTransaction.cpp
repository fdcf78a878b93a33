/*
 * Carries an application's calls on one running transaction to the core agent and settles which
 * call finishes it. Methods that change the core context hold `mutex_` around the core call, with
 * text converted beforehand so that the hold stays short. The lifecycle runs beside that on the
 * atomic `state_`: exit calls add and take off a count above three flag bits, and
 * `stopBusinessTransaction` or `unregisterPendingExitCall` returns true when nothing is pending
 * any more. That answer tells the caller to go on to `endInCore`, which makes the one ending call
 * to the core.
 */
#include "sdk/NativeBusinessTransaction.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "agent/core/Utf8String.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/context/ExitCall.h"
#include "sdk/CallBoundary.h"
#include "sdk/IContext.h"

namespace vln {
namespace sdk {

namespace {

const char* const kFrameFromOtherThread =
    "This BT already has a callgraph from a different thread. This frame ignored.";
const char* const kNativeTransactionMessageOnly = "%1%";
// What the application's URL answers to when the core asks for request data.
const char* const kRequestCategory = "REQUEST";
const char* const kUrlKey = "url";
// Has static lifetime because `getEumCookie` returns a reference to it, which must outlast the
// call.
const std::string kNativeTransactionNoCookie;

using Lock = std::lock_guard<agent::CompactMutex>;

}  // namespace

// Every open request holds one, made with its shared counts (16 bytes) in one block, which the
// allocator rounds up with its own 8 bytes to a multiple of 16: 96 bytes.
static_assert(sizeof(NativeBusinessTransaction) <= 72, "the transaction's handle object fits a 96-byte block");

NativeBusinessTransaction::EumCookies::~EumCookies() = default;

bool NativeBusinessTransaction::setGlobalRegistryGuid(const std::string& guid) { return guids_.add(guid); }

void NativeBusinessTransaction::removeFromGlobalRegistry(IContext& context) {
    guids_.removeAll([&context](const std::string& guid) { context.removeBusinessTransactionFromGuidRegistry(guid); });
}

void NativeBusinessTransaction::url(const std::string& url) {
    const agent::utf8::string text(url);
    Lock lock(mutex_);
    coreAgent_.setUrlInTransactionSnapshot(txContext(), text);
    // The URL is the one request value the application hands over.
    coreAgent_.addAnalyticsHttpData(txContext(), [&url](const char* category, const char*) {
        std::unordered_map<std::string, std::string> values;
        // The null test must come first, as `strcmp` may not be given null. Any category but the
        // request one gets an empty map.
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
    // The snapshot takes the data only if one is required at this moment; analytics below gets it
    // either way. Both steps share one hold, so no other call through this object comes between
    // them.
    if (coreAgent_.isSnapshotRequired(txContext())) {
        coreAgent_.addDataToTransactionSnapshot(txContext(), agent::SNAPSHOT_DATA_USER_DATA, name, text);
    }
    coreAgent_.addAnalyticsUserData(txContext(), name, text);
}

void NativeBusinessTransaction::addError(const std::string& errorName, const std::string& message, int code,
                                         bool markAsError, agent::AgentLockHeld held) {
    const agent::utf8::string name(errorName);
    const agent::utf8::string text(message);
    Lock lock(mutex_);
    coreAgent_.addErrorToTransaction(txContext(), name, text, code, markAsError, true, held);
}

void NativeBusinessTransaction::overrideTimeTakenMs(std::int64_t ms) {
    Lock lock(mutex_);
    coreAgent_.setTimeTakenMillisForBusinessTransaction(txContext(), ms);
}

void NativeBusinessTransaction::overrideStartTimeMs(std::int64_t msSinceEpoch) {
    Lock lock(mutex_);
    coreAgent_.setStartTimeForBusinessTransaction(txContext(), msSinceEpoch);
}

bool NativeBusinessTransaction::isSnapshotting() const {
    Lock lock(mutex_);
    return coreAgent_.isSnapshotRequired(txContext());
}

vln_frame_handle NativeBusinessTransaction::beginFrame(vln_frame_type frameType, const char* className,
                                                       const char* methodName, const char* fileName, int line) {
    const agent::utf8::string classText(className);
    const agent::utf8::string methodText(methodName);
    const agent::utf8::string fileText(fileName);
    Lock lock(mutex_);
    const std::thread::id caller = std::this_thread::get_id();
    // The first caller claims the call graph, and the claim is never released: a second thread is
    // turned away even after the first thread's frames have ended.
    if (callGraphThread_ == std::thread::id()) {
        callGraphThread_ = caller;
    } else if (callGraphThread_ != caller) {
        // One call graph is one thread's nesting of frames; another thread's would garble it.
        writeMessage(owningAgent_, LogLevel::WARN, kFrameFromOtherThread);
        // A null handle tells the caller that no frame was begun, so there is none to end.
        return nullptr;
    }
    return coreAgent_.beginFrameInBusinessTransaction(txContext(), static_cast<agent::FrameType>(frameType),
                                                      classText.c_str(), methodText.c_str(), fileText.c_str(), line);
}

bool NativeBusinessTransaction::endFrame(agent::CallGraphElement* frame, int timeMs) {
    Lock lock(mutex_);
    return coreAgent_.endFrameInBusinessTransaction(txContext(), frame, timeMs);
}

void* NativeBusinessTransaction::getExitCallId(vln_exitcall_handle exitCall) const {
    const std::vector<void*> addresses = exitCallAddresses();
    // The handle is only compared as an address, never dereferenced, so one that matches no exit
    // call of this transaction gives null.
    return std::find(addresses.begin(), addresses.end(), exitCall) == addresses.end() ? nullptr : exitCall;
}

bool NativeBusinessTransaction::enableSnapshot() {
    Lock lock(mutex_);
    coreAgent_.setSnapshotRequired(txContext());
    // Asks the core again rather than assuming success, so the result is what the core now
    // reports.
    return coreAgent_.isSnapshotRequired(txContext());
}

const std::string& NativeBusinessTransaction::getEumCookie(const EumCookie& cookie, bool secure, bool shortNames,
                                                           const std::string& lengthText, const std::string& path) {
    Lock lock(mutex_);
    // Only a call that finds nothing stored uses its `secure`, `shortNames`, `lengthText` and
    // `path`; later calls build from the stored values whatever they pass.
    if (!eumCookies_) {
        EumCookie::Fields fields;
        coreAgent_.setEumEnabled(txContext(), true);
        coreAgent_.getEumCookieFields(txContext(), shortNames, fields);
        // Nothing is stored when the core has no fields, so the next request asks the core again.
        if (fields.empty()) {
            return kNativeTransactionNoCookie;
        }
        eumCookies_ = std::make_unique<EumCookies>(EumCookies{std::move(fields), secure, lengthText, path, {}});
    }
    // A list, because `push_back` leaves its existing elements in place; a vector could move the
    // strings and break references already returned.
    std::list<std::string>& texts = eumCookies_->texts;
    std::string text =
        cookie.build(eumCookies_->fields, eumCookies_->secure, eumCookies_->lengthText, eumCookies_->path);
    // Compares with the newest text only, which is enough to return the same string for repeated
    // requests while the text stays the same.
    if (texts.empty() || texts.back() != text) {
        texts.push_back(std::move(text));
    }
    return texts.back();
}

void NativeBusinessTransaction::log(LogLevel level, const std::string& message) const {
    // The message goes in as an argument, not as the format, so that its own percent signs aren't
    // taken for placeholders.
    writeMessage(owningAgent_, level, kNativeTransactionMessageOnly, message);
}

bool NativeBusinessTransaction::isStopped() const { return (state_.load(std::memory_order_acquire) & kStopped) != 0; }

bool NativeBusinessTransaction::isStoppedOrDropped() const {
    return (state_.load(std::memory_order_acquire) & (kStopped | kDropped)) != 0;
}

std::vector<void*> NativeBusinessTransaction::exitCallAddresses() const {
    std::vector<void*> addresses;
    context_->forEachExitCall([&addresses](agent::ExitCall& exitCall) { addresses.push_back(&exitCall); });
    return addresses;
}

bool NativeBusinessTransaction::registerPendingExitCall() {
    std::uint32_t state = state_.load(std::memory_order_acquire);
    // A failed exchange reloads `state`, so the flags are tested again before each attempt. A stop
    // or drop that gets in first is therefore seen, and no exit call is counted after it. With one
    // call pending, the word goes from 8 to 16.
    do {
        if ((state & (kStopped | kDropped)) != 0) {
            return false;
        }
    } while (!state_.compare_exchange_weak(state, state + kPendingExitCall, std::memory_order_acq_rel,
                                           std::memory_order_acquire));
    return true;
}

bool NativeBusinessTransaction::unregisterPendingExitCall() {
    // Call this once for each registration that returned true: without a count to take off, the
    // unsigned word would wrap. `fetch_sub` returns the old value, hence the second subtraction.
    const std::uint32_t state = state_.fetch_sub(kPendingExitCall, std::memory_order_acq_rel) - kPendingExitCall;
    // Masking out the other two flags leaves the stop flag and the count, so equality means
    // stopped with none pending. From 9 (stopped, one pending) the word becomes 1, giving true;
    // from 17 it becomes 9, giving false; from 10 (dropped, one pending) it becomes 2, masked to
    // 0, giving false.
    return (state & ~(kDropped | kEndedInCore)) == kStopped;
}

bool NativeBusinessTransaction::addExitCallToTopFrame(void* coreExitCall, int timeMs) {
    Lock lock(mutex_);
    return coreAgent_.addExitCallToTopFrame(*context_, coreExitCall, timeMs);
}

bool NativeBusinessTransaction::stopBusinessTransaction() {
    // `fetch_or` returns the word before the change, and any value below 8 has a zero count. An
    // old value of 2 (dropped, none pending) gives true; 16 (two pending) gives false, leaving the
    // finish to the last `unregisterPendingExitCall`.
    return state_.fetch_or(kStopped, std::memory_order_acq_rel) < kPendingExitCall;
}

// Only sets the flag: new exit calls are refused from here on, but the core transaction stays open
// until `endInCore`. The flag must be set before that call to have an effect there.
void NativeBusinessTransaction::dropBusinessTransaction() { state_.fetch_or(kDropped, std::memory_order_acq_rel); }

void NativeBusinessTransaction::endInCore() {
    // The old word settles both questions in one step: whether this call is the first, and whether
    // a drop was marked by then. A later caller returns at once without taking the mutex, possibly
    // before the first one's core call has finished.
    const std::uint32_t state = state_.fetch_or(kEndedInCore, std::memory_order_acq_rel);
    if ((state & kEndedInCore) != 0) {
        return;
    }
    Lock lock(mutex_);
    // A drop wins over a stop: with both flags set, as in an old value of 3, the transaction is
    // dropped.
    if ((state & kDropped) != 0) {
        coreAgent_.dropHeldBusinessTransaction(*context_);
    } else {
        coreAgent_.stopHeldBusinessTransaction(*context_);
    }
}

}  // namespace sdk
}  // namespace vln
