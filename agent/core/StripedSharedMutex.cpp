#include "agent/core/StripedSharedMutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "agent/core/ThreadNumber.h"

namespace vln {
namespace agent {

namespace {

// A stripe's word: a writer holds or awaits the stripe; some thread sleeps on the word; the
// readers holding the stripe.
constexpr std::uint32_t kWriter = 1u << 31;
constexpr std::uint32_t kSleepers = 1u << 30;
constexpr std::uint32_t kReaders = kSleepers - 1;

// The calling thread's stripe plus one, or 0 before it first takes a lock shared: a plain
// thread-local, read without the call and the initialisation guard of threadNumber.
thread_local std::size_t stripePlusOne = 0;

// Sleeps while the word still reads expected (a change before the sleep returns at once).
void sleepOn(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void wakeAll(std::atomic<std::uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Sets the sleepers flag on a word that read state and sleeps until the word changes; returns
// at once when it changed meanwhile. The caller then reads the word again.
void markAndSleep(std::atomic<std::uint32_t>& word, std::uint32_t state) {
    if ((state & kSleepers) == 0 &&
        !word.compare_exchange_strong(state, state | kSleepers, std::memory_order_relaxed)) {
        return;
    }
    sleepOn(word, state | kSleepers);
}

}  // namespace

void StripedSharedMutex::lock() {
    writerMutex_.lock();
    for (Stripe& stripe : stripes_) {
        // From here on the stripe's new readers wait; those inside leave in their own time.
        std::uint32_t state = stripe.state.fetch_or(kWriter, std::memory_order_acquire) | kWriter;
        while ((state & kReaders) != 0) {
            markAndSleep(stripe.state, state);
            state = stripe.state.load(std::memory_order_acquire);
        }
    }
}

void StripedSharedMutex::unlock() {
    for (auto stripe = stripes_.rbegin(); stripe != stripes_.rend(); ++stripe) {
        // No reader is inside while the writer is: the word holds the writer and the sleepers.
        if ((stripe->state.exchange(0, std::memory_order_release) & kSleepers) != 0) {
            wakeAll(stripe->state);
        }
    }
    writerMutex_.unlock();
}

std::size_t StripedSharedMutex::lockShared() {
    if (stripePlusOne == 0) {
        stripePlusOne = threadNumber() % kStripes + 1;
    }
    const std::size_t index = stripePlusOne - 1;
    std::atomic<std::uint32_t>& word = stripes_[index].state;
    std::uint32_t state = word.load(std::memory_order_relaxed);
    for (;;) {
        if ((state & kWriter) == 0) {
            if (word.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                return index;
            }
            continue;
        }
        markAndSleep(word, state);
        state = word.load(std::memory_order_relaxed);
    }
}

void StripedSharedMutex::unlockShared(std::size_t stripe) {
    std::atomic<std::uint32_t>& word = stripes_[stripe].state;
    const std::uint32_t before = word.fetch_sub(1, std::memory_order_release);
    // The last reader out lets a writer that sleeps on the stripe in.
    if ((before & kReaders) == 1 && (before & kSleepers) != 0) {
        wakeAll(word);
    }
}

}  // namespace agent
}  // namespace vln
