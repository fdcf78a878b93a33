#include "sdk/CallsInFlight.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "agent/concurrency/AsymmetricFence.h"
#include "agent/concurrency/ProcessLocal.h"
#include "agent/concurrency/ReaderSlot.h"
#include "agent/concurrency/ThreadNumber.h"

namespace vln {
namespace sdk {
namespace {

constexpr std::size_t kStripes = 64;

struct alignas(64) Stripe {
    std::array<std::atomic<std::int64_t>, 2> calls{};
};

// The counters of a thread with a reader slot: only that thread writes them.
std::array<Stripe, agent::kReaderSlots> slots;
// The counters of every other thread, by thread number.
std::array<Stripe, kStripes> stripes;
// The period new calls count in; advanced only under waitMutex, by the one waiter.
std::atomic<unsigned> currentPeriod{0};
// Set once, at process exit; read by every call after it counted itself.
std::atomic<bool> closed{false};
std::mutex* makeWaitMutex() { return new std::mutex; }
// One wait at a time: each opens a period and drains the one before. A forked child makes its
// own: a waiting thread of the parent may have held it at the fork.
agent::ProcessLocal<std::mutex, makeWaitMutex> waitMutex;
// The period this thread's outermost call counts in, and how many calls it is inside. Like the
// stripe below, plain and never destroyed, so valid whenever read, also by a call made at
// the thread's end after the thread's reader slot went back (it then counts on
// its stripe).
thread_local unsigned ownPeriod = 0;
thread_local std::int64_t ownCalls = 0;

// A thread without a reader slot counts on its stripe, found at its first call.
thread_local Stripe* ownStripeOfThread = nullptr;

// Where the thread counts: its reader slot's counters (asked anew each time, as the slot goes
// back when the thread ends), or its stripe.
struct Counter {
    Stripe& stripe;
    const bool exclusive;

    void add(unsigned period, std::int64_t calls) const {
        std::atomic<std::int64_t>& count = stripe.calls[period];
        if (!exclusive) {
            count.fetch_add(calls);
            return;
        }
        count.store(count.load(std::memory_order_relaxed) + calls,
                    calls > 0 ? std::memory_order_relaxed : std::memory_order_release);
        // A wait's heavy fence comes after this and finds the call, or the call's lookups come
        // after the fence and find what the wait took out of reach gone.
        agent::asymmetric_fence::light();
    }
};

Counter ownCounter() {
    const std::size_t slot = agent::readerSlot();
    if (slot != agent::kNoReaderSlot) {
        return {slots[slot], true};
    }
    if (ownStripeOfThread == nullptr) {
        ownStripeOfThread = &stripes[agent::threadNumber() % kStripes];
    }
    return {*ownStripeOfThread, false};
}

std::int64_t callsInFlight(unsigned period) {
    std::int64_t total = 0;
    for (const Stripe& slot : slots) {
        total += slot.calls[period].load();
    }
    for (const Stripe& stripe : stripes) {
        total += stripe.calls[period].load();
    }
    return total;
}

// Runs in a forked child, on its only thread. The calls the parent's other threads were inside
// never end there: counted on, they would hold every wait of the child, its term and its exit,
// forever. Only the forking thread's own calls go on (none, unless it forked inside a call).
template <std::size_t kCount>
void clearCounts(std::array<Stripe, kCount>& counters) {
    for (Stripe& stripe : counters) {
        for (auto& count : stripe.calls) {
            count.store(0, std::memory_order_relaxed);
        }
    }
}

void countOnlyOwnCalls() noexcept {
    clearCounts(slots);
    clearCounts(stripes);
    if (ownCalls != 0) {
        ownCounter().add(ownPeriod, ownCalls);
    }
}

[[maybe_unused]] const int ownCallsAfterFork = ::pthread_atfork(nullptr, nullptr, countOnlyOwnCalls);

}  // namespace

CallsInFlight::Call::Call() noexcept {
    if (ownCalls == 0) {
        ownPeriod = currentPeriod.load();
    }
    ++ownCalls;
    ownCounter().add(ownPeriod, 1);
    // Read after the count, as lookups are: the closing wait finds this call, or it sees closed.
    admitted_ = !closed.load();
}

CallsInFlight::Call::~Call() {
    ownCounter().add(ownPeriod, -1);
    --ownCalls;
}

// A call that read the old period just before it closed may still count under it after the
// wait began; it then also looks up after the objects were taken out of reach, and finds none.
void CallsInFlight::waitForOthers() noexcept {
    // The waiting thread's own calls leave the count first: another waiter may be waiting for
    // them while this one waits for its turn.
    const Counter own = ownCounter();
    own.add(ownPeriod, -ownCalls);
    const std::lock_guard<std::mutex> lock(waitMutex.get());
    const unsigned closed = currentPeriod.load();
    const unsigned opened = 1u - closed;
    currentPeriod.store(opened);
    if (agent::asymmetric_fence::available()) {
        agent::asymmetric_fence::heavy();
    }
    while (callsInFlight(closed) != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Counted again before the next wait can open a period, which then waits for them.
    ownPeriod = opened;
    own.add(ownPeriod, ownCalls);
}

void CallsInFlight::closeForGood() noexcept {
    closed.store(true);
    waitForOthers();
}

}  // namespace sdk
}  // namespace vln
