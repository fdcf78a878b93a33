/*
 * Stores a report in the stripe that the calling thread's number selects, under that stripe's
 * lock; a full stripe is left unchanged, so the caller still has to deal with the report.
 */
#include "agent/metrics/PendingRequests.h"

#include <mutex>

#include "agent/concurrency/ThreadNumber.h"

namespace vln {
namespace agent {
namespace metrics {

PendingRequests::Stripe& PendingRequests::ownStripe() { return stripes_[threadNumber() % kStripes]; }

bool PendingRequests::add(const RequestReport& report) {
    Stripe& stripe = ownStripe();
    const std::lock_guard<SpinLock> lock(stripe.lock);
    if (stripe.size == kStripeCapacity) {
        return false;
    }
    stripe.reports[stripe.size] = report;
    ++stripe.size;
    return true;
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
