#include "agent/concurrency/StripedSharedMutex.h"

#include <atomic>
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

}  // namespace
}  // namespace agent
}  // namespace vln
