#include "agent/concurrency/StripedSharedMutex.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/concurrency/AsymmetricFence.h"
#include "agent/core/AgentLock.h"
#include "tests/support/AtThreadEnd.h"

namespace {

// A test arms it on its own thread: that thread's next futex wake runs the action right after
// the wake, standing for the core lost to the woken threads on the system call's return.
std::function<void()> afterNextWake;
thread_local bool wakeHookArmed = false;

}  // namespace

// Every futex call of this executable comes through here; the lock's wakes are system calls.
// Like the C library's own, it passes on six arguments whatever the caller gave: the ones a
// caller left out are read from its registers or from the words above its frame, which
// AddressSanitizer would take for an overflow of the caller's stack.
extern "C" __attribute__((no_sanitize("address"))) long syscall(long number, ...) noexcept {
    using Syscall = long (*)(long, ...);
    static const auto next = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
    long args[6];
    va_list list;
    va_start(list, number);
    for (long& arg : args) {
        arg = va_arg(list, long);
    }
    va_end(list);
    const long result = next(number, args[0], args[1], args[2], args[3], args[4], args[5]);
    if (number == SYS_futex && (args[1] & FUTEX_CMD_MASK) == FUTEX_WAKE && wakeHookArmed) {
        const int savedErrno = errno;
        wakeHookArmed = false;
        afterNextWake();
        errno = savedErrno;
    }
    return result;
}

namespace vln {
namespace agent {
namespace {

constexpr int kThreads = 8;

// Writers change two values that readers must always see equal; every change is counted. With
// more threads than reader slots, readers in slots and on stripes meet the same writers.
TEST(StripedSharedMutexTest, WritersExcludeReadersAndEachOther) {
    for (const int threadCount : {kThreads, static_cast<int>(kReaderSlots) + kThreads}) {
        SCOPED_TRACE(threadCount);
        StripedSharedMutex mutex;
        long first = 0;
        long second = 0;
        std::atomic<int> torn{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 2000; ++i) {
                    if ((i + t) % 4 == 0) {
                        std::lock_guard<StripedSharedMutex> exclusive(mutex);
                        ++first;
                        ++second;
                    } else {
                        const StripedSharedLock shared(mutex);
                        if (first != second) {
                            ++torn;
                        }
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(0, torn.load());
        EXPECT_EQ(threadCount * 2000 / 4, first);
        EXPECT_EQ(first, second);
    }
}

// Readers that keep taking the agent lock shared, overlapping each other, cannot keep a timed
// action out: once it waits, they wait behind it (with readers preferred this test never ends).
TEST(StripedSharedMutexTest, AWaitingWriterIsNotStarvedByOverlappingReaders) {
    AgentLock lock;
    std::atomic<bool> written{false};
    std::atomic<int> readersIn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([&] {
            while (!written.load()) {
                SharedAgentLock held(lock);
                ++readersIn;
            }
        });
    }
    while (readersIn.load() < kThreads) {
        std::this_thread::yield();
    }
    {
        ExclusiveAgentLock exclusive(lock);
        written = true;
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_TRUE(written.load());
}

// Threads that lease reader slots and keep them until destroyed, so that other threads take
// stripes instead.
class SlotHolders {
public:
    explicit SlotHolders(std::size_t count) {
        for (std::size_t t = 0; t < count; ++t) {
            threads_.emplace_back([this] {
                readerSlot();
                ++leased_;
                while (!release_.load()) {
                    std::this_thread::yield();
                }
            });
        }
        while (leased_.load() < threads_.size()) {
            std::this_thread::yield();
        }
    }

    ~SlotHolders() {
        release_ = true;
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

private:
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> leased_{0};
    std::atomic<bool> release_{false};
};

// Starts readers of a mutex the calling thread holds, each counting itself in once it got in, and
// returns once they all wait for the writer.
void startWaitingReaders(StripedSharedMutex& mutex, std::uint32_t count, std::atomic<std::uint32_t>& in,
                         std::vector<std::thread>& readers) {
    const std::uint32_t waiting = mutex.waitingReaders() + count;
    for (std::uint32_t t = 0; t < count; ++t) {
        readers.emplace_back([&] {
            const StripedSharedLock shared(mutex);
            ++in;
        });
    }
    while (mutex.waitingReaders() < waiting) {
        std::this_thread::yield();
    }
}

// Readers woken as a writer leaves are runnable, not running, when the same writer comes back at
// once, as timed actions run back to back: they get in first, else the application's threads
// sleep through every action of a burst. Readers in slots and on stripes alike.
TEST(StripedSharedMutexTest, ReadersThatWaitedThroughAHoldGoBeforeTheNextOne) {
    constexpr std::uint32_t kWaiting = 4;
    for (const std::size_t slotsTaken : {std::size_t{0}, kReaderSlots}) {
        SCOPED_TRACE(slotsTaken);
        const SlotHolders holders(slotsTaken);
        StripedSharedMutex mutex;
        std::atomic<std::uint32_t> readersIn{0};
        std::vector<std::thread> readers;
        mutex.lock();
        startWaitingReaders(mutex, kWaiting, readersIn, readers);
        mutex.unlock();
        mutex.lock();
        EXPECT_EQ(readersIn.load(), kWaiting);
        EXPECT_EQ(mutex.waitingReaders(), 0u);
        mutex.unlock();
        for (std::thread& reader : readers) {
            reader.join();
        }
    }
}

// A writer that loses its core on the return of its first wake must have let every reader in
// already: the readers in slots, the application's threads, get in while it is away, though a
// reader on a stripe slept too.
TEST(StripedSharedMutexTest, ReadersInSlotsGetInWhileTheLeavingWriterIsAwayAfterItsFirstWake) {
    if (!asymmetric_fence::available()) {
        GTEST_SKIP() << "without the asymmetric fence no thread has a slot";
    }
    constexpr std::uint32_t kSlotReaders = 2;
    StripedSharedMutex mutex;
    std::atomic<std::uint32_t> slotReadersIn{0};
    std::atomic<std::uint32_t> stripeReaderIn{0};
    std::vector<std::thread> readers;
    mutex.lock();
    startWaitingReaders(mutex, kSlotReaders, slotReadersIn, readers);
    const SlotHolders holders(kReaderSlots);
    startWaitingReaders(mutex, 1, stripeReaderIn, readers);

    std::uint32_t inWhileAway = 0;
    afterNextWake = [&] {
        // Bounded only for a lock that keeps them out.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (slotReadersIn.load() < kSlotReaders && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::yield();
        }
        inWhileAway = slotReadersIn.load();
    };
    wakeHookArmed = true;
    mutex.unlock();
    wakeHookArmed = false;
    afterNextWake = nullptr;
    EXPECT_EQ(inWhileAway, kSlotReaders);
    for (std::thread& reader : readers) {
        reader.join();
    }
}

// A thread-local destructor that runs after the thread's reader slot and number went back still
// takes the lock shared, on a stripe, and leaves nothing held: the writer after it gets in.
TEST(StripedSharedMutexTest, AHoldTakenSharedAtTheThreadsEndIsHeldAndLeftLikeAnyOther) {
    StripedSharedMutex mutex;
    int value = 0;
    std::vector<int> seen;
    const auto read = [&] {
        const StripedSharedLock shared(mutex);
        seen.push_back(value);
    };
    test::runLateAtThreadEnd(read, read);
    mutex.lock();
    value = 1;
    mutex.unlock();
    read();
    EXPECT_EQ(seen, (std::vector<int>{0, 0, 1}));
}

}  // namespace
}  // namespace agent
}  // namespace vln
