#include "agent/transactions/registry/SlowTransactionChecker.h"

#include <chrono>
#include <utility>

#include <boost/format.hpp>

#include "agent/core/AppAgentDelegate.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/Clock.h"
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
constexpr std::chrono::nanoseconds kNextFiring = std::chrono::milliseconds(1);

// Nanoseconds on the steady clock: the watch's deadlines and its "now", which no step of the wall
// clock moves.
std::int64_t steadyNanos(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.steadyNow().time_since_epoch()).count();
}

std::int64_t toMillis(std::int64_t nanos) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(nanos)).count();
}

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
    // The request started a moment ago, on this thread: its steady start is now.
    const std::chrono::nanoseconds delay = std::chrono::milliseconds(threshold);
    const std::int64_t deadline = steadyNanos(clock_) + delay.count();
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
    if (armFor(deadline, delay)) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kSchedulingTimer) % threshold;
    }
}

bool SlowTransactionChecker::armFor(std::int64_t deadline, std::chrono::nanoseconds delay) {
    std::lock_guard<std::mutex> lock(armMutex_);
    const std::int64_t armed = armedDeadline_.load();
    if (armed != 0 && armed <= deadline) {
        return false;
    }
    armedDeadline_.store(deadline);
    rearm(delay);
    return true;
}

void SlowTransactionChecker::disarmUnlessArmed() {
    std::lock_guard<std::mutex> lock(armMutex_);
    if (armedDeadline_.load() == 0) {
        rearm(std::chrono::nanoseconds(0));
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
    {
        // From here on a hand-over whose deadline comes first arms the timer itself.
        std::lock_guard<std::mutex> lock(armMutex_);
        armedDeadline_.store(0);
    }
    // Due is what the steady clock says, never the deadline found armed: the timer runs on the
    // same clock, so the deadline it was armed for has come, while a firing whose run was already
    // queued when a hand-over re-armed the timer (a re-arm cannot recall it) finds the hand-over's
    // deadline, still to come.
    const std::int64_t now = steadyNanos(clock_);
    Pass pass;
    for (Stripe& stripe : stripes_) {
        takeDue(stripe, now, pass);
    }
    if (!pass.watched) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kFiredEmpty;
        disarmUnlessArmed();
        return;
    }
    if (pass.dueLeft) {
        armFor(now + kNextFiring.count(), kNextFiring);
        return;
    }
    if (pass.next == 0) {
        disarmUnlessArmed();
        return;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kNextTimer) %
                                                            static_cast<const void*>(pass.nextContext.lock().get()) %
                                                            toMillis(pass.next - now);
    armFor(pass.next, std::chrono::nanoseconds(pass.next - now));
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

void SlowTransactionChecker::rearm(std::chrono::nanoseconds delay) {
    scheduler_.updateMutableTimedAction(SLOW_REQUEST_TIMER_STRING, delay);
}

}  // namespace agent
}  // namespace vln
