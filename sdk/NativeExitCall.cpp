/*
 * Forwards the application's calls on an exit call to the agent core. Text is converted to UTF-8
 * first, then the object's mutex is taken and the core is called, so a conversion that throws
 * leaves the core's call unchanged and the lock free. The correlation header and the stop bypass
 * that mutex: the header has its own atomic state, which lets one thread fetch while others wait.
 */
#include "sdk/NativeExitCall.h"

#include <mutex>
#include <thread>
#include <utility>

#include "agent/core/Utf8String.h"
#include "sdk/IContext.h"
#include "sdk/NativeBusinessTransaction.h"

namespace vln {
namespace sdk {

namespace {

using Lock = std::lock_guard<agent::CompactMutex>;

}  // namespace

// Every exit call in flight holds one, made with its shared counts (16 bytes) in one block, which
// the allocator rounds up with its own 8 bytes to a multiple of 16: 112 bytes.
static_assert(sizeof(NativeExitCall) <= 88, "the exit call's handle object fits a 112-byte block");

// The context pointer comes from the transaction this object shares in owning, so the transaction
// cannot be destroyed while the pair is in use.
agent::AppAgent::RunningExitCall NativeExitCall::running() const {
    return {&coreExitCall_, businessTransaction_->context()};
}

bool NativeExitCall::setGlobalRegistryGuid(const std::string& guid) { return guids_.add(guid); }

// The registry entries live in the context, so each remembered GUID is passed back to it for
// removal.
void NativeExitCall::removeFromGlobalRegistry(IContext& context) {
    guids_.removeAll([&context](const std::string& guid) { context.removeExitCallFromGuidRegistry(guid); });
}

void NativeExitCall::addDetails(const std::string& details) {
    const agent::utf8::string text(details);
    Lock lock(mutex_);
    coreAgent_.addDetailsToExitCall(&coreExitCall_, text);
}

// The 0 stands where the overload with httpStatusCode passes its code, so this form reports an
// error without one. The empty strings and the empty stack trace fill the core's parameters that
// the caller has no value for.
void NativeExitCall::addError(const std::string& errorName, const std::string& message, bool markBtAsError) {
    const agent::utf8::string name(errorName);
    const agent::utf8::string text(message);
    Lock lock(mutex_);
    coreAgent_.reportExitCallError(running(), agent::utf8::string(), name, agent::utf8::string(), text,
                                   agent::StackTraceData(), 0, markBtAsError);
}

void NativeExitCall::addError(const std::string& message, const agent::StackTraceData& stackTrace, bool markBtAsError) {
    const agent::utf8::string text(message);
    Lock lock(mutex_);
    coreAgent_.addStackTraceErrorToExitCall(running(), agent::utf8::string(), agent::utf8::string(),
                                            agent::utf8::string(), text, stackTrace, 0, markBtAsError);
}

void NativeExitCall::addError(const std::string& errorName, const std::string& message, int httpStatusCode,
                              bool markBtAsError) {
    const agent::utf8::string name(errorName);
    const agent::utf8::string text(message);
    Lock lock(mutex_);
    coreAgent_.reportExitCallError(running(), agent::utf8::string(), name, agent::utf8::string(), text,
                                   agent::StackTraceData(), httpStatusCode, markBtAsError);
}

void NativeExitCall::addError(const std::string& message, const agent::StackTraceData& stackTrace, int httpStatusCode,
                              bool markBtAsError) {
    const agent::utf8::string text(message);
    Lock lock(mutex_);
    coreAgent_.addStackTraceErrorToExitCall(running(), agent::utf8::string(), agent::utf8::string(),
                                            agent::utf8::string(), text, stackTrace, httpStatusCode, markBtAsError);
}

void NativeExitCall::overrideTimeTakenMs(std::int64_t ms) {
    Lock lock(mutex_);
    coreAgent_.setTimeTakenMillisForExitCall(&coreExitCall_, ms);
}

void NativeExitCall::overrideStartTimeMs(std::int64_t msSinceEpoch) {
    Lock lock(mutex_);
    coreAgent_.setStartTimeMillisForExitCall(&coreExitCall_, msSinceEpoch);
}

const std::string& NativeExitCall::getCorrelationHeader() const {
    std::uint8_t state = headerState_.load(std::memory_order_acquire);
    while (state != kHeaderFetched) {
        // Only one thread can move the state from missing to fetching, so the string has a single
        // writer. A thread that loses the exchange goes on to the wait below.
        if (state == kHeaderMissing && headerState_.compare_exchange_strong(state, kHeaderFetching)) {
            try {
                correlationHeader_ = coreAgent_.getCorrelationHeader(&coreExitCall_);
            } catch (...) {
                // Back to missing, so that a waiting thread or a later call can try again; left at
                // fetching, every reader would loop forever.
                headerState_.store(kHeaderMissing, std::memory_order_release);
                throw;
            }
            // The release store pairs with the acquire loads: a thread that sees fetched also sees
            // the complete string and can read it without a lock.
            headerState_.store(kHeaderFetched, std::memory_order_release);
            return correlationHeader_;
        }
        // Another thread fetches it: the core's read takes no lock, so the wait is one text's copy.
        std::this_thread::yield();
        state = headerState_.load(std::memory_order_acquire);
    }
    return correlationHeader_;
}

void NativeExitCall::stop() { coreAgent_.stopExitCall(coreExitCall_, *businessTransaction_->context()); }

}  // namespace sdk
}  // namespace vln
