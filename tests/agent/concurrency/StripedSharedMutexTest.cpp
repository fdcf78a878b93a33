#include "agent/concurrency/StripedSharedMutex.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/AgentLock.h"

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
        for (std::uint32_t t = 0; t < kWaiting; ++t) {
            readers.emplace_back([&] {
                const StripedSharedLock shared(mutex);
                ++readersIn;
            });
        }
        while (mutex.waitingReaders() < kWaiting) {
            std::this_thread::yield();
        }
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

}  // namespace
}  // namespace agent
}  // namespace vln
