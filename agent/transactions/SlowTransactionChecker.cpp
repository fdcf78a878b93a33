#include "agent/transactions/SlowTransactionChecker.h"

#include <chrono>

#include <boost/format.hpp>

#include "agent/core/AppAgentDelegate.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/transactions/BusinessTransactionContext.h"

namespace vln {
namespace agent {

namespace {

const char* const kSchedulingTimer = "scheduling new timer with timeout %1%";
const char* const kFiredEmpty = "slow timer fired with no bts in queue";
const char* const kStartingSlowSnapshot = "starting slow snapshot for ctx %1%";
const char* const kContextReleased = "Memory for BT context is already released, cannot start slow snapshot.";
const char* const kNextTimer = "starting next timer for %1% with timeout %2%";

}  // namespace

const char* const SlowTransactionChecker::SLOW_REQUEST_TIMER_STRING = "SlowRequestTimer";

OrderedBusinessTransactionContext::OrderedBusinessTransactionContext(
    std::shared_ptr<BusinessTransactionContext> const& context)
    : context(context), deadline(context->getBtStartTime() + context->getBtSlowThreshold()) {}

SlowTransactionChecker::SlowTransactionChecker(AppAgentState const& state, AppAgentDelegate const& delegate)
    : logger_(state.logger), delegate_(delegate), scheduler_(*state.scheduler), clock_(state.clock) {
    scheduler_.registerMutableTimedAction(SLOW_REQUEST_TIMER_STRING, std::chrono::nanoseconds(0),
                                          [this] { timerFired(); });
}

void SlowTransactionChecker::scheduleBTContext(std::shared_ptr<BusinessTransactionContext> const& context) {
    const std::int64_t threshold = context->getBtSlowThreshold();
    if (threshold == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.emplace(context);
    if (armedDeadline_ == 0 || queue_.top().deadline < armedDeadline_) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kSchedulingTimer) % threshold;
        armedDeadline_ = queue_.top().deadline;
        rearm(threshold);
    }
}

void SlowTransactionChecker::timerFired() {
    std::lock_guard<std::mutex> lock(mutex_);
    armedDeadline_ = 0;
    if (queue_.empty()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO) << kFiredEmpty;
        rearm(0);
        return;
    }
    // The timer was armed for the top entry: it is due.
    startSlowSnapshot(queue_.top());
    queue_.pop();

    const std::int64_t now = clock_.wallMillis();
    while (!queue_.empty()) {
        const OrderedBusinessTransactionContext& top = queue_.top();
        if (!top.context.expired() && top.deadline - now > 0) {
            break;
        }
        startSlowSnapshot(top);
        queue_.pop();
    }
    if (queue_.empty()) {
        rearm(0);
        return;
    }
    const OrderedBusinessTransactionContext& next = queue_.top();
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kNextTimer) % static_cast<const void*>(next.context.lock().get()) % (next.deadline - now);
    rearm(next.deadline - now);
    armedDeadline_ = next.deadline;
}

void SlowTransactionChecker::startSlowSnapshot(OrderedBusinessTransactionContext const& entry) {
    const std::shared_ptr<BusinessTransactionContext> context = entry.context.lock();
    if (!context) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kContextReleased;
        return;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kStartingSlowSnapshot) % static_cast<const void*>(context.get());
    if (context->startSlowSnapshot()) {
        delegate_.performCallGraphSampling();
    }
}

void SlowTransactionChecker::rearm(std::int64_t delayMillis) {
    scheduler_.updateMutableTimedAction(SLOW_REQUEST_TIMER_STRING,
                                        std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::milliseconds(delayMillis)));
}

}  // namespace agent
}  // namespace vln
