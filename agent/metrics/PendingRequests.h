#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "agent/concurrency/SpinLock.h"
#include "agent/concurrency/ThreadStripe.h"
#include "agent/metrics/BusinessTransactionRuntime.h"

namespace vln {
namespace agent {
namespace metrics {

// One report a container takes over from its stripes: a finished request (one call, its status
// against the thresholds, and at most one error and one HTTP error), one call that took
// timeMillis, or one error. A container that could register when a report is made records that
// report at once, registering first, so a report left pending never registers anything.
// Without default member values, so that the room for a run of them is not zeroed before the run
// is copied in: make one with braces (RequestReport{...}), which zeroes what it does not name.
struct RequestReport {
    enum class Kind : std::uint8_t { REQUEST, CALL, ERROR };

    std::int64_t timeMillis;
    BusinessTransactionRuntime status;
    bool error;
    bool httpError;
    Kind kind;
};

// Reports that application threads leave with one container without taking its lock. Each thread writes into a stripe
// of its own (threads beyond the number of stripes share them); the container takes the reports over, in the order each
// thread made them, when a stripe is full and before anything reads, registers or rolls up its metrics. Every report is
// taken over exactly once, so the counts stay exact; only the order between threads is lost, which threads reporting at
// the same moment never had.
//
// A stripe is made by the first report of a thread that holds its number: a container that one
// thread reports into keeps one stripe (576 bytes) beside the table of them (128 bytes), and one
// that every thread reports into, at most kThreadStripes of them.
//
// Lock order: the container's report mutex, then a stripe's lock; nothing is called while a
// stripe's lock is held. A stripe's lock is held only to store one report or to copy the
// stripe out, so it is a spin lock: threads of one stripe rarely meet there.
class PendingRequests {
public:
    PendingRequests() = default;
    PendingRequests(const PendingRequests&) = delete;
    PendingRequests& operator=(const PendingRequests&) = delete;

    // Keeps the report in the calling thread's stripe; false, keeping nothing, when the stripe
    // is full: the caller then waits for room, or takes the stripes over and records this
    // report itself.
    // Inline: every finished request makes three reports, and the call would cost a third of
    // the store itself.
    bool add(const RequestReport& report) {
        Stripe& stripe = ownStripe();
        const std::lock_guard<SpinLock> lock(stripe.lock);
        if (stripe.size == kStripeCapacity) {
            return false;
        }
        stripe.reports[stripe.size] = report;
        ++stripe.size;
        return true;
    }
    // Empties every stripe and hands each stripe's reports to record as one run (a pointer to
    // the first and their number), in the order they were made; record runs after the
    // stripe's lock is released and is not called for an empty stripe.
    template <typename Record>
    void takeAll(Record record) {
        for (const OwnedStripe& owned : stripes_) {
            Stripe* const stripe = owned.made.load(std::memory_order_acquire);
            if (stripe != nullptr) {
                take(*stripe, record);
            }
        }
    }
    // takeAll for the calling thread's stripe alone, with the thread's report that found it full
    // recorded after them in the same run: a thread that found its stripe full leaves the others'
    // stripes with their threads, whose caches hold them.
    template <typename Record>
    void takeOwnWith(const RequestReport& last, Record record) {
        std::array<RequestReport, kStripeCapacity + 1> taken;
        const std::size_t count = copyOut(ownStripe(), taken.data());
        taken[count] = last;
        record(taken.data(), count + 1);
    }

private:
    static constexpr std::size_t kStripeCapacity = 32;

    struct alignas(64) Stripe {
        SpinLock lock;
        std::size_t size = 0;
        std::array<RequestReport, kStripeCapacity> reports;
    };
    // A stripe once a thread made it, kept until the container goes.
    struct OwnedStripe {
        OwnedStripe() = default;
        OwnedStripe(const OwnedStripe&) = delete;
        OwnedStripe& operator=(const OwnedStripe&) = delete;
        ~OwnedStripe() { delete made.load(std::memory_order_relaxed); }

        std::atomic<Stripe*> made{nullptr};
    };

    Stripe& ownStripe() {
        OwnedStripe& owned = stripes_[threadStripe()];
        // Acquire: the stripe's members as the thread that made it initialised them.
        Stripe* const stripe = owned.made.load(std::memory_order_acquire);
        return stripe != nullptr ? *stripe : make(owned);
    }
    // Out of line, so that a report's path to a made stripe stays small enough to inline.
    [[gnu::noinline, gnu::cold]] static Stripe& make(OwnedStripe& owned) {
        auto made = std::make_unique<Stripe>();
        Stripe* expected = nullptr;
        // Threads beyond the stripes share them, so another may have made this one meanwhile.
        if (owned.made.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
            return *made.release();
        }
        return *expected;
    }
    // Empties the stripe into taken, which has room for a full stripe; returns the reports' number.
    static std::size_t copyOut(Stripe& stripe, RequestReport* taken) {
        const std::lock_guard<SpinLock> lock(stripe.lock);
        const std::size_t count = stripe.size;
        std::copy_n(stripe.reports.begin(), count, taken);
        stripe.size = 0;
        return count;
    }
    template <typename Record>
    static void take(Stripe& stripe, Record& record) {
        std::array<RequestReport, kStripeCapacity> taken;
        const std::size_t count = copyOut(stripe, taken.data());
        if (count != 0) {
            record(taken.data(), count);
        }
    }

    std::array<OwnedStripe, kThreadStripes> stripes_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
