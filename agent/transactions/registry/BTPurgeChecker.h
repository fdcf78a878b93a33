#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/format.hpp>

#include "agent/concurrency/SpinLock.h"
#include "agent/concurrency/ThreadStripe.h"
#include "agent/core/Clock.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/RepeatedLineLimit.h"
#include "agent/core/RepeatedLines.h"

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
// The queue is intrusive: each context carries a Hook (reached through `Hook& purgeHook()`),
// linked at the hand-over and unlinked by the context's destruction. A request thus costs the
// queue no memory of its own, leaves it as it ends and keeps nothing of itself alive after it,
// so its reference counts die with it on the thread that ends it. A context must therefore not
// outlive the checker it was handed to.
//
// Thread safety: hand-overs come from application threads, destructions from whichever thread
// lets a context go, passes from the scheduler thread. Every request takes its stripe twice, so
// the queue is striped by the handing-over thread, and each stripe's lock is a spin flag held
// only to link, look at or unlink one context: it guards that stripe's list (in age order on its
// own) and the hooks in it. Nothing is taken, logged, dropped or destroyed under it (a context's
// destruction takes it), so the host may take its own locks while it drops a context.
template <typename Context>
class BTPurgeChecker {
    struct Stripe;
    // A place in a stripe's circular list; the stripe's own is the list's head.
    struct Links {
        Links* previous = nullptr;
        // Null while not in a list.
        Links* next = nullptr;
    };

public:
    // The checker's part of a context.
    class Hook : private Links {
    public:
        Hook() = default;
        Hook(const Hook&) = delete;
        Hook& operator=(const Hook&) = delete;
        // A context being destroyed leaves its stripe's list, unless a pass that found it ending
        // took it out already.
        ~Hook() {
            if (stripe_ == nullptr) {
                return;
            }
            std::lock_guard<SpinLock> lock(stripe_->lock);
            if (this->next != nullptr) {
                unlink(*this);
            }
        }

    private:
        friend class BTPurgeChecker;

        // All three set at the hand-over: the stripe is not changed again, the others are read
        // under its lock.
        Stripe* stripe_ = nullptr;
        std::chrono::steady_clock::time_point handedOver_;
        // The pass's way to a strong reference: none once the context's destruction began.
        std::weak_ptr<Context> context_;
    };

    // Has the host forget the request of the context.
    using DropContext = std::function<void(Context& context)>;

    static constexpr std::chrono::milliseconds kPurgeAge{300000};

    // The clock must outlive the checker, the logger its last pass.
    BTPurgeChecker(Logger& logger, const Clock& clock, DropContext drop)
        : logger_(logger), clock_(clock), drop_(std::move(drop)), purgeLines_(clock) {}
    BTPurgeChecker(const BTPurgeChecker&) = delete;
    BTPurgeChecker& operator=(const BTPurgeChecker&) = delete;
    // The count of purge lines still held back is written at term by the owner of these lines,
    // not by the checker's destructor: the checker's state may outlive the agent's logger.
    void addLinesTo(RepeatedLines& lines) {
        lines.add(purgeLines_, logger_, AGENT_CHANNEL, LogLevel::INFO, kPurgeLine);
    }

    // Takes a context that has just started, once; the checker keeps only a weak reference.
    void scheduleBTContext(const std::shared_ptr<Context>& context) {
        Hook& hook = context->purgeHook();
        Stripe& stripe = stripes_[threadStripe()];
        std::lock_guard<SpinLock> lock(stripe.lock);
        hook.stripe_ = &stripe;
        hook.handedOver_ = clock_.steadyNow();
        hook.context_ = context;
        hook.previous = stripe.head.previous;
        hook.next = &stripe.head;
        stripe.head.previous->next = &hook;
        stripe.head.previous = &hook;
    }

    // The contexts one pass drops at most. A pass runs on the thread that the configuration poll
    // and the uploads share: an application that abandoned a hundred thousand requests has them
    // dropped over many short passes, with the other timed actions running in between.
    static constexpr std::size_t kPassBound = 1000;

    // One pass: drops the contexts older than the purge age, at most kPassBound of them. True
    // when it stopped at that bound, so that old contexts may be left for the next pass.
    bool timerFired() {
        // A purge of many requests ends with lines held back and perhaps no later purge to
        // report them.
        purgeLines_.writeEnded(logger_, AGENT_CHANNEL, LogLevel::INFO, kPurgeLine);
        const std::chrono::steady_clock::time_point now = clock_.steadyNow();
        std::size_t budget = kPassBound;
        for (Stripe& stripe : stripes_) {
            if (!purge(stripe, now, budget)) {
                return true;
            }
        }
        return false;
    }

private:
    struct alignas(64) Stripe {
        Stripe() { head.previous = head.next = &head; }

        // Guards the list through head: held to link, unlink or look at one context; a leaf (nothing
        // is logged, dropped or destroyed under it).
        SpinLock lock;
        // next is the oldest context handed over, previous the youngest.
        Links head;
    };
    static constexpr const char* kPurgeLine = "Purge BT context %1%";

    static void unlink(Links& links) {
        links.previous->next = links.next;
        links.next->previous = links.previous;
        links.previous = nullptr;
        links.next = nullptr;
    }

    // Drops the stripe's old contexts while the budget lasts; false when it ran out first.
    bool purge(Stripe& stripe, std::chrono::steady_clock::time_point now, std::size_t& budget) {
        std::unique_lock<SpinLock> lock(stripe.lock);
        while (stripe.head.next != &stripe.head) {
            if (budget == 0) {
                return false;
            }
            Hook& oldest = static_cast<Hook&>(*stripe.head.next);
            std::shared_ptr<Context> context = oldest.context_.lock();
            if (!context) {
                // Its last reference is gone and its destruction is under way on another thread,
                // which finds it unlinked.
                unlink(oldest);
                lock.unlock();
                VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
                    << "Memory for BT context is already released, cannot purge it.";
                lock.lock();
                continue;
            }
            const bool old = now - oldest.handedOver_ > kPurgeAge;
            if (old) {
                unlink(oldest);
            }
            // Ours may be the context's last reference by now: it is let go without the lock its
            // destruction takes.
            lock.unlock();
            if (!old) {
                return true;
            }
            if (purgeLines_.admit(logger_, AGENT_CHANNEL, LogLevel::INFO, kPurgeLine)) {
                VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO)
                    << boost::format(kPurgeLine) % static_cast<const void*>(context.get());
            }
            drop_(*context);
            context.reset();
            --budget;
            lock.lock();
        }
        return true;
    }

    Logger& logger_;
    const Clock& clock_;
    const DropContext drop_;
    // A host that abandons every request would have the purge write a line for each.
    RepeatedLineLimit purgeLines_;
    std::array<Stripe, kThreadStripes> stripes_;
};

}  // namespace agent
}  // namespace vln
