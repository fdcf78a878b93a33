#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "agent/concurrency/ReaderSlot.h"

namespace vln {
namespace agent {

// A reader/writer lock for many readers and rare writers: a reader touches only memory of its
// thread's own, so readers on different threads share no cache line; a writer waits for every
// reader. Writers are preferred: once a writer waits, new readers wait behind it, so a stream of
// readers cannot starve it (and, as with any lock that prefers writers, a thread must not take
// it shared again while it holds it shared). Readers that waited through one exclusive hold go
// before the next writer, so that writers coming back to back cannot starve them either: the
// readers a writer woke are runnable, not yet running, when the next writer arrives.
//
// A thread with a reader slot (agent/concurrency/ReaderSlot.h) counts its holds in its slot's counter
// with plain stores and looks for a writer after a light fence; the writer announces itself,
// runs the heavy fence and waits for every slot's counter to drop to zero. Other threads take
// a stripe: one word (its readers, a writer flag and a sleepers flag), one compare-and-swap to
// take and one subtraction to give back. Threads sleep only while a writer is in.
class StripedSharedMutex {
public:
    StripedSharedMutex() = default;
    StripedSharedMutex(const StripedSharedMutex&) = delete;
    StripedSharedMutex& operator=(const StripedSharedMutex&) = delete;

    void lock();
    void unlock();
    // What was locked (a stripe or a slot), to be handed back to unlockShared.
    std::size_t lockShared();
    void unlockShared(std::size_t held);

    // Readers that found a writer in and have not got in since.
    std::uint32_t waitingReaders() const { return waitingReaders_.load(std::memory_order_acquire); }

private:
    static constexpr std::size_t kStripes = 16;

    struct alignas(64) Stripe {
        std::atomic<std::uint32_t> state{0};
    };
    // Written only by the thread that leases the slot; read by writers.
    struct alignas(64) Slot {
        std::atomic<std::uint32_t> holds{0};
    };

    std::size_t lockSharedInSlot(std::size_t slot);
    std::size_t lockSharedInStripe();
    void waitForSlotReaders();
    void waitForWaitingReaders();
    // A reader counts itself among the waiting once, at the first writer it finds in.
    void startWaiting(bool& waited);
    void stopWaiting(bool waited);

    // One writer at a time; held for the whole exclusive hold.
    std::mutex writerMutex_;
    // A writer holds or awaits the lock, and whether readers sleep on the word; readers with a
    // slot look here.
    std::atomic<std::uint32_t> writer_{0};
    // Counted by a reader from the first writer it finds in until it holds the lock; a writer
    // announces itself only once this is zero. Only readers that saw a writer count, and none
    // sees one while the next writer waits here, so the count only falls meanwhile.
    std::atomic<std::uint32_t> waitingReaders_{0};
    std::array<Stripe, kStripes> stripes_;
    std::array<Slot, kReaderSlots> slots_;
};

// The lock held shared for the life of this object (for exclusive holds, std::lock_guard).
class StripedSharedLock {
public:
    explicit StripedSharedLock(StripedSharedMutex& mutex) : mutex_(mutex), held_(mutex.lockShared()) {}
    StripedSharedLock(const StripedSharedLock&) = delete;
    StripedSharedLock& operator=(const StripedSharedLock&) = delete;
    ~StripedSharedLock() { mutex_.unlockShared(held_); }

private:
    StripedSharedMutex& mutex_;
    const std::size_t held_;
};

}  // namespace agent
}  // namespace vln
