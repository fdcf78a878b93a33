#include "agent/transactions/registry/SlowTransactionChecker.h"

#include <algorithm>
#include <chrono>
#include <utility>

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
// When a firing left due requests for the next.
constexpr std::int64_t kNextFiringMillis = 1;

}  // namespace

const char* const SlowTransactionChecker::SLOW_REQUEST_TIMER_STRING = "SlowRequestTimer";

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
    Hook& hook = context->slowHook();
    const std::int64_t deadline = context->getBtStartTime() + threshold;
    hook.deadline_ = deadline;
    hook.context_ = context;
    Stripe& stripe = stripes_[threadStripe()];
    {
        std::lock_guard<SpinLock> lock(stripe.lock);
        hook.stripe_ = &stripe;
        stripe.watched.insert(hook);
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

void SlowTransactionChecker::takeDue(Stripe& stripe, std::int64_t dueBy, Pass& pass) {
    std::unique_lock<SpinLock> lock(stripe.lock);
    while (!stripe.watched.empty()) {
        pass.watched = true;
        Hook& earliest = *stripe.watched.begin();
        if (earliest.deadline_ > dueBy) {
            if (pass.next == 0 || earliest.deadline_ < pass.next) {
                pass.next = earliest.deadline_;
                pass.nextContext = earliest.context_;
            }
            return;
        }
        if (pass.taken == kFiringBound) {
            pass.dueLeft = true;
            return;
        }
        std::shared_ptr<BusinessTransactionContext> context = earliest.context_.lock();
        stripe.watched.erase(Watched::s_iterator_to(earliest));
        // Ours may be the context's last reference: it is let go without the lock its end and its
        // destruction take.
        lock.unlock();
        startSlowSnapshot(context);
        context.reset();
        ++pass.taken;
        lock.lock();
    }
}

void SlowTransactionChecker::timerFired() {
    std::int64_t armedFor = 0;
    {
        // From here on a hand-over whose deadline comes first arms the timer itself.
        std::lock_guard<std::mutex> lock(armMutex_);
        armedFor = armedDeadline_.load();
        armedDeadline_.store(0);
    }
    const std::int64_t now = clock_.wallMillis();
    // The timer was armed for the earliest deadline: it is due whatever the wall clock says.
    const std::int64_t dueBy = std::max(now, armedFor);
    Pass pass;
    for (Stripe& stripe : stripes_) {
        takeDue(stripe, dueBy, pass);
    }
    if (!pass.watched) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kFiredEmpty;
        disarmUnlessArmed();
        return;
    }
    if (pass.dueLeft) {
        armFor(now + kNextFiringMillis, kNextFiringMillis);
        return;
    }
    if (pass.next == 0) {
        disarmUnlessArmed();
        return;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kNextTimer) % static_cast<const void*>(pass.nextContext.lock().get()) % (pass.next - now);
    armFor(pass.next, pass.next - now);
}

void SlowTransactionChecker::startSlowSnapshot(const std::shared_ptr<BusinessTransactionContext>& context) {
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
