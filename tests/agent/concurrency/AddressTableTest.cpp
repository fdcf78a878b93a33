#include "agent/concurrency/AddressTable.h"

#include <memory>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace vln {
namespace agent {
namespace {

using Table = AddressTable<const int*, std::shared_ptr<int>>;

std::vector<std::shared_ptr<int>> numbered(int count) {
    std::vector<std::shared_ptr<int>> objects;
    for (int i = 0; i < count; ++i) {
        objects.push_back(std::make_shared<int>(i));
    }
    return objects;
}

// One stripe's table alone, holding every address: runs of entries wrap around its end and a
// removal shifts the entries after it back, so that, whatever the order of puts and takes through
// several growths, each address held finds its own object and no other one is found.
TEST(AddressTableTest, PutsAndTakesInAnyOrderKeepEveryHeldAddressFindable) {
    constexpr int kObjects = 3000;
    const std::vector<std::shared_ptr<int>> objects = numbered(kObjects);
    Table table;
    std::set<int> held;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pick(0, kObjects - 1);
    for (int step = 0; step < 40000; ++step) {
        const int index = pick(random);
        if (step % 3 == 2) {
            const std::shared_ptr<int> taken = table.take(objects[index].get());
            EXPECT_EQ(taken != nullptr, held.erase(index) == 1) << step;
            continue;
        }
        std::shared_ptr<int> object = objects[index];
        table.put(object.get(), object);
        EXPECT_EQ(object != nullptr, !held.insert(index).second) << step;
        if (step % 4000 == 0) {
            for (int i = 0; i < kObjects; ++i) {
                const std::shared_ptr<int>* found = table.find(objects[i].get());
                ASSERT_EQ(found != nullptr, held.count(i) == 1) << step << " " << i;
                if (found != nullptr) {
                    EXPECT_EQ(**found, i);
                }
            }
        }
    }
    ASSERT_FALSE(held.empty());
    std::vector<std::shared_ptr<int>> rest;
    table.takeAll(rest);
    EXPECT_EQ(rest.size(), held.size());
    EXPECT_EQ(table.find(objects[*held.begin()].get()), nullptr);
}

// Taking the entries a predicate accepts removes them one by one, each removal shifting the entries
// after it back, across the table's end too: every accepted value comes out once, and every other
// one stays findable under its own address.
TEST(AddressTableTest, TakingWhatAPredicateAcceptsTakesEachOnceAndLeavesTheRestFindable) {
    constexpr int kObjects = 3000;
    const std::vector<std::shared_ptr<int>> objects = numbered(kObjects);
    Table table;
    for (const std::shared_ptr<int>& object : objects) {
        std::shared_ptr<int> value = object;
        table.put(object.get(), value);
    }
    std::vector<std::shared_ptr<int>> taken;
    table.takeAll(taken, [](const std::shared_ptr<int>& value) { return *value % 3 != 0; });
    std::set<int> takenNumbers;
    for (const std::shared_ptr<int>& value : taken) {
        EXPECT_NE(0, *value % 3);
        EXPECT_TRUE(takenNumbers.insert(*value).second) << *value << " taken twice";
    }
    EXPECT_EQ(2000u, takenNumbers.size());
    EXPECT_EQ(1000u, table.size());
    for (int i = 0; i < kObjects; ++i) {
        const std::shared_ptr<int>* found = table.find(objects[i].get());
        ASSERT_EQ(i % 3 == 0, found != nullptr) << i;
        if (found != nullptr) {
            EXPECT_EQ(i, **found);
        }
    }
}

// The first entry is held inline and later ones in the table, so an address whose entry went to
// the table while the inline one was held stays there when the inline one leaves: putting it again
// replaces its value instead of holding it twice, and taking it leaves nothing behind.
TEST(AddressTableTest, AnAddressHeldInTheTableAfterTheInlineOneLeftIsReplacedNotHeldTwice) {
    const std::vector<std::shared_ptr<int>> objects = numbered(3);
    Table table;
    EXPECT_EQ(nullptr, table.find(nullptr)) << "the empty inline slot holds no address";
    EXPECT_EQ(nullptr, table.take(nullptr));
    for (const std::shared_ptr<int>& object : objects) {
        std::shared_ptr<int> value = object;
        table.put(object.get(), value);
        EXPECT_EQ(nullptr, value);
    }
    EXPECT_EQ(objects[0], table.take(objects[0].get()));
    EXPECT_EQ(nullptr, table.find(nullptr));
    std::shared_ptr<int> again = std::make_shared<int>(10);
    table.put(objects[1].get(), again);
    EXPECT_EQ(objects[1], again) << "the value held before comes back";
    EXPECT_EQ(2u, table.size());
    EXPECT_EQ(10, **table.find(objects[1].get()));
    EXPECT_EQ(10, *table.take(objects[1].get()));
    EXPECT_EQ(nullptr, table.find(objects[1].get()));
    EXPECT_EQ(nullptr, table.take(objects[1].get()));
    std::vector<std::shared_ptr<int>> rest;
    table.takeAll(rest);
    ASSERT_EQ(1u, rest.size());
    EXPECT_EQ(objects[2], rest[0]);
    EXPECT_EQ(0u, table.size());
}

}  // namespace
}  // namespace agent
}  // namespace vln
