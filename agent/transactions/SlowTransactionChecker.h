#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

namespace vln {
namespace agent {

class AppAgentDelegate;
class AppAgentState;
class BusinessTransactionContext;
class Clock;
class Logger;
class Scheduler;

// A running request and the moment it becomes slow: its start plus its slow threshold, both
// read when it is queued.
struct OrderedBusinessTransactionContext {
    explicit OrderedBusinessTransactionContext(const std::shared_ptr<BusinessTransactionContext>& context);

    // Later deadlines order first, so that a max-heap has the earliest deadline on top.
    bool operator<(const OrderedBusinessTransactionContext& other) const { return deadline > other.deadline; }

    std::weak_ptr<BusinessTransactionContext> context;
    std::int64_t deadline;
};

// Starts a snapshot of a request that is still running when it passes its transaction's slow
// threshold. Keeps every started request that has a threshold by the moment it becomes slow,
// and one timer ("SlowRequestTimer" on the state's own scheduler) armed for the earliest of
// them; each firing takes every request that is due, starts a slow snapshot of those still
// alive and asks the host for a call-graph sample, then re-arms for the next one.
//
// Thread safety: requests are queued by application threads and the timer fires on the
// state's scheduler thread without the agent lock. Every request of a transaction with a
// threshold is queued, so the queue is striped by thread: each stripe's mutex guards its own
// queue and is held for no call out. The arm mutex serialises the firing, which holds it while
// the due snapshots start (the context guards its own snapshot decision), with the hand-overs
// whose deadline comes before the armed one, except during a firing; a hand-over takes it only
// after releasing its stripe. The armed deadline is 0 while a firing runs, so a hand-over that
// finds a deadline no later than its own knows that a firing after its hand-over will find it;
// a hand-over during a firing leaves its deadline to the firing's end instead of waiting for it. Only weak
// references are kept, so no request is kept alive.
class SlowTransactionChecker {
public:
    static const char* const SLOW_REQUEST_TIMER_STRING;
    // The entries one firing takes at most: ended requests stay queued until their deadline, so
    // a burst of them can fall due at once, and a firing holds the state's scheduler thread. The
    // rest are left to a firing a millisecond later.
    static constexpr std::size_t kFiringBound = 1000;

    // Registers the disarmed timer with the state's scheduler; the state and the delegate must
    // outlive the checker, and the scheduler must be stopped before the checker goes.
    SlowTransactionChecker(const AppAgentState& state, const AppAgentDelegate& delegate);
    SlowTransactionChecker(const SlowTransactionChecker&) = delete;
    SlowTransactionChecker& operator=(const SlowTransactionChecker&) = delete;

    // Takes a started request; one whose slow threshold is 0 is not watched.
    void scheduleBTContext(const std::shared_ptr<BusinessTransactionContext>& context);
    // The timer's run.
    void timerFired();

private:
    using Queue = std::priority_queue<OrderedBusinessTransactionContext>;
    struct alignas(64) Stripe {
        std::mutex mutex;
        Queue queue;
    };
    static constexpr std::size_t kStripes = 8;

    // Takes the entry of the earliest deadline of all stripes; false when every stripe is empty.
    bool takeEarliest(std::vector<OrderedBusinessTransactionContext>& due);
    // Takes what is due and arms for what comes next; under the arm mutex.
    void fire();
    // Keeps the earliest deadline handed over while a firing runs.
    void noteMissedDeadline(std::int64_t deadline);
    void startSlowSnapshot(const OrderedBusinessTransactionContext& entry);
    void rearm(std::int64_t delayMillis);

    Logger& logger_;
    const AppAgentDelegate& delegate_;
    Scheduler& scheduler_;
    const Clock& clock_;

    std::array<Stripe, kStripes> stripes_;
    std::mutex armMutex_;
    // The deadline the timer is armed for; 0 while disarmed or firing. Written under armMutex_.
    std::atomic<std::int64_t> armedDeadline_{0};
    // Set while a firing runs; hand-overs then leave their deadline in missedDeadline_ (0: none)
    // for the firing's end, which arms for it if it comes before what the firing armed for.
    std::atomic<bool> firing_{false};
    std::atomic<std::int64_t> missedDeadline_{0};
};

}  // namespace agent
}  // namespace vln
