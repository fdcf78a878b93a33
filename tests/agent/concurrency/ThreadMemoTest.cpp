#include "agent/concurrency/ThreadMemo.h"

#include <cstdint>
#include <string>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "tests/support/AtThreadEnd.h"

namespace vln {
namespace agent {
namespace {

struct Named {
    std::string name;
};
using NamedMemo = ThreadMemo<Named, 4>;

struct Plain {
    const int* found = nullptr;
};
using PlainMemo = ThreadMemo<Plain>;

// Longer than any text kept inside the string itself, so that a destroyed entry's text is freed.
const std::string kLongName(100, 'n');

auto named(const std::string& name) {
    return [name](const Named& kept) { return kept.name == name; };
}

TEST(ThreadMemoTest, AnEntryServesOnlyItsOwnerAtItsCountOfChangesWhenTheTestAcceptsIt) {
    struct Case {
        const char* what;
        std::uint64_t owner;
        std::uint64_t changes;
        const char* name;
        bool found;
    };
    const Case cases[] = {
        {"as kept", 7, 3, "checkout", true},
        {"another owner", 8, 3, "checkout", false},
        {"the owner changed since", 7, 4, "checkout", false},
        {"an earlier count", 7, 2, "checkout", false},
        {"the test refuses it", 7, 3, "cart", false},
    };
    NamedMemo memo;
    memo.keep(42, 7, 3, {"checkout"});
    for (const Case& c : cases) {
        const Named* found = memo.find(42, c.owner, c.changes, named(c.name));
        EXPECT_EQ(c.found, found != nullptr) << c.what;
        if (found != nullptr) {
            EXPECT_EQ("checkout", found->name) << c.what;
        }
    }
}

// The test of a caller may read through what an entry points to: an empty slot is no owner's,
// so it never reaches the test.
TEST(ThreadMemoTest, AnEmptySlotIsNeverTested) {
    const PlainMemo memo;
    int called = 0;
    const auto accepts = [&called](const Plain&) { return ++called != 0; };
    EXPECT_EQ(nullptr, memo.find(1, 0, accepts));
    EXPECT_EQ(nullptr, memo.find(1, 1, accepts));
    EXPECT_EQ(0, called);
}

TEST(ThreadMemoTest, AnEntryKeptInAnotherSlotStaysAndOneKeptInItsOwnReplacesIt) {
    NamedMemo memo;
    memo.keep(1, 7, 3, {"first"});
    std::uint64_t otherSlot = 2;
    for (;; ++otherSlot) {
        memo.keep(otherSlot, 7, 3, {"probe"});
        if (memo.find(1, 7, 3, named("first")) != nullptr) {
            break;
        }
        memo.keep(1, 7, 3, {"first"});
    }
    EXPECT_NE(nullptr, memo.find(otherSlot, 7, 3, named("probe")));
    EXPECT_NE(nullptr, memo.find(1, 7, 3, named("first")));

    memo.keep(1, 9, 0, {"second"});
    EXPECT_EQ(nullptr, memo.find(1, 7, 3, named("first")));
    EXPECT_NE(nullptr, memo.find(1, 9, 0, named("second")));
    EXPECT_NE(nullptr, memo.find(otherSlot, 7, 3, named("probe")));
}

TEST(ThreadMemoTest, EachThreadFindsOnlyWhatItKeptItself) {
    int backend = 0;
    PlainMemo::ofThisThread().keep(5, 1, {&backend});
    const auto any = [](const Plain&) { return true; };
    bool foundByOther = true;
    std::thread([&] { foundByOther = PlainMemo::ofThisThread().find(5, 1, any) != nullptr; }).join();
    EXPECT_FALSE(foundByOther);
    const Plain* found = PlainMemo::ofThisThread().find(5, 1, any);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(&backend, found->found);
}

// The memo of plain entries is constant-initialised and never destroyed, so that a thread reads
// it without the guard of a thread-local initialised at run time, also from thread-local
// destructors.
static_assert(std::is_trivially_destructible_v<PlainMemo>);

// A call at the thread's end after the thread's memo is gone finds nothing and keeps nothing:
// the entries are destroyed by then (under AddressSanitizer, a write into the destroyed entry's
// text is a use after free).
TEST(ThreadMemoTest, AfterTheMemoOfItsThreadIsGoneALookUpFindsAndKeepsNothing) {
    bool foundLate = true;
    bool foundBefore = false;
    test::runLateAtThreadEnd(
        [&] {
            NamedMemo::ofThisThread().keep(1, 7, 3, {kLongName});
            foundBefore = NamedMemo::ofThisThread().find(1, 7, 3, named(kLongName)) != nullptr;
        },
        [&] {
            NamedMemo& memo = NamedMemo::ofThisThread();
            memo.keep(1, 7, 3, {kLongName + "late"});
            foundLate = memo.find(1, 7, 3, [](const Named&) { return true; }) != nullptr;
        });
    EXPECT_TRUE(foundBefore);
    EXPECT_FALSE(foundLate);
}

}  // namespace
}  // namespace agent
}  // namespace vln
