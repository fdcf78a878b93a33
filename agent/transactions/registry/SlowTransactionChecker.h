#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/concurrency/ThreadStripe.h"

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

    std::weak_ptr<BusinessTransactionContext> context;
    std::int64_t deadline;
};

// Starts a snapshot of a request that is still running when it passes its transaction's slow
// threshold. Keeps every started request that has a threshold by the moment it becomes slow,
// and one timer ("SlowRequestTimer" on the state's own scheduler) armed for the earliest of
// them; each firing takes every request that is due, starts a slow snapshot of those still
// alive and asks the host for a call-graph sample, then re-arms for the next one.
//
// Thread safety: requests are handed over by application threads and the timer fires on the state's
// scheduler thread without the agent lock. Every request of a transaction with a threshold is
// handed over, and ended ones stay until their deadline, so millions can wait after a burst: an
// application thread only appends its request to its leased stripe's list (ThreadStripe.h: the
// threads making requests have stripes of their own while at most kThreadStripes of them are
// alive), under the stripe's mutex, and the firing moves each list whole into the queue ordered by
// deadline, which only the firing touches. No lock is held while the firing goes through the queue
// or starts snapshots. The arm mutex guards the armed deadline and the timer's arming: taken by a
// hand-over whose deadline comes before the armed one (after releasing its stripe) and by the
// firing at its start and end, never across its pass. The armed deadline is 0 from a firing's start
// until a hand-over or the firing's end arms again; a hand-over that finds a deadline no later than
// its own knows that a firing after its hand-over will find it. Only weak references are kept, so
// no request is kept alive.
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
    using Entries = std::vector<OrderedBusinessTransactionContext>;
    // A stripe's hand-overs go in blocks of a few hundred bytes, so that a hand-over never copies
    // the ones before it and never asks the allocator for a large block: for one, glibc first
    // merges every small block freed in the thread's arena, and after a firing has let go of many
    // ended requests that held an application thread for milliseconds (a deque's map of blocks
    // grows into such requests once a stripe holds some thousands).
    static constexpr std::size_t kBlockEntries = 512 / sizeof(OrderedBusinessTransactionContext);
    struct alignas(64) Stripe {
        // Guards handedOver: held to append one or for a firing to take them all; a leaf.
        std::mutex mutex;
        std::list<Entries> handedOver;
    };
    static constexpr std::size_t kStripes = kThreadStripes;

    // Moves every stripe's hand-overs into the queue.
    void takeHandedOver();
    // Takes one of the entries of the earliest deadline off the queue, which is not empty.
    OrderedBusinessTransactionContext takeEarliest();
    // Takes the due entries off the queue, at most kFiringBound; the top entry first, as the
    // timer was armed for it. True when due entries are left for the next firing.
    bool takeDue(std::int64_t now, Entries& due);
    // Arms for deadline, delayMillis from now, unless the timer is armed for one no later; true
    // when it armed.
    bool armFor(std::int64_t deadline, std::int64_t delayMillis);
    // Disarms unless a hand-over armed the timer since the firing began.
    void disarmUnlessArmed();
    void startSlowSnapshot(const OrderedBusinessTransactionContext& entry);
    void rearm(std::int64_t delayMillis);

    Logger& logger_;
    const AppAgentDelegate& delegate_;
    Scheduler& scheduler_;
    const Clock& clock_;

    std::array<Stripe, kStripes> stripes_;
    // The queue: the entries by deadline, those of one deadline in no order. Requests of a
    // transaction handed over in the same millisecond share a deadline, so a hand-over is put in
    // place and taken out without a search among millions. Touched only by the firing, which
    // runs on the scheduler thread alone.
    std::map<std::int64_t, Entries> queue_;
    // Guards the arming of the timer and the writes of armedDeadline_; taken by a hand-over after
    // its stripe, and by a firing at its start and end. Only the scheduler's own locks are taken
    // under it.
    std::mutex armMutex_;
    // The deadline the timer is armed for; 0 while disarmed, and from a firing's start until a
    // hand-over or the firing's end arms again. Written under armMutex_.
    std::atomic<std::int64_t> armedDeadline_{0};
};

}  // namespace agent
}  // namespace vln
