#include "agent/concurrency/StripedSharedMutex.h"

#include "agent/concurrency/AsymmetricFence.h"
#include "agent/concurrency/Futex.h"
#include "agent/concurrency/SpinLock.h"
#include "agent/concurrency/ThreadNumber.h"

namespace vln {
namespace agent {

namespace {

// A stripe's word: a writer holds or awaits the stripe; some thread sleeps on the word; the
// readers holding the stripe.
constexpr std::uint32_t kWriter = 1u << 31;
constexpr std::uint32_t kSleepers = 1u << 30;
constexpr std::uint32_t kReaders = kSleepers - 1;

// The calling thread's stripe plus one, or 0 before it first takes a lock shared: a plain
// thread-local, read without the call and the initialisation guard of threadNumber. Never
// destroyed, so valid whenever read, also by a hold taken at the thread's end after the thread's
// number went back (threadNumber keeps it for such calls).
thread_local std::size_t stripePlusOne = 0;

// Sets the sleepers flag on a word that read state and sleeps until the word changes; returns
// at once when it changed meanwhile. The caller then reads the word again.
void markAndSleep(std::atomic<std::uint32_t>& word, std::uint32_t state) {
    if ((state & kSleepers) == 0 &&
        !word.compare_exchange_strong(state, state | kSleepers, std::memory_order_relaxed)) {
        return;
    }
    sleepWhile(word, state | kSleepers);
}

}  // namespace

void StripedSharedMutex::lock() {
    writerMutex_.lock();
    waitForWaitingReaders();
    // From here on new readers wait; those inside leave in their own time.
    writer_.store(kWriter);
    for (Stripe& stripe : stripes_) {
        std::uint32_t state = stripe.state.fetch_or(kWriter, std::memory_order_acquire) | kWriter;
        while ((state & kReaders) != 0) {
            markAndSleep(stripe.state, state);
            state = stripe.state.load(std::memory_order_acquire);
        }
    }
    if (asymmetric_fence::available()) {
        // A reader with a slot that has not seen the writer has its hold in its counter now.
        asymmetric_fence::heavy();
        waitForSlotReaders();
    }
}

// Readers hold the lock briefly and do not wake a writer: it looks again, backing off.
void StripedSharedMutex::waitForSlotReaders() {
    for (Slot& slot : slots_) {
        for (std::uint64_t attempt = 0; slot.holds.load(std::memory_order_acquire) != 0; ++attempt) {
            SpinLock::backOff(attempt);
        }
    }
}

// The readers the last writer held back were woken as it left; they take the lock in a moment,
// and the writer then waits for them to leave as for any reader.
void StripedSharedMutex::waitForWaitingReaders() {
    for (std::uint64_t attempt = 0; waitingReaders_.load() != 0; ++attempt) {
        SpinLock::backOff(attempt);
    }
}

// Every word is cleared before anyone is woken: a wake is a system call, on whose return this
// thread may lose its core to the threads it woke, and a reader shut out by a word not yet
// cleared would sleep until this thread ran again. Readers in slots go first.
void StripedSharedMutex::unlock() {
    static_assert(kStripes <= 32, "one bit a stripe");
    std::uint32_t stripesWithSleepers = 0;
    for (std::size_t index = kStripes; index-- > 0;) {
        // No reader is inside while the writer is: the word holds the writer and the sleepers.
        if ((stripes_[index].state.exchange(0, std::memory_order_release) & kSleepers) != 0) {
            stripesWithSleepers |= 1u << index;
        }
    }
    if ((writer_.exchange(0, std::memory_order_release) & kSleepers) != 0) {
        wakeAll(writer_);
    }
    for (std::size_t index = 0; index < kStripes; ++index) {
        if ((stripesWithSleepers & (1u << index)) != 0) {
            wakeAll(stripes_[index].state);
        }
    }
    writerMutex_.unlock();
}

std::size_t StripedSharedMutex::lockShared() {
    const std::size_t slot = readerSlot();
    return slot != kNoReaderSlot ? lockSharedInSlot(slot) : lockSharedInStripe();
}

std::size_t StripedSharedMutex::lockSharedInSlot(std::size_t index) {
    std::atomic<std::uint32_t>& holds = slots_[index].holds;
    bool waited = false;
    for (;;) {
        // Only this thread writes its slot's counter.
        const std::uint32_t before = holds.load(std::memory_order_relaxed);
        holds.store(before + 1, std::memory_order_relaxed);
        // Either a writer's heavy fence comes after this and it finds the hold, or this thread
        // sees the writer.
        asymmetric_fence::light();
        const std::uint32_t state = writer_.load(std::memory_order_acquire);
        if ((state & kWriter) == 0) {
            stopWaiting(waited);
            return kStripes + index;
        }
        // The writer waits for this slot: step back and wait for it.
        holds.store(before, std::memory_order_release);
        startWaiting(waited);
        markAndSleep(writer_, state);
    }
}

void StripedSharedMutex::startWaiting(bool& waited) {
    if (!waited) {
        waited = true;
        waitingReaders_.fetch_add(1);
    }
}

void StripedSharedMutex::stopWaiting(bool waited) {
    if (waited) {
        waitingReaders_.fetch_sub(1, std::memory_order_release);
    }
}

std::size_t StripedSharedMutex::lockSharedInStripe() {
    if (stripePlusOne == 0) {
        stripePlusOne = threadNumber() % kStripes + 1;
    }
    const std::size_t index = stripePlusOne - 1;
    std::atomic<std::uint32_t>& word = stripes_[index].state;
    std::uint32_t state = word.load(std::memory_order_relaxed);
    bool waited = false;
    for (;;) {
        if ((state & kWriter) == 0) {
            if (word.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                stopWaiting(waited);
                return index;
            }
            continue;
        }
        startWaiting(waited);
        markAndSleep(word, state);
        state = word.load(std::memory_order_relaxed);
    }
}

void StripedSharedMutex::unlockShared(std::size_t held) {
    if (held >= kStripes) {
        std::atomic<std::uint32_t>& holds = slots_[held - kStripes].holds;
        holds.store(holds.load(std::memory_order_relaxed) - 1, std::memory_order_release);
        return;
    }
    std::atomic<std::uint32_t>& word = stripes_[held].state;
    const std::uint32_t before = word.fetch_sub(1, std::memory_order_release);
    // The last reader out lets a writer that sleeps on the stripe in.
    if ((before & kReaders) == 1 && (before & kSleepers) != 0) {
        wakeAll(word);
    }
}

}  // namespace agent
}  // namespace vln
