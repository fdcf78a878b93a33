#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/concurrency/SeqLock.h"

namespace vln {
namespace agent {
namespace {

// Several words, so that a copy overlapping a replacement could mix two values.
struct Wide {
    std::array<std::uint32_t, 9> parts{};
    bool flag = false;
};

Wide wideOf(std::uint32_t n) {
    Wide value;
    value.parts.fill(n);
    value.flag = n % 2 == 1;
    return value;
}

// A whole value: every part the same, and the flag telling its parity.
bool isWhole(const Wide& value) {
    for (std::uint32_t part : value.parts) {
        if (part != value.parts[0]) {
            return false;
        }
    }
    return value.flag == (value.parts[0] % 2 == 1);
}

TEST(SeqLockTest, LoadsTheInitialAndThenTheLastStoredValue) {
    SeqLock<Wide> lock;
    EXPECT_EQ(0u, lock.load().parts[8]);
    EXPECT_FALSE(lock.load().flag);

    SeqLock<Wide> given(wideOf(3));
    EXPECT_EQ(3u, given.load().parts[0]);
    given.store(wideOf(8));
    given.store(wideOf(5));
    const Wide loaded = given.load();
    EXPECT_TRUE(isWhole(loaded));
    EXPECT_EQ(5u, loaded.parts[8]);
}

// Readers run while two writers keep replacing the value: each load is one whole stored value,
// never parts of two, and the writers' turns leave one whole value of theirs at the end.
TEST(SeqLockTest, ReadersSeeOnlyWholeValuesWhileWritersReplaceThem) {
    SeqLock<Wide> lock(wideOf(0));
    constexpr std::uint32_t kStoresPerWriter = 20000;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (!isWhole(lock.load())) {
                    ++torn;
                }
            }
        });
    }
    std::vector<std::thread> writers;
    for (std::uint32_t first : {1U, 2U}) {
        writers.emplace_back([&lock, first] {
            for (std::uint32_t n = first; n < 2 * kStoresPerWriter; n += 2) {
                lock.store(wideOf(n));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }

    EXPECT_EQ(0, torn.load());
    const Wide last = lock.load();
    EXPECT_TRUE(isWhole(last));
    EXPECT_GE(last.parts[0], 2 * kStoresPerWriter - 2);
}

}  // namespace
}  // namespace agent
}  // namespace vln
