#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/intrusive/set.hpp>

#include "agent/concurrency/SpinLock.h"
#include "agent/concurrency/ThreadStripe.h"

namespace vln {
namespace agent {

class AppAgentDelegate;
class AppAgentState;
class BusinessTransactionContext;
class Clock;
class Logger;
class Scheduler;

// Starts a snapshot of a request that is still running when it passes its transaction's slow
// threshold. Watches every running request that has a threshold by the moment it becomes slow
// (its start plus its threshold, both read at the hand-over, which comes right after the start),
// and arms one timer ("SlowRequestTimer" on the state's own scheduler) for the earliest of them;
// each firing takes every request that is due, starts a slow snapshot of each and asks the host
// for a call-graph sample, then re-arms for the next one. Deadlines and the firing's "now" are on
// the steady clock, as the scheduler's timer is: a step of the wall clock (NTP, a resumed virtual
// machine) neither makes running requests slow early nor keeps them from being slow. What a
// snapshot reports (start, time taken) stays on the wall clock.
//
// The watch is intrusive: each context carries a Hook (reached through `Hook& slowHook()`),
// linked at the hand-over into its thread's stripe, ordered there by deadline, and unlinked by
// the request's stop or, for a request dropped or let go without a stop, by its destruction. A
// request that ended is thus no longer watched, costs the watch no memory of its own at any time,
// and the watch drains as fast as requests end, whatever their rate. A context must not outlive
// the checker it was handed to.
//
// Thread safety: requests are handed over and end on application threads, and the timer fires on
// the state's scheduler thread without the agent lock. Each stripe's lock is a spin flag held only
// to link, look at or unlink one context: it guards that stripe's set and the links of the hooks
// in it. Nothing is started, logged or let go under it (a context's destruction takes it). The arm
// mutex guards the armed deadline and the timer's arming: taken by a hand-over whose deadline
// comes before the armed one (after releasing its stripe) and by the firing at its start and end,
// never across its pass. The armed deadline is 0 from a firing's start until a hand-over or the
// firing's end arms again; a hand-over that finds a deadline no later than its own knows that a
// firing after its hand-over will find it. The hooks keep only weak references, so no request is
// kept alive.
class SlowTransactionChecker {
    struct Stripe;

public:
    // The checker's part of a request context.
    class Hook {
    public:
        Hook() = default;
        Hook(const Hook&) = delete;
        Hook& operator=(const Hook&) = delete;
        ~Hook() { leave(); }

        // Takes the context out of the watch, unless it was never handed over or a firing took it
        // already; called on a thread that holds the context, or by its destruction.
        void leave() noexcept;

    private:
        friend class SlowTransactionChecker;
        using Link = boost::intrusive::set_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>,
                                                       boost::intrusive::optimize_size<true>>;

        // Guarded by the stripe's lock.
        Link link_;
        // Set at the hand-over, before the context is handed out; cleared by leave.
        Stripe* stripe_ = nullptr;
        // Both set at the hand-over, before the link, and not changed after it. Nanoseconds on
        // the steady clock.
        std::int64_t deadline_ = 0;
        // The firing's way to a strong reference: none once the context's destruction began.
        std::weak_ptr<BusinessTransactionContext> context_;
    };

    static const char* const SLOW_REQUEST_TIMER_STRING;
    // The requests one firing takes at most: a stall of the host can make every running request
    // due at once, and a firing holds the state's scheduler thread. The rest are left to a firing
    // a millisecond later.
    static constexpr std::size_t kFiringBound = 1000;

    // Registers the disarmed timer with the state's scheduler; the state must outlive the checker,
    // and the scheduler must be stopped before the checker, the state's logger or the delegate
    // goes (a request may hold the state, and so the checker, past the agent that owns those).
    SlowTransactionChecker(const AppAgentState& state, const AppAgentDelegate& delegate);
    SlowTransactionChecker(const SlowTransactionChecker&) = delete;
    SlowTransactionChecker& operator=(const SlowTransactionChecker&) = delete;

    // Takes a started request, once; one whose slow threshold is 0 is not watched.
    void scheduleBTContext(const std::shared_ptr<BusinessTransactionContext>& context);
    // The timer's run.
    void timerFired();

private:
    struct ByDeadline {
        bool operator()(const Hook& a, const Hook& b) const { return a.deadline_ < b.deadline_; }
    };
    using Watched =
        boost::intrusive::multiset<Hook, boost::intrusive::member_hook<Hook, Hook::Link, &Hook::link_>,
                                   boost::intrusive::compare<ByDeadline>, boost::intrusive::constant_time_size<false>>;
    struct alignas(64) Stripe {
        // Guards watched and the links of the hooks in it: held to link, look at or unlink one
        // context; a leaf.
        SpinLock lock;
        // The running requests handed over by the stripe's threads, earliest deadline first.
        Watched watched;
    };
    // What one firing found.
    struct Pass {
        // Whether any request was watched at the firing.
        bool watched = false;
        std::size_t taken = 0;
        // Whether due requests were left at the bound.
        bool dueLeft = false;
        // The earliest deadline not yet due, 0 when none, and its request.
        std::int64_t next = 0;
        std::weak_ptr<BusinessTransactionContext> nextContext;
    };

    // Takes the stripe's requests due by dueBy while the pass's bound lasts, and notes its earliest
    // one left.
    void takeDue(Stripe& stripe, std::int64_t dueBy, Pass& pass);
    // Arms for deadline, delay from now, unless the timer is armed for one no later; true when it
    // armed.
    bool armFor(std::int64_t deadline, std::chrono::nanoseconds delay);
    // Disarms unless a hand-over armed the timer since the firing began.
    void disarmUnlessArmed();
    void startSlowSnapshot(const std::shared_ptr<BusinessTransactionContext>& context);
    void rearm(std::chrono::nanoseconds delay);

    Logger& logger_;
    const AppAgentDelegate& delegate_;
    Scheduler& scheduler_;
    const Clock& clock_;

    std::array<Stripe, kThreadStripes> stripes_;
    // Guards the arming of the timer and the writes of armedDeadline_; taken by a hand-over after
    // its stripe, and by a firing at its start and end. Only the scheduler's own locks are taken
    // under it.
    std::mutex armMutex_;
    // The deadline the timer is armed for; 0 while disarmed, and from a firing's start until a
    // hand-over or the firing's end arms again. Written under armMutex_.
    std::atomic<std::int64_t> armedDeadline_{0};
};

inline void SlowTransactionChecker::Hook::leave() noexcept {
    if (stripe_ == nullptr) {
        return;
    }
    {
        std::lock_guard<SpinLock> lock(stripe_->lock);
        if (link_.is_linked()) {
            stripe_->watched.erase(Watched::s_iterator_to(*this));
        }
    }
    stripe_ = nullptr;
}

}  // namespace agent
}  // namespace vln
