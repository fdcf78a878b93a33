#include "agent/concurrency/ConcurrentPointerSet.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vln {
namespace agent {
namespace {

struct Tracked {
    explicit Tracked(std::atomic<int>& deaths) : deaths(deaths) {}
    ~Tracked() {
        ++deaths;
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

    std::vector<Tracked*> addMany(int count) {
        std::vector<Tracked*> handles;
        for (int i = 0; i < count; ++i) {
            handles.push_back(addOne());
        }
        return handles;
    }

    // Runs body(thread index) on count threads released together, and waits for all of them.
    static void runTogether(int count, const std::function<void(int)>& body) {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < count; ++t) {
            threads.emplace_back([&, t] {
                while (!go) {
                    std::this_thread::yield();
                }
                body(t);
            });
        }
        go = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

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
    EXPECT_TRUE(set.contains(handle));

    Tracked stranger(deaths);
    EXPECT_EQ(set.lock(&stranger), nullptr);
    EXPECT_FALSE(set.contains(&stranger));

    set.remove(handle);
    EXPECT_EQ(deaths.load(), 1);
    EXPECT_EQ(set.lock(handle), nullptr);
    EXPECT_FALSE(set.contains(handle));
}

TEST_F(ConcurrentPointerSetTest, TakeHandsOverTheSetsReferenceOnce) {
    Tracked* handle = addOne();
    Tracked stranger(deaths);
    EXPECT_EQ(set.take(&stranger), nullptr);

    std::shared_ptr<Tracked> taken = set.take(handle);
    ASSERT_EQ(taken.get(), handle);
    EXPECT_EQ(set.lock(handle), nullptr);
    EXPECT_EQ(set.take(handle), nullptr);
    EXPECT_EQ(deaths.load(), 0);
    taken.reset();
    EXPECT_EQ(deaths.load(), 1);
}

TEST_F(ConcurrentPointerSetTest, AddStoresAWholeObjectUnderItsAddress) {
    auto object = std::make_shared<Tracked>(deaths);
    Tracked* handle = set.add(object);
    EXPECT_EQ(handle, object.get());
    object.reset();
    EXPECT_EQ(set.lock(handle)->value, 42);
    EXPECT_EQ(set.add(std::shared_ptr<Tracked>()), nullptr);
}

// A stripe keeps the place of an entry that left for the next one put into it: each address
// must still find its own object, and a removed one none.
TEST_F(ConcurrentPointerSetTest, AddressesAddedAfterOthersLeftFindTheirOwnObjects) {
    constexpr int kObjects = 1500;
    // Kept alive here, so that no removed address is reused by a later object.
    std::vector<std::shared_ptr<Tracked>> objects;
    for (int i = 0; i < 2 * kObjects; ++i) {
        objects.push_back(std::make_shared<Tracked>(deaths));
        objects.back()->value = i;
    }
    for (int i = 0; i < kObjects; ++i) {
        set.add(objects[i]);
    }
    for (int i = 0; i < kObjects; i += 2) {
        set.remove(objects[i].get());
    }
    for (int i = kObjects; i < 2 * kObjects; ++i) {
        set.add(objects[i]);
    }
    for (int i = 0; i < 2 * kObjects; ++i) {
        const bool removed = i < kObjects && i % 2 == 0;
        const std::shared_ptr<Tracked> found = set.lock(objects[i].get());
        ASSERT_EQ(found == nullptr, removed) << i;
        if (found) {
            EXPECT_EQ(found->value, i);
        }
    }
}

// Threads ending the same handles at once (an application's end racing the purge of its
// transaction): each object goes to exactly one of them.
TEST_F(ConcurrentPointerSetTest, LockOrTakeLeavesTheObjectOnlyWhenAskedAndFindsNoStranger) {
    Tracked* handle = addOne();
    Tracked stranger(deaths);
    bool asked = false;
    EXPECT_EQ(set.lockOrTake(&stranger,
                             [&asked](Tracked&) {
                                 asked = true;
                                 return true;
                             }),
              nullptr);
    EXPECT_FALSE(asked);

    std::shared_ptr<Tracked> kept = set.lockOrTake(handle, [](Tracked& found) { return found.value != 42; });
    ASSERT_EQ(kept.get(), handle);
    EXPECT_EQ(set.lock(handle).get(), handle);
    kept.reset();
    EXPECT_EQ(deaths.load(), 0);

    std::shared_ptr<Tracked> taken = set.lockOrTake(handle, [](Tracked& found) { return found.value == 42; });
    ASSERT_EQ(taken.get(), handle);
    EXPECT_EQ(set.lock(handle), nullptr);
    EXPECT_EQ(deaths.load(), 0);
    taken.reset();
    EXPECT_EQ(deaths.load(), 1);
}

// Threads that each mark every object once all find it, and the object leaves with the last
// mark, whichever thread makes it: no thread finds an object gone before its own mark.
TEST_F(ConcurrentPointerSetTest, ConcurrentLockOrTakeFindsTheObjectUntilTheLastMarkTakesIt) {
    constexpr int kObjects = 300;
    constexpr int kThreads = 4;
    const std::vector<Tracked*> handles = addMany(kObjects);
    std::vector<std::atomic<int>> marks(kObjects);
    std::atomic<int> found{0};
    runTogether(kThreads, [&](int) {
        for (int index = 0; index < kObjects; ++index) {
            if (set.lockOrTake(handles[index], [&marks, index](Tracked&) { return ++marks[index] == kThreads; })) {
                ++found;
            }
        }
    });
    EXPECT_EQ(found.load(), kObjects * kThreads);
    EXPECT_EQ(set.size(), 0U);
    EXPECT_EQ(deaths.load(), kObjects);
}

TEST_F(ConcurrentPointerSetTest, ConcurrentTakesOfOneAddressHandItToOneThread) {
    constexpr int kObjects = 300;
    const std::vector<Tracked*> handles = addMany(kObjects);
    std::atomic<int> received{0};
    runTogether(4, [&](int) {
        for (Tracked* handle : handles) {
            if (set.take(handle)) {
                ++received;
            }
        }
    });
    EXPECT_EQ(received.load(), kObjects);
    EXPECT_EQ(deaths.load(), kObjects);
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

// Gathered into a vector of untyped references after what it held: every object once, alive
// until the vector lets it go, and the set left empty.
TEST_F(ConcurrentPointerSetTest, TakeAllIntoAVectorKeepsWhatItHeldAndAddsEveryObject) {
    const std::vector<Tracked*> handles = addMany(300);
    EXPECT_EQ(300u, set.size());
    std::vector<std::shared_ptr<const void>> gathered{std::make_shared<int>(7)};
    set.takeAll(gathered);
    ASSERT_EQ(301u, gathered.size());
    EXPECT_EQ(7, *std::static_pointer_cast<const int>(gathered.front()));
    std::set<const void*> addresses;
    for (std::size_t i = 1; i < gathered.size(); ++i) {
        addresses.insert(gathered[i].get());
    }
    EXPECT_EQ(std::set<const void*>(handles.begin(), handles.end()), addresses);
    EXPECT_EQ(0u, set.size());
    EXPECT_EQ(0, deaths.load());
    gathered.clear();
    EXPECT_EQ(300, deaths.load());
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
        held->onDeath = [&diedOn] { diedOn = std::this_thread::get_id(); };
        locked.set_value();
        removed.get_future().wait();
        EXPECT_EQ(held->value, 42);
    });

    locked.get_future().wait();
    set.remove(handle);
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
    const std::vector<Tracked*> handles = addMany(kObjects);
    std::atomic<long> uses{0};
    runTogether(kLockers + kRemovers, [&](int t) {
        if (t >= kLockers) {
            for (int i = t - kLockers; i < kObjects; i += kRemovers) {
                set.remove(handles[i]);
            }
            return;
        }
        for (int round = 0; round < 3; ++round) {
            for (int i = t; i < kObjects; i += 1) {
                if (std::shared_ptr<Tracked> held = set.lock(handles[i])) {
                    uses += held->value;
                }
            }
        }
    });

    EXPECT_EQ(deaths.load(), kObjects);
    for (Tracked* handle : handles) {
        EXPECT_EQ(set.lock(handle), nullptr);
    }
    EXPECT_EQ(uses.load() % 42, 0);
}

}  // namespace
}  // namespace agent
}  // namespace vln
