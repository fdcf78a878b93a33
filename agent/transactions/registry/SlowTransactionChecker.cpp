#include "agent/transactions/registry/SlowTransactionChecker.h"

#include <chrono>
#include <list>
#include <utility>
#include <vector>

#include <boost/format.hpp>

#include "agent/core/AppAgentDelegate.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/transactions/context/BusinessTransactionContext.h"

namespace vln {
namespace agent {

namespace {

const char* const kSchedulingTimer = "scheduling new timer with timeout %1%";
const char* const kFiredEmpty = "slow timer fired with no bts in queue";
const char* const kStartingSlowSnapshot = "starting slow snapshot for ctx %1%";
const char* const kContextReleased = "Memory for BT context is already released, cannot start slow snapshot.";
const char* const kNextTimer = "starting next timer for %1% with timeout %2%";
// When a firing left due entries for the next.
constexpr std::int64_t kNextFiringMillis = 1;

}  // namespace

const char* const SlowTransactionChecker::SLOW_REQUEST_TIMER_STRING = "SlowRequestTimer";

OrderedBusinessTransactionContext::OrderedBusinessTransactionContext(
    const std::shared_ptr<BusinessTransactionContext>& context)
    : context(context), deadline(context->getBtStartTime() + context->getBtSlowThreshold()) {}

SlowTransactionChecker::SlowTransactionChecker(const AppAgentState& state, const AppAgentDelegate& delegate)
    : logger_(state.logger), delegate_(delegate), scheduler_(*state.scheduler), clock_(state.clock) {
    scheduler_.registerMutableTimedAction(SLOW_REQUEST_TIMER_STRING, std::chrono::nanoseconds(0),
                                          [this] { timerFired(); });
}

void SlowTransactionChecker::scheduleBTContext(const std::shared_ptr<BusinessTransactionContext>& context) {
    const std::int64_t threshold = context->getBtSlowThreshold();
    if (threshold == 0) {
        return;
    }
    OrderedBusinessTransactionContext entry(context);
    const std::int64_t deadline = entry.deadline;
    {
        Stripe& stripe = stripes_[threadStripe()];
        std::lock_guard<std::mutex> lock(stripe.mutex);
        if (stripe.handedOver.empty() || stripe.handedOver.back().size() == kBlockEntries) {
            stripe.handedOver.emplace_back().reserve(kBlockEntries);
        }
        stripe.handedOver.back().push_back(std::move(entry));
    }
    const std::int64_t armed = armedDeadline_.load();
    if (armed != 0 && armed <= deadline) {
        return;
    }
    if (armFor(deadline, threshold)) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kSchedulingTimer) % threshold;
    }
}

bool SlowTransactionChecker::armFor(std::int64_t deadline, std::int64_t delayMillis) {
    std::lock_guard<std::mutex> lock(armMutex_);
    const std::int64_t armed = armedDeadline_.load();
    if (armed != 0 && armed <= deadline) {
        return false;
    }
    armedDeadline_.store(deadline);
    rearm(delayMillis);
    return true;
}

void SlowTransactionChecker::disarmUnlessArmed() {
    std::lock_guard<std::mutex> lock(armMutex_);
    if (armedDeadline_.load() == 0) {
        rearm(0);
    }
}

void SlowTransactionChecker::takeHandedOver() {
    for (Stripe& stripe : stripes_) {
        std::list<Entries> taken;
        {
            std::lock_guard<std::mutex> lock(stripe.mutex);
            taken.swap(stripe.handedOver);
        }
        auto bucket = queue_.end();
        for (Entries& block : taken) {
            for (OrderedBusinessTransactionContext& entry : block) {
                if (bucket == queue_.end() || bucket->first != entry.deadline) {
                    bucket = queue_.try_emplace(entry.deadline).first;
                }
                bucket->second.push_back(std::move(entry));
            }
        }
    }
}

OrderedBusinessTransactionContext SlowTransactionChecker::takeEarliest() {
    const auto earliest = queue_.begin();
    OrderedBusinessTransactionContext entry = std::move(earliest->second.back());
    earliest->second.pop_back();
    if (earliest->second.empty()) {
        queue_.erase(earliest);
    }
    return entry;
}

bool SlowTransactionChecker::takeDue(std::int64_t now, Entries& due) {
    // The timer was armed for the earliest entry: it is due.
    due.push_back(takeEarliest());
    while (!queue_.empty()) {
        const OrderedBusinessTransactionContext& top = queue_.begin()->second.back();
        if (!top.context.expired() && top.deadline - now > 0) {
            return false;
        }
        if (due.size() == kFiringBound) {
            return true;
        }
        due.push_back(takeEarliest());
    }
    return false;
}

void SlowTransactionChecker::timerFired() {
    {
        // From here on a hand-over whose deadline comes first arms the timer itself.
        std::lock_guard<std::mutex> lock(armMutex_);
        armedDeadline_.store(0);
    }
    takeHandedOver();
    if (queue_.empty()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO) << kFiredEmpty;
        disarmUnlessArmed();
        return;
    }
    const std::int64_t now = clock_.wallMillis();
    Entries due;
    const bool dueLeft = takeDue(now, due);
    for (const OrderedBusinessTransactionContext& entry : due) {
        startSlowSnapshot(entry);
    }
    if (dueLeft) {
        armFor(now + kNextFiringMillis, kNextFiringMillis);
        return;
    }
    if (queue_.empty()) {
        disarmUnlessArmed();
        return;
    }
    const OrderedBusinessTransactionContext& next = queue_.begin()->second.back();
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kNextTimer) % static_cast<const void*>(next.context.lock().get()) % (next.deadline - now);
    armFor(next.deadline, next.deadline - now);
}

void SlowTransactionChecker::startSlowSnapshot(const OrderedBusinessTransactionContext& entry) {
    const std::shared_ptr<BusinessTransactionContext> context = entry.context.lock();
    if (!context) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kContextReleased;
        return;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kStartingSlowSnapshot) % static_cast<const void*>(context.get());
    if (context->startSlowSnapshot()) {
        delegate_.performCallgraphSamplingAsync(context.get());
    }
}

void SlowTransactionChecker::rearm(std::int64_t delayMillis) {
    scheduler_.updateMutableTimedAction(SLOW_REQUEST_TIMER_STRING, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                       std::chrono::milliseconds(delayMillis)));
}

}  // namespace agent
}  // namespace vln
