/*
 * Exercises ConcurrentPointerSet, which owns objects and uses their addresses as handles: add
 * stores what a factory makes, lock turns an address into a shared_ptr if it is an entry, and
 * remove drops the set's own reference. Each Tracked counts its destruction, so the tests see when
 * an object dies and not only that its lookup fails. The threaded tests rest on one rule: a
 * removed object lives until the last shared_ptr from lock is gone.
 */
#include "sdk/ConcurrentPointerSet.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vln {
namespace sdk {
namespace {

struct Tracked {
    explicit Tracked(std::atomic<int>& deaths) : deaths(deaths) {}
    ~Tracked() {
        ++deaths;
        // Runs on whichever thread releases the last reference, which lets a test record that
        // thread.
        if (onDeath) {
            onDeath();
        }
    }
    std::atomic<int>& deaths;
    std::function<void()> onDeath;
    int value = 42;
};

class ConcurrentPointerSetTest : public ::testing::Test {
protected:
    Tracked* addOne() {
        return set.add([this] { return new Tracked(deaths); });
    }

    // Declared before the set, so it is destroyed after it and entries still in the set can count
    // their deaths.
    std::atomic<int> deaths{0};
    ConcurrentPointerSet<Tracked> set;
};

TEST_F(ConcurrentPointerSetTest, FactoryReturningNullStoresNothing) {
    EXPECT_EQ(set.add([] { return static_cast<Tracked*>(nullptr); }), nullptr);
    EXPECT_EQ(set.lock(nullptr), nullptr);
}

TEST_F(ConcurrentPointerSetTest, LockFindsOnlyLiveEntries) {
    Tracked* handle = addOne();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(set.lock(handle).get(), handle);

    // A live object that was never added: lookup goes by address, not by content.
    Tracked stranger(deaths);
    EXPECT_EQ(set.lock(&stranger), nullptr);

    // The shared_ptr from the lock above was a temporary and is already gone, so the object dies
    // inside this call.
    set.remove(handle);
    EXPECT_EQ(deaths.load(), 1);
    EXPECT_EQ(set.lock(handle), nullptr);
}

TEST_F(ConcurrentPointerSetTest, RemoveWithStepRunsStepEvenForUnknownAddress) {
    Tracked* handle = addOne();
    Tracked stranger(deaths);
    bool stepRan = false;
    set.remove([&] { stepRan = true; }, &stranger);
    EXPECT_TRUE(stepRan);
    EXPECT_EQ(set.lock(handle).get(), handle);

    int aliveDuringStep = -1;
    // The step sees no death yet, so it runs before the object is released; after the call the
    // count is 1.
    set.remove([&] { aliveDuringStep = deaths.load(); }, handle);
    EXPECT_EQ(aliveDuringStep, 0);
    EXPECT_EQ(deaths.load(), 1);
}

TEST_F(ConcurrentPointerSetTest, RemoveByChooserRemovesOnlyWhatItChooses) {
    Tracked* first = addOne();
    Tracked* second = addOne();

    set.remove([] { return static_cast<Tracked*>(nullptr); });
    EXPECT_EQ(deaths.load(), 0);

    set.remove([&] { return second; });
    EXPECT_EQ(set.lock(second), nullptr);
    EXPECT_EQ(set.lock(first).get(), first);
}

TEST_F(ConcurrentPointerSetTest, ClearAndDestructionReleaseEveryEntry) {
    addOne();
    addOne();
    set.clear();
    EXPECT_EQ(deaths.load(), 2);

    {
        ConcurrentPointerSet<Tracked> scoped;
        scoped.add([this] { return new Tracked(deaths); });
    }
    EXPECT_EQ(deaths.load(), 3);
}

TEST_F(ConcurrentPointerSetTest, RemovedObjectDiesOnTheThreadOfItsLastHolder) {
    Tracked* handle = addOne();
    std::promise<void> locked;
    std::promise<void> removed;
    std::thread::id holderId;
    std::thread::id diedOn;

    std::thread holder([&] {
        holderId = std::this_thread::get_id();
        std::shared_ptr<Tracked> held = set.lock(handle);
        // Set before locked is signalled, so the main thread cannot remove the entry while the
        // callback is being stored.
        held->onDeath = [&diedOn] {
            diedOn = std::this_thread::get_id();
        };
        locked.set_value();
        removed.get_future().wait();
        EXPECT_EQ(held->value, 42);
    });

    locked.get_future().wait();
    set.remove(handle);
    // The set has let go, but held still keeps the object alive. Only after removed is signalled
    // can the holder finish and destroy it.
    EXPECT_EQ(deaths.load(), 0);
    removed.set_value();
    holder.join();
    EXPECT_EQ(deaths.load(), 1);
    EXPECT_EQ(diedOn, holderId);
}

// Many threads lock and use handles while others remove them: every object must die exactly
// once and never while a holder still uses it (AddressSanitizer reports any use after free).
TEST_F(ConcurrentPointerSetTest, ConcurrentLockAndRemoveKeepObjectsAliveForTheirHolders) {
    constexpr int kObjects = 400;
    constexpr int kLockers = 4;
    constexpr int kRemovers = 2;
    std::vector<Tracked*> handles;
    for (int i = 0; i < kObjects; ++i) {
        handles.push_back(addOne());
    }

    std::atomic<bool> go{false};
    std::atomic<long> uses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kLockers; ++t) {
        threads.emplace_back([&, t] {
            while (!go) {
                std::this_thread::yield();
            }
            for (int round = 0; round < 3; ++round) {
                // Lockers start at 0 to 3 but step by one, so they overlap on nearly all handles
                // and compete with each other and the removers.
                for (int i = t; i < kObjects; i += 1) {
                    if (std::shared_ptr<Tracked> held = set.lock(handles[i])) {
                        uses += held->value;
                    }
                }
            }
        });
    }
    for (int t = 0; t < kRemovers; ++t) {
        threads.emplace_back([&, t] {
            while (!go) {
                std::this_thread::yield();
            }
            // Remover 0 takes the even indexes and remover 1 the odd ones, so each handle is
            // removed exactly once.
            for (int i = t; i < kObjects; i += kRemovers) {
                set.remove(handles[i]);
            }
        });
    }
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(deaths.load(), kObjects);
    // The objects are gone by now; the old pointers serve only as addresses to look up.
    for (Tracked* handle : handles) {
        EXPECT_EQ(set.lock(handle), nullptr);
    }
    // Each successful lock adds 42, so three uses give 126 and 126 % 42 is 0. How many locks
    // succeed depends on timing, so only the remainder is checked.
    EXPECT_EQ(uses.load() % 42, 0);
}

}  // namespace
}  // namespace sdk
}  // namespace vln
