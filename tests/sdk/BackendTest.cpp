/*
 * Tests a backend and the store that holds backends, without a context or the C interface. A
 * backend collects properties until validate() succeeds; from then on it refuses changes and, if
 * its texts are UTF-8, offers a frozen identity for exit calls. The store creates one backend per
 * name, hands out plain pointers, and gives up ownership in takeAll(). Two tests use several
 * threads, because properties may be read while they are being set and one name may be declared by
 * many threads at once.
 */
#include "sdk/Backend.h"
#include "sdk/BackendStore.h"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vln {
namespace sdk {
namespace {

using Properties = IBackend::Properties;

// One row: the declared type and properties, whether validation succeeds, and the type and
// properties expected afterwards.
struct ValidationCase {
    const char* label;
    const char* declaredType;
    Properties properties;
    bool validates;
    const char* type;
    Properties afterValidation;
};

class BackendValidationTest : public ::testing::TestWithParam<ValidationCase> {};

// Sets the properties, validates once, and compares the backend with the row. The same
// expectations are then applied to the frozen identity, which must exist exactly when validation
// succeeded.
TEST_P(BackendValidationTest, FollowsTheRulesOfItsType) {
    const ValidationCase& c = GetParam();
    Backend backend(c.declaredType, "orders");
    for (const auto& property : c.properties) {
        ASSERT_TRUE(backend.setIdentifyingProperty(property.first, property.second));
    }
    EXPECT_EQ(backend.validate(), c.validates);
    EXPECT_EQ(backend.isValidated(), c.validates);
    // Validation may map the type, while the subtype keeps the declared text: KAFKA ends as type
    // CUSTOM with subtype KAFKA.
    EXPECT_EQ(backend.type(), c.type);
    EXPECT_EQ(backend.subtype(), c.declaredType);
    EXPECT_EQ(backend.identifyingProperties(), c.afterValidation);

    // Exit calls of a validated backend take the identity frozen by its validation.
    const BackendIdentity* identity = backend.frozenIdentity();
    ASSERT_EQ(identity != nullptr, c.validates);
    if (identity != nullptr) {
        EXPECT_EQ(identity->type, c.type);
        EXPECT_EQ(identity->subtype, c.declaredType);
        EXPECT_EQ(identity->name, "orders");
        EXPECT_TRUE(identity->agentResolution);
        Properties frozen;
        for (const auto& property : identity->properties) {
            // The strings are built from plain char pointers, so this relies on the frozen texts
            // ending in a zero byte.
            frozen.emplace(property.first.data(), property.second.data());
        }
        EXPECT_EQ(frozen, c.afterValidation);
    }
}

// A type without rules of its own becomes CUSTOM and, if it has no property, gains NAME with the
// backend's name: KAFKA without properties ends with NAME "orders", but with TOPIC set it gets no
// NAME. DB fails when empty or with NAME alone and passes with VENDOR. Types are matched by exact
// case, so "db" counts as unknown and validates where "DB" would not.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackendValidationTest,
    ::testing::Values(
        ValidationCase{"UnknownTypeGainsName", "KAFKA", {}, true, "CUSTOM", {{"NAME", "orders"}}},
        ValidationCase{"UnknownTypeKeepsItsOwnProperties", "KAFKA", {{"TOPIC", "t"}}, true, "CUSTOM", {{"TOPIC", "t"}}},
        ValidationCase{"DbWithVendor", "DB", {{"VENDOR", "pg"}}, true, "DB", {{"VENDOR", "pg"}}},
        ValidationCase{"DbWithOnlyName", "DB", {{"NAME", "x"}}, false, "DB", {{"NAME", "x"}}},
        ValidationCase{"DbWithoutProperties", "DB", {}, false, "DB", {}},
        ValidationCase{"WebsphereMqIsCustom", "WEBSPHERE_MQ", {{"HOST", "mq"}}, true, "CUSTOM", {{"HOST", "mq"}}},
        ValidationCase{"LowerCaseTypeIsCustom", "db", {}, true, "CUSTOM", {{"NAME", "orders"}}},
        ValidationCase{"HttpWithQueryString", "HTTP", {{"QUERY STRING", "q"}}, true, "HTTP", {{"QUERY STRING", "q"}}}),
    [](const ::testing::TestParamInfo<ValidationCase>& info) { return std::string(info.param.label); });

// Without properties an HTTP backend fails, but the failure freezes nothing: HOST can be set and
// even replaced, and the second validation takes the last value, "b".
TEST(BackendTest, FailedValidationLeavesBackendOpenForMoreProperties) {
    Backend backend("HTTP", "api");
    EXPECT_FALSE(backend.validate());
    EXPECT_TRUE(backend.setIdentifyingProperty("HOST", "a"));
    EXPECT_TRUE(backend.setIdentifyingProperty("HOST", "b"));
    EXPECT_TRUE(backend.validate());
    EXPECT_EQ(backend.identifyingProperties(), (Properties{{"HOST", "b"}}));
}

// Success means that the backend holds what was asked for, so repeating HOST "a" or validating
// again returns true, while a new value or a new key is refused and leaves the map as it was.
TEST(BackendTest, ValidatedBackendAcceptsOnlyWhatChangesNothing) {
    Backend backend("HTTP", "api");
    backend.setIdentifyingProperty("HOST", "a");
    ASSERT_TRUE(backend.validate());

    EXPECT_TRUE(backend.setIdentifyingProperty("HOST", "a"));
    EXPECT_FALSE(backend.setIdentifyingProperty("HOST", "b"));
    EXPECT_FALSE(backend.setIdentifyingProperty("PORT", "80"));
    EXPECT_TRUE(backend.validate());
    EXPECT_EQ(backend.identifyingProperties(), (Properties{{"HOST", "a"}}));
}

// Text that is not UTF-8 does not stop the validation, but leaves nothing frozen: each exit call
// then reads the backend and is refused.
TEST(BackendTest, ValidationFreezesNoIdentityWithTextThatIsNotUtf8) {
    Backend backend("HTTP", "api");
    // The byte 0xff cannot occur in UTF-8 at all.
    backend.setIdentifyingProperty("URL", "http://api/\xff");
    EXPECT_TRUE(backend.validate());
    EXPECT_EQ(backend.frozenIdentity(), nullptr);

    // Here the name is at fault: 0xc3 opens a two-byte sequence that the text ends before
    // completing.
    Backend named("KAFKA", "events-\xc3");
    EXPECT_TRUE(named.validate());
    EXPECT_EQ(named.frozenIdentity(), nullptr);
}

TEST(BackendTest, ResolutionCanOnlyBePreventedBeforeAdding) {
    Backend prevented("HTTP", "api");
    prevented.setIdentifyingProperty("HOST", "a");
    EXPECT_TRUE(prevented.agentResolution());
    EXPECT_TRUE(prevented.preventAgentResolution());
    EXPECT_TRUE(prevented.preventAgentResolution());
    ASSERT_TRUE(prevented.validate());
    // Still true after validation, since resolution is already off and nothing changes. The second
    // backend below was validated with resolution on, so there the same call is refused.
    EXPECT_TRUE(prevented.preventAgentResolution());
    EXPECT_FALSE(prevented.agentResolution());
    ASSERT_NE(prevented.frozenIdentity(), nullptr);
    EXPECT_FALSE(prevented.frozenIdentity()->agentResolution);

    Backend resolved("HTTP", "web");
    resolved.setIdentifyingProperty("HOST", "a");
    ASSERT_TRUE(resolved.validate());
    EXPECT_FALSE(resolved.preventAgentResolution());
    EXPECT_TRUE(resolved.agentResolution());
}

// The property map is handed out as a copy, so a reader iterating it while another thread
// grows the map (rehashing it) never touches freed memory.
TEST(BackendTest, PropertiesCanBeReadWhileAnotherThreadSetsThem) {
    Backend backend("KAFKA", "events");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            // Every key is new, so the map keeps growing while the other thread reads it.
            backend.setIdentifyingProperty("key" + std::to_string(i), std::string(40, 'v'));
        }
        done = true;
    });
    std::size_t largest = 0;
    while (!done) {
        std::size_t bytes = 0;
        // The loop walks one returned copy to its end; the writer's later additions appear only in
        // the next copy.
        for (const auto& property : backend.identifyingProperties()) {
            bytes += property.first.size() + property.second.size();
        }
        largest = std::max(largest, bytes);
    }
    writer.join();
    EXPECT_EQ(backend.identifyingProperties().size(), 2000u);
    // The longest key, key1999, has 7 bytes and each value 40, so an entry has at most 47 and the
    // total stays below 2000 times 48. A larger sum would mean that sizes were misread. If the
    // writer finishes before the first read, largest is 0 and passes too.
    EXPECT_LE(largest, 2000u * 48u);
}

TEST(BackendStoreTest, DeclaresEachNameOnceAndKeepsTheFirstBackend) {
    BackendStore store;
    EXPECT_EQ(store.get("api"), nullptr);
    EXPECT_TRUE(store.create("HTTP", "api"));
    IBackend* first = store.get("api");
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(store.create("DB", "api"));
    EXPECT_EQ(store.get("api"), first);
    EXPECT_EQ(first->subtype(), "HTTP");

    // takeAll() hands over ownership, so the pointer got earlier stays valid as long as this
    // vector does.
    const auto taken = store.takeAll();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].get(), first) << "the backend lives on with whoever took it";
    EXPECT_EQ(store.get("api"), nullptr);
}

// A thread finds the backend it found last again without the store's lock: never under another
// name, after the store let go of it, nor in another store made where the first one was.
TEST(BackendStoreTest, TheLastBackendFoundIsFoundAgainOnlyWhileTheStoreHoldsIt) {
    // Held in an optional so that the store can be destroyed and another one built in the same
    // place.
    std::optional<BackendStore> store(std::in_place);
    ASSERT_TRUE(store->create("HTTP", "api"));
    ASSERT_TRUE(store->create("DB", "db"));
    IBackend* const api = store->get("api");
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(store->get("api"), api);
    // A prefix of the name found last; comparing only the shorter length would wrongly give "api".
    EXPECT_EQ(store->get("ap"), nullptr);
    EXPECT_EQ(store->get("db")->subtype(), "DB");
    EXPECT_EQ(store->get("api"), api);

    // Keeping the taken backend alive matters: its memory cannot be reused, so the new "api" must
    // have another address and the comparison below is meaningful.
    const auto taken = store->takeAll();
    EXPECT_EQ(store->get("api"), nullptr);
    ASSERT_TRUE(store->create("HTTP", "api"));
    IBackend* const again = store->get("api");
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, api);

    const void* const address = &*store;
    store.reset();
    store.emplace();
    // A precondition of the last check: only a store at the same address shows that a remembered
    // lookup is not tied to the address alone.
    ASSERT_EQ(static_cast<const void*>(&*store), address);
    EXPECT_EQ(store->get("api"), nullptr);
}

// Six threads each try the same 50 names, 300 attempts in all, and exactly 50 may succeed.
TEST(BackendStoreTest, ConcurrentDeclarationsOfOneNameCreateOneBackend) {
    BackendStore store;
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (store.create("HTTP", "backend" + std::to_string(i))) {
                    ++created;
                }
                // Also holds for a thread whose create was refused: by then the winner's backend
                // must already be visible.
                EXPECT_NE(store.get("backend" + std::to_string(i)), nullptr);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(created.load(), 50);
}

}  // namespace
}  // namespace sdk
}  // namespace vln
