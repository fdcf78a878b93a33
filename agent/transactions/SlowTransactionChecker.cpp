/*
 * Watches running requests with a single timer: scheduleBTContext puts a request into a stripe and
 * pulls the timer forward when its deadline is the earliest, and timerFired starts the snapshots
 * that are due and arms for what follows. Application threads and the scheduler thread also meet
 * through three atomics outside the mutexes, so the order of their stores and loads matters: a
 * queued deadline must be covered by a firing, the armed deadline or the missed one.
 */
#include "agent/transactions/SlowTransactionChecker.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <boost/format.hpp>

#include "agent/concurrency/ThreadNumber.h"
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
// When a firing left due entries for the next.
constexpr std::int64_t kNextFiringMillis = 1;

}  // namespace

const char* const SlowTransactionChecker::SLOW_REQUEST_TIMER_STRING = "SlowRequestTimer";

// Before an arrow, context is the shared pointer passed in, not the weak member it fills. A start
// of 10000 and a threshold of 400 give the deadline 10400, which later changes of the start time
// do not move.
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
        Stripe& stripe = stripes_[threadNumber() % kStripes];
        std::lock_guard<std::mutex> lock(stripe.mutex);
        stripe.queue.push(std::move(entry));
    }
    // Read only after the push: timerFired clears this value before it looks at the stripes. With
    // 5000 armed, a deadline of 5400 returns without the arm mutex, while 4800 goes on to pull the
    // timer forward.
    const std::int64_t armed = armedDeadline_.load();
    if (armed != 0 && armed <= deadline) {
        return;
    }
    // A firing holds the arm mutex for as long as it takes to go through what is due, which can
    // be a long while after a burst; the request leaves its deadline to the firing's end instead
    // of waiting. The second look tells whether that end can still have missed it.
    if (firing_.load()) {
        noteMissedDeadline(deadline);
        if (firing_.load()) {
            return;
        }
    }
    std::lock_guard<std::mutex> lock(armMutex_);
    // Read again under the mutex: another hand-over may have armed an earlier deadline meanwhile,
    // and arming over it would push the timer back.
    const std::int64_t armedNow = armedDeadline_.load();
    if (armedNow == 0 || deadline < armedNow) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kSchedulingTimer) % threshold;
        armedDeadline_.store(deadline);
        rearm(threshold);
    }
}

bool SlowTransactionChecker::takeEarliest(std::vector<OrderedBusinessTransactionContext>& due) {
    Stripe* earliest = nullptr;
    // Copied under the stripe's lock, since a push may change the top once it is released.
    std::int64_t earliestDeadline = 0;
    for (Stripe& stripe : stripes_) {
        std::lock_guard<std::mutex> lock(stripe.mutex);
        if (!stripe.queue.empty() && (earliest == nullptr || stripe.queue.top().deadline < earliestDeadline)) {
            earliest = &stripe;
            earliestDeadline = stripe.queue.top().deadline;
        }
    }
    if (earliest == nullptr) {
        return false;
    }
    // Only this firing takes entries out: the stripe still holds one, at least as early.
    std::lock_guard<std::mutex> lock(earliest->mutex);
    due.push_back(earliest->queue.top());
    earliest->queue.pop();
    return true;
}

// A failed exchange reloads missed, so the deadline is compared with the newest value. Handing
// over 5200, 5100 and 5300 leaves 5100.
void SlowTransactionChecker::noteMissedDeadline(std::int64_t deadline) {
    std::int64_t missed = missedDeadline_.load();
    while ((missed == 0 || deadline < missed) && !missedDeadline_.compare_exchange_weak(missed, deadline)) {
    }
}

void SlowTransactionChecker::timerFired() {
    std::lock_guard<std::mutex> arm(armMutex_);
    armedDeadline_.store(0);
    firing_.store(true);
    fire();
    // Cleared before the exchange below: a hand-over whose second look still finds the flag set
    // has already noted its deadline, so the exchange picks it up.
    firing_.store(false);
    // Requests handed over during the firing, after it looked at their stripe, may fall due
    // before the deadline it armed for.
    const std::int64_t missed = missedDeadline_.exchange(0);
    const std::int64_t armed = armedDeadline_.load();
    if (missed != 0 && (armed == 0 || missed < armed)) {
        // The deadline may have passed: 5000 at clock 5003 gives -3, raised to 1, because a delay
        // of 0 disarms the timer.
        const std::int64_t delay = std::max<std::int64_t>(missed - clock_.wallMillis(), kNextFiringMillis);
        rearm(delay);
        armedDeadline_.store(missed);
    }
}

void SlowTransactionChecker::fire() {
    std::vector<OrderedBusinessTransactionContext> due;
    // The timer was armed for the earliest entry: it is due.
    if (!takeEarliest(due)) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO) << kFiredEmpty;
        rearm(0);
        return;
    }
    startSlowSnapshot(due.front());

    const std::int64_t now = clock_.wallMillis();
    std::optional<OrderedBusinessTransactionContext> next;
    bool dueLeft = false;
    for (Stripe& stripe : stripes_) {
        std::lock_guard<std::mutex> lock(stripe.mutex);
        while (!stripe.queue.empty()) {
            const OrderedBusinessTransactionContext& top = stripe.queue.top();
            // At 1000, live entries due at 990 and 1000 are taken, while one at 1400 becomes a
            // candidate for the next arming and ends the look, as the heap holds nothing earlier
            // behind it. An expired entry on top is taken even before its deadline.
            if (!top.context.expired() && top.deadline - now > 0) {
                if (!next || top.deadline < next->deadline) {
                    next = top;
                }
                break;
            }
            if (due.size() == kFiringBound) {
                dueLeft = true;
                break;
            }
            // Copied before the pop, which destroys what top refers to.
            due.push_back(top);
            stripe.queue.pop();
        }
    }
    // Runs with no stripe locked, so requests can be queued while snapshots start; the first entry
    // was started above.
    for (auto entry = due.begin() + 1; entry != due.end(); ++entry) {
        startSlowSnapshot(*entry);
    }
    // What was left can be taken at once, so the candidate in next is ignored.
    if (dueLeft) {
        rearm(kNextFiringMillis);
        armedDeadline_.store(now + kNextFiringMillis);
        return;
    }
    if (!next) {
        rearm(0);
        return;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kNextTimer) % static_cast<const void*>(next->context.lock().get()) % (next->deadline - now);
    rearm(next->deadline - now);
    armedDeadline_.store(next->deadline);
}

void SlowTransactionChecker::startSlowSnapshot(const OrderedBusinessTransactionContext& entry) {
    // Keeps the request alive until this method returns, or yields null if it has already ended.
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
