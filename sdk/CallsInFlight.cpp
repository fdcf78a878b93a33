#include "sdk/CallsInFlight.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "agent/core/ThreadNumber.h"

namespace vln {
namespace sdk {
namespace {

constexpr std::size_t kStripes = 64;

struct alignas(64) Stripe {
    std::array<std::atomic<std::int64_t>, 2> calls{};
};

std::array<Stripe, kStripes> stripes;
std::atomic<unsigned> currentPeriod{0};
// One wait at a time: each opens a period and drains the one before.
std::mutex waitMutex;
thread_local unsigned ownPeriod = 0;
thread_local std::int64_t ownCalls = 0;
// Found at the thread's first call: every call counts on it twice.
thread_local Stripe* ownStripeOfThread = nullptr;

Stripe& ownStripe() {
    if (ownStripeOfThread == nullptr) {
        ownStripeOfThread = &stripes[agent::threadNumber() % kStripes];
    }
    return *ownStripeOfThread;
}

std::int64_t callsInFlight(unsigned period) {
    std::int64_t total = 0;
    for (const Stripe& stripe : stripes) {
        total += stripe.calls[period].load();
    }
    return total;
}

}  // namespace

CallsInFlight::Call::Call() noexcept {
    if (ownCalls == 0) {
        ownPeriod = currentPeriod.load();
    }
    ++ownCalls;
    ownStripe().calls[ownPeriod].fetch_add(1);
}

CallsInFlight::Call::~Call() {
    ownStripe().calls[ownPeriod].fetch_sub(1);
    --ownCalls;
}

// A call that read the old period just before it closed may still count under it after the
// wait began; it then also looks up after the objects were taken out of reach, and finds none.
void CallsInFlight::waitForOthers() noexcept {
    // The waiting thread's own calls leave the count first: another waiter may be waiting for
    // them while this one waits for its turn.
    Stripe& own = ownStripe();
    own.calls[ownPeriod].fetch_sub(ownCalls);
    const std::lock_guard<std::mutex> lock(waitMutex);
    const unsigned closed = currentPeriod.load();
    const unsigned opened = 1u - closed;
    currentPeriod.store(opened);
    while (callsInFlight(closed) != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Counted again before the next wait can open a period, which then waits for them.
    ownPeriod = opened;
    own.calls[ownPeriod].fetch_add(ownCalls);
}

}  // namespace sdk
}  // namespace vln
