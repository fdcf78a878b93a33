#include "agent/concurrency/Published.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace vln {
namespace agent {
namespace {

struct Built {
    std::int64_t id = 0;
    std::array<std::uint64_t, 8> words{};
};

// The reader touches the object only through the published pointer; under ThreadSanitizer a
// store or a load that ordered nothing shows as a race on the object's fields.
TEST(PublishedTest, AReaderThatFindsThePointerSeesTheObjectBuiltBeforeIt) {
    Published<const Built*> published;
    EXPECT_EQ(nullptr, published.load());
    const auto built = std::make_unique<Built>();
    std::thread writer([&] {
        built->id = 42;
        for (std::size_t i = 0; i < built->words.size(); ++i) {
            built->words[i] = i * i;
        }
        published.store(built.get());
    });
    const Built* found = nullptr;
    while ((found = published.load()) == nullptr) {
        std::this_thread::yield();
    }
    EXPECT_EQ(42, found->id);
    for (std::size_t i = 0; i < found->words.size(); ++i) {
        EXPECT_EQ(i * i, found->words[i]);
    }
    writer.join();
}

// A value replaced again and again: whichever one a reader sees, the data written before it is
// there, and the values come in the order they were stored.
TEST(PublishedTest, EachValueSeenVouchesForTheDataWrittenBeforeIt) {
    constexpr std::uint32_t kRounds = 2000;
    std::array<std::uint32_t, kRounds + 1> data{};
    Published<std::uint32_t> written{0};
    std::thread writer([&] {
        for (std::uint32_t round = 1; round <= kRounds; ++round) {
            data[round] = round * 3;
            written.store(round);
        }
    });
    std::uint32_t last = 0;
    while (last < kRounds) {
        const std::uint32_t seen = written.load();
        ASSERT_GE(seen, last);
        for (std::uint32_t round = last + 1; round <= seen; ++round) {
            ASSERT_EQ(round * 3, data[round]);
        }
        last = seen;
        std::this_thread::yield();
    }
    writer.join();
}

}  // namespace
}  // namespace agent
}  // namespace vln
