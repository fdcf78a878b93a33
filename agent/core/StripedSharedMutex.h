#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vln {
namespace agent {

// A reader/writer lock for many readers and rare writers: a reader locks only the stripe of
// its thread, so readers on different threads touch no common memory; a writer locks every
// stripe, in order. Writers are preferred: once a writer waits for a stripe, new readers of that
// stripe wait behind it, so a stream of readers cannot starve it (and, as with any lock that
// prefers writers, a thread must not take it shared again while it holds it shared).
//
// Each stripe is one word (its readers, a writer flag and a sleepers flag): a reader's hold is
// one compare-and-swap to take and one subtraction to give back, and threads sleep on the word
// only while a writer is in.
class StripedSharedMutex {
public:
    StripedSharedMutex() = default;
    StripedSharedMutex(StripedSharedMutex const&) = delete;
    StripedSharedMutex& operator=(StripedSharedMutex const&) = delete;

    void lock();
    void unlock();
    // The stripe locked, to be handed back to unlockShared.
    std::size_t lockShared();
    void unlockShared(std::size_t stripe);

private:
    static constexpr std::size_t kStripes = 16;

    struct alignas(64) Stripe {
        std::atomic<std::uint32_t> state{0};
    };

    // One writer at a time; held for the whole exclusive hold.
    std::mutex writerMutex_;
    std::array<Stripe, kStripes> stripes_;
};

// The lock held shared for the life of this object (for exclusive holds, std::lock_guard).
class StripedSharedLock {
public:
    explicit StripedSharedLock(StripedSharedMutex& mutex) : mutex_(mutex), stripe_(mutex.lockShared()) {}
    StripedSharedLock(StripedSharedLock const&) = delete;
    StripedSharedLock& operator=(StripedSharedLock const&) = delete;
    ~StripedSharedLock() { mutex_.unlockShared(stripe_); }

private:
    StripedSharedMutex& mutex_;
    const std::size_t stripe_;
};

}  // namespace agent
}  // namespace vln
