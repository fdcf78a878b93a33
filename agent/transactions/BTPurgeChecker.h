#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "agent/core/Clock.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/ThreadNumber.h"

namespace vln {
namespace agent {

// Bounds what an application that never ends its requests can hold: remembers every started
// request context and, at each pass, has the host drop those still alive five minutes after
// they started. A dropped request is neither stopped nor reported.
//
// The age is measured from the hand-over, which follows the start, on the monotonic clock:
// a start time the application overrides moves neither the purge nor the order of the queue,
// so the queue is in age order and a pass ends at the first young context.
//
// Thread safety: hand-overs come from application threads, passes from the scheduler thread.
// Every request hands its context over, so the queue is striped by thread: each stripe's mutex
// guards that stripe's queue (in age order on its own) and is not held while the host drops a
// context, so the host may take its own locks.
template <typename Context>
class BTPurgeChecker {
public:
    // Has the host forget the request of the context.
    using DropContext = std::function<void(Context& context)>;

    static constexpr std::chrono::milliseconds kPurgeAge{300000};

    // The logger and the clock must outlive the checker.
    BTPurgeChecker(Logger& logger, const Clock& clock, DropContext drop)
        : logger_(logger), clock_(clock), drop_(std::move(drop)) {}
    BTPurgeChecker(const BTPurgeChecker&) = delete;
    BTPurgeChecker& operator=(const BTPurgeChecker&) = delete;

    // Takes a context that has just started; the checker keeps only a weak reference.
    void scheduleBTContext(const std::shared_ptr<Context>& context) {
        Stripe& stripe = stripes_[threadNumber() % kStripes];
        std::lock_guard<std::mutex> lock(stripe.mutex);
        stripe.queue.push_back({context, clock_.steadyNow()});
    }

    // One pass: forgets the contexts that have ended and drops those older than the purge age.
    void timerFired() {
        const std::chrono::steady_clock::time_point now = clock_.steadyNow();
        for (Stripe& stripe : stripes_) {
            purge(stripe, now);
        }
    }

private:
    struct Entry {
        std::weak_ptr<Context> context;
        std::chrono::steady_clock::time_point started;
    };
    struct alignas(64) Stripe {
        std::mutex mutex;
        // In hand-over order, which is the order of age.
        std::deque<Entry> queue;
    };
    static constexpr std::size_t kStripes = 8;

    void purge(Stripe& stripe, std::chrono::steady_clock::time_point now) {
        std::deque<Entry>& queue = stripe.queue;
        std::unique_lock<std::mutex> lock(stripe.mutex);
        while (!queue.empty()) {
            std::shared_ptr<Context> context = queue.front().context.lock();
            if (!context) {
                queue.pop_front();
                VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
                    << "Memory for BT context is already released, cannot purge it.";
                continue;
            }
            if (now - queue.front().started <= kPurgeAge) {
                return;
            }
            queue.pop_front();
            lock.unlock();
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO)
                << "Purge BT context " << static_cast<const void*>(context.get());
            drop_(*context);
            context.reset();
            lock.lock();
        }
    }

    Logger& logger_;
    const Clock& clock_;
    const DropContext drop_;
    std::array<Stripe, kStripes> stripes_;
};

}  // namespace agent
}  // namespace vln
