/*
 * Checks how a business transaction keeps its metric containers: those for exit calls, one per
 * backend and calling situation, and those for requests, found by key. The fixture holds one agent
 * state and one transaction with id 17. Tests build request contexts, feed calls in through
 * addBackendCall, reportExitCall, reportMetrics or reportAggregatedMetrics, and read the outcome
 * back through exitCallMetrics, getOrCreateBTMetrics or the captured log. Exit-call containers are
 * compared as plain Situation values, which stay meaningful after the containers themselves are
 * replaced. One test drives the exit-call paths from many threads at once.
 */
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DTOProtocolBuffers.pb.h"
#include "agent/backends/Backend.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/backends/IdentifyingProperties.h"
#include "agent/metrics/BTMetricKey.h"
#include "agent/transactions/BTMetrics.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/ExitCallMetrics.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "tests/support/MetricUploads.h"
#include "tests/support/RegistryHandover.h"
#include "tests/support/RunConcurrently.h"
#include "tests/support/TestAppAgentState.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace agent {
namespace {

using Category = metrics::ExitCallCustomMetricCategory;

// One calling situation of a container, without the container.
struct Situation {
    Category category;
    std::vector<UpstreamCallChainLink> chain;
    // False for calls of a request that came from another application: the container is still
    // separate, but the chain is left out of its metric path.
    bool withCallChain;
    // -1 stands for a call without a thread add id, the same value a default BTMetricKey carries.
    std::int64_t threadAddId;
};

// Compares all four fields. EXPECT_EQ on vectors of situations and std::count both depend on it,
// so a field added to the struct has to be added here too.
bool operator==(const Situation& a, const Situation& b) {
    return a.category == b.category && a.chain == b.chain && a.withCallChain == b.withCallChain &&
           a.threadAddId == b.threadAddId;
}

// The state and the transaction are built anew for each test, so log counts and container counts
// start from zero. A test that needs a different transaction replaces transaction_ or makes a
// local one.
class BusinessTransactionRequestsTest : public ::testing::Test {
protected:
    // The host serves as both the HOST property and the backend's name, which is why log messages
    // call the backend "db". The backend has no id until giveId is called, and that matters for
    // category containers.
    std::shared_ptr<Backend> discovered(const std::string& host) {
        IdentifyingProperties properties;
        properties.addProperty("HOST", host);
        return state_->backendRegistry->createDiscoveredBackend(properties, "HTTP", "HTTP", host, true, false);
    }

    // Plays the part of a finished registration: a fresh record with the old resolution info and
    // an id in its parent layer is handed over together with the REGISTERED state.
    static void giveId(Backend& backend, std::int64_t id) {
        auto record = std::make_unique<Backend::Record>();
        *record->mutable_resolutioninfo() = backend.record().resolutioninfo();
        record->mutable_parent()->set_id(id);
        backend.onStateUpdate(std::move(record), Backend::REGISTERED);
    }

    // A single link from component 8 over HTTP with an empty destination, the form used for
    // callers outside this application.
    static UpstreamCallChainLink hop() { return {"8", "", "HTTP", {}}; }

    // The default is a request without correlation header text. The context belongs to no
    // transaction until setBt is called, so its upstream chain is empty as well.
    std::shared_ptr<BusinessTransactionContext> context(const std::string& headerText = "") {
        auto header =
            std::make_unique<CorrelationHeader>(headerText, test::TestAppAgentState::kTierId, state_->capturedLog());
        return test::withRegistrySettings(
            std::make_shared<BusinessTransactionContext>(std::move(header), state_, "Unknown"));
    }

    // A request of the transaction from application 9 of the same account, one hop away.
    std::shared_ptr<BusinessTransactionContext> requestFromOtherApp() {
        const auto request = context();
        request->callerAppId = 9;
        request->sameAccount = true;
        request->crossApp = true;
        // The chain travels with the transaction in this call. Tests that look up the request's
        // container must put the same single hop into their key.
        request->setBt(transaction_, {hop()});
        return request;
    }

    // In the order of their thread add ids, then of their categories.
    std::vector<Situation> situations(const Backend* backend) const {
        std::vector<Situation> found;
        transaction_->exitCallMetrics(backend, [&found](const BusinessTransaction::BackendCallMetrics& entry) {
            found.push_back({entry.category, entry.upstreamCallChain, entry.withCallChain, entry.threadAddId});
        });
        // The order in which the transaction visits its containers is not relied on. Chains take
        // no part in the comparison, so entries that differ just in their chain come out in no
        // fixed order; tests with many chains count matches instead of comparing whole lists.
        std::sort(found.begin(), found.end(), [](const Situation& a, const Situation& b) {
            return a.threadAddId != b.threadAddId ? a.threadAddId < b.threadAddId : a.category < b.category;
        });
        return found;
    }

    // The pointers are borrowed from the transaction's entries. They must not be used after
    // resetBackendCallMetrics has replaced the containers or the transaction has ended.
    std::vector<const metrics::ExitCallMetrics*> containers(const Backend* backend) const {
        std::vector<const metrics::ExitCallMetrics*> found;
        transaction_->exitCallMetrics(backend, [&found](const BusinessTransaction::BackendCallMetrics& entry) {
            found.push_back(entry.metrics.get());
        });
        return found;
    }

    // Declared before transaction_, whose initializer dereferences it; members are destroyed in
    // reverse order, so the transaction goes first.
    const std::shared_ptr<test::TestAppAgentState> state_ = std::make_shared<test::TestAppAgentState>();
    // Not const, unlike the state, because a test ends this transaction and puts another in its
    // place.
    std::shared_ptr<BusinessTransaction> transaction_ =
        std::make_shared<BusinessTransaction>(*state_, test::registeredRecord("checkout", "WEB", 17), false);
};

TEST_F(BusinessTransactionRequestsTest, TheFirstCallToABackendMakesItsContainerAndListsTheTransaction) {
    const auto backend = discovered("db");
    const auto request = context();
    // The first call has to do three things at once: make the container, enter the transaction in
    // the backend's list and log the new connection.
    transaction_->addBackendCall(*backend, Category::NONE, *request, -1);
    EXPECT_EQ((std::vector<Situation>{{Category::NONE, {}, true, -1}}), situations(backend.get()));
    EXPECT_TRUE(backend->hasAssociatedBusinessTransactions());
    EXPECT_EQ(1u, state_->capturedLog().count("Business transaction checkout has exit call to backend db"));

    transaction_->addBackendCall(*backend, Category::NONE, *request, -1);
    EXPECT_EQ(1u, situations(backend.get()).size()) << "the same situation is provided for";

    // The backend was not given an id, so a READ call adds no container of its own beside the
    // plain one.
    transaction_->addBackendCall(*backend, Category::READ, *request, -1);
    EXPECT_EQ(1u, situations(backend.get()).size()) << "no category container for a backend without id";

    // A new thread add id is a new situation even though backend, category and chain are
    // unchanged.
    transaction_->addBackendCall(*backend, Category::NONE, *request, 12);
    EXPECT_EQ((std::vector<Situation>{{Category::NONE, {}, true, -1}, {Category::NONE, {}, true, 12}}),
              situations(backend.get()));
    // The message belongs to the pair of transaction and backend, not to the container, so the
    // second container adds no second line.
    EXPECT_EQ(1u, state_->capturedLog().count("has exit call to backend")) << "the backend knew the transaction";
}

TEST_F(BusinessTransactionRequestsTest, ACategoryGetsItsOwnContainerOnceTheBackendHasItsId) {
    const auto backend = discovered("db");
    // This is the one difference from the test above, where the READ call left no container.
    giveId(*backend, 77);
    const auto request = context();
    transaction_->addBackendCall(*backend, Category::READ, *request, -1);
    transaction_->addBackendCall(*backend, Category::READ, *request, -1);
    transaction_->addBackendCall(*backend, Category::NONE, *request, -1);
    // Three calls leave two containers, since the repeated READ call finds the first one. Both
    // have thread add id -1, so the category decides their order, and READ sorts before NONE.
    EXPECT_EQ((std::vector<Situation>{{Category::READ, {}, true, -1}, {Category::NONE, {}, true, -1}}),
              situations(backend.get()));
    EXPECT_TRUE(state_->capturedLog().contains(
        "Adding custom exit call metric of type 'READ' to exit call db for business transaction checkout"));
}

TEST_F(BusinessTransactionRequestsTest, CallsFromAnotherApplicationKeepTheirChainOutOfTheMetricPath) {
    const auto backend = discovered("db");
    const auto request = context();
    // The flag alone makes the difference: setBt was not called, so the chain is empty just as for
    // a request of this application, and withCallChain is what changes.
    request->crossApp = true;
    transaction_->addBackendCall(*backend, Category::NONE, *request, -1);
    EXPECT_EQ((std::vector<Situation>{{Category::NONE, {}, false, -1}}), situations(backend.get()));
}

TEST_F(BusinessTransactionRequestsTest, TheBackendReplacesTheContainersItsCallersKeep) {
    const auto backend = discovered("db");
    const auto other = discovered("cache");
    const auto request = context();
    transaction_->addBackendCall(*backend, Category::NONE, *request, -1);
    transaction_->addBackendCall(*backend, Category::NONE, *request, 12);
    // A second backend shows that the reset below is limited to the backend passed to it.
    transaction_->addBackendCall(*other, Category::NONE, *request, -1);
    const std::vector<Situation> before = situations(backend.get());

    // The replaced containers are freed, so their addresses say nothing about the new ones
    // (an allocator may hand the same address out again): the situations are what must stay.
    transaction_->resetBackendCallMetrics(*backend);
    EXPECT_EQ(before, situations(backend.get()));
    EXPECT_EQ(before.size(), containers(backend.get()).size());
    EXPECT_EQ(1u, situations(other.get()).size());
}

TEST_F(BusinessTransactionRequestsTest, AnEndingTransactionLeavesItsBackendsAndAnEndingBackendItsTransactions) {
    auto backend = discovered("db");
    const auto request = context();
    transaction_->addBackendCall(*backend, Category::NONE, *request, -1);
    // The request was not given the transaction through setBt, so it does not keep it alive.
    // Resetting the fixture's pointer ends the transaction, which must then take itself off the
    // backend's list.
    transaction_.reset();
    EXPECT_FALSE(backend->hasAssociatedBusinessTransactions());

    // A backend no registry holds, so that the test decides when it goes; its storage outlives
    // it, so that its address, which a new backend may be given, can still be looked up.
    auto record = std::make_unique<Backend::Record>(backend->record());
    alignas(Backend) unsigned char storage[sizeof(Backend)];
    // Placement new constructs the backend in the local buffer, so it must be ended by an explicit
    // destructor call and not by delete.
    auto* alone = new (storage) Backend(999, *state_->backendRegistry, std::move(record), false);
    transaction_ = std::make_shared<BusinessTransaction>(*state_, test::registeredRecord("search", "WEB", 18), false);
    transaction_->addBackendCall(*alone, Category::NONE, *request, -1);
    EXPECT_FALSE(situations(alone).empty());
    alone->~Backend();
    // No Backend lives at this address any more; the pointer serves just as the key of the lookup.
    // An entry left behind would wrongly be found by a later backend at the same address.
    EXPECT_TRUE(situations(reinterpret_cast<const Backend*>(storage)).empty());
    // Ends the transaction after its backend, the reverse of the first half, so its own clean-up
    // must cope with a backend that is already gone.
    transaction_.reset();
}

// Only a header of this application that names an id gives it to a transaction without one.
TEST_F(BusinessTransactionRequestsTest, ATransactionWithoutIdTakesTheIdOfAHeaderOfThisApplication) {
    // Makes appId=3 in the headers below this application and appId=4 a foreign one.
    state_->agentIdentity->applicationId = 3;
    struct Case {
        std::string header;
        // Whether the request gets the transaction through setBt before the id is asked for.
        bool attached;
        bool transactionHasId;
        // The id expected afterwards: 9 if the header's id was taken, 17 if the transaction keeps
        // its own, 0 if it has none.
        std::int64_t id;
    };
    // The first row succeeds. The others each spoil one condition: no header, an id of zero or
    // below, a foreign application, detection switched off, a header not taken over, and a
    // transaction that already has an id.
    const std::vector<Case> cases = {
        {"appId=3*btid=9*btname=checkout*bttype=WEB", true, false, 9},
        {"", true, false, 0},
        {"appId=3*btid=0*btname=checkout*bttype=WEB", true, false, 0},
        {"appId=3*btid=-5*btname=checkout*bttype=WEB", true, false, 0},
        {"appId=4*btid=9*btname=checkout*bttype=WEB", true, false, 0},
        {"notxdetect=true*appId=3*btid=9", true, false, 0},
        {"appId=3*btid=9*btname=checkout*bttype=WEB", false, false, 0},
        {"appId=3*btid=9*btname=checkout*bttype=WEB", true, true, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header + (c.attached ? "" : " (header not taken over)") +
                     (c.transactionHasId ? " (has id)" : ""));
        const auto transaction =
            std::make_shared<BusinessTransaction>(*state_,
                                                  c.transactionHasId ? test::registeredRecord("checkout", "WEB", 17)
                                                                     : test::transactionRecord("checkout", "WEB"),
                                                  true);
        const auto request = context(c.header);
        if (c.attached) {
            request->setBt(transaction, {});
        }
        const bool taken = transaction->updateDTO(request->correlationHeader());
        // The value 9 is expected in the first row alone, so comparing with it also tells whether
        // updateDTO should report success.
        EXPECT_EQ(c.id == 9, taken);
        EXPECT_EQ(c.id, transaction->btId());
        // The transactions start with registration pending, and taking an id from the header ends
        // that. In the last row it stays pending although the record has id 17, because nothing
        // was taken.
        EXPECT_EQ(!taken, transaction->registrationPending());
    }
}

TEST_F(BusinessTransactionRequestsTest, ARequestFromAnotherApplicationAlsoCountsAmongTheTransactionsOwn) {
    // The arguments after the request are the response time 20, the status, three errors and
    // thread add id 12.
    transaction_->reportMetrics(*requestFromOtherApp(), 20, BusinessTransactionRuntime::NORMAL, 3, 12);

    BTMetricKey own;
    own.upstreamAppId = 9;
    own.isContinuing = true;
    own.isCrossApp = true;
    own.upstreamCallChain = {hop()};
    own.threadAddId = 12;
    // Keeps the defaults for the origin but not for the thread: the second count goes to the
    // container of thread 12.
    BTMetricKey unspecified;
    unspecified.threadAddId = 12;
    for (const BTMetricKey& key : {own, unspecified}) {
        EXPECT_EQ(1, transaction_->getOrCreateBTMetrics(key).callsPerMin());
        EXPECT_EQ(1, transaction_->getOrCreateBTMetrics(key).errorsPerMin()) << "three errors count as one";
    }
    // With thread add id -1 this is a third key, which neither count may touch. Looking it up
    // creates the container if needed, so it reads as zero instead of failing.
    EXPECT_EQ(0, transaction_->getOrCreateBTMetrics(BTMetricKey()).callsPerMin());
}

// Each container a finished request counts in logs the request with its key, a request from
// another application twice: under its own key and among the requests of unspecified origin.
TEST_F(BusinessTransactionRequestsTest, AFinishedRequestIsTracedInEachContainerItCountsIn) {
    const auto plain = context();
    plain->setBt(transaction_, {});
    transaction_->reportMetrics(*plain, 20, BusinessTransactionRuntime::NORMAL, 0, -1);
    transaction_->reportMetrics(*requestFromOtherApp(), 30, BusinessTransactionRuntime::NORMAL, 0, 12);

    // One line for the plain request plus two for the one from application 9.
    EXPECT_EQ(3u, state_->capturedLog().count("BT Metric key "));
    for (const char* line :
         {"BT Metric key AppId=-1, continuing txn=0, cross app txn=0, federated txn=0, addId=-1 ART 20",
          "BT Metric key AppId=9, continuing txn=1, cross app txn=1, federated txn=0, addId=12 ART 30",
          "BT Metric key AppId=-1, continuing txn=0, cross app txn=0, federated txn=0, addId=12 ART 30"}) {
        EXPECT_EQ(1u, state_->capturedLog().count(line)) << line;
    }
}

TEST_F(BusinessTransactionRequestsTest, AggregatedRequestsCountEveryCallAndError) {
    const auto request = context();
    request->setBt(transaction_, {});
    // Four calls of 100 ms with three errors. Unlike reportMetrics, where three errors of one
    // request count as one, the errors here belong to different calls and all count.
    transaction_->reportAggregatedMetrics(*request, 4, 100, 3);
    EXPECT_EQ(4, transaction_->getOrCreateBTMetrics(BTMetricKey()).callsPerMin());
    EXPECT_EQ(3, transaction_->getOrCreateBTMetrics(BTMetricKey()).errorsPerMin());
}

// A batch counts as its calls one by one would, like the batches of calls from other
// applications and to backends: each call took the batch's time, and a count of errors below
// zero, which no batch can have, takes none of the other requests' errors away.
TEST_F(BusinessTransactionRequestsTest, ABatchCountsAsItsCallsWould) {
    const auto request = context();
    request->setBt(transaction_, {});
    transaction_->reportMetrics(*request, 10, BusinessTransactionRuntime::NORMAL, 3, -1);
    transaction_->reportAggregatedMetrics(*request, 3, 20, 2);
    transaction_->reportAggregatedMetrics(*request, 2, 20, -5);

    test::MetricUploads uploads(*state_->metricRegistry);
    uploads.acceptAll("");
    std::map<std::string, test::UploadedMetric> byLeaf;
    for (const auto& [path, value] : uploads.rollup(transaction_->getOrCreateBTMetrics(BTMetricKey()))) {
        // Keeps the part after the last bar. For a path without a bar, rfind gives npos, and npos
        // + 1 wraps to 0, so the whole path is kept.
        byLeaf[path.substr(path.rfind('|') + 1)] = value;
    }
    // One single request, then batches of three and two: 1 + 3 + 2 = 6.
    EXPECT_EQ(test::uploadedTotal(6), byLeaf["Calls per Minute"]);
    EXPECT_EQ(test::uploadedTotal(3), byLeaf["Errors per Minute"]) << "one of the request's, each of the first batch's";
    // The fields are sum, count, minimum, maximum and latest value. The sum is 10 + 3 * 20 + 2 *
    // 20 = 110 over 6 calls.
    EXPECT_EQ((test::UploadedMetric{110, 6, 10, 20, 20}), byLeaf["Average Response Time (ms)"]);
}

// Upstream chains come from callers' headers: a caller inventing new ones must not make the
// transaction keep ever more exit-call containers.
TEST_F(BusinessTransactionRequestsTest, ChainsBeyondTheCapCallAndCountInThePlainContainers) {
    const auto backend = discovered("db");
    // Each index gives a different first component, so every value of i is a chain the transaction
    // has not seen.
    const auto chainOf = [](std::size_t i) {
        return std::vector<UpstreamCallChainLink>{{std::to_string(i), "23", "HTTP", {}}};
    };
    const std::size_t cap = BusinessTransaction::kMaxExitCallChains;
    // Chains 0 to cap - 1 get containers of their own; the 20 after them share the plain one,
    // which makes cap + 1 in all.
    for (std::size_t i = 0; i < cap + 20; ++i) {
        const auto request = context();
        request->setBt(transaction_, chainOf(i));
        transaction_->addBackendCall(*backend, Category::NONE, *request, -1);
    }
    const std::vector<Situation> kept = situations(backend.get());
    ASSERT_EQ(cap + 1, kept.size());
    EXPECT_EQ(1, std::count(kept.begin(), kept.end(), Situation{Category::NONE, {}, true, -1}));
    // The last chain under the cap and the first one beyond it pin the limit down exactly.
    EXPECT_EQ(1, std::count(kept.begin(), kept.end(), Situation{Category::NONE, chainOf(cap - 1), true, -1}));
    EXPECT_EQ(0, std::count(kept.begin(), kept.end(), Situation{Category::NONE, chainOf(cap), true, -1}));

    const auto request = context();
    // Under the cap this flag would make a situation of its own, without the call chain. Beyond
    // the cap it must not open a second plain container.
    request->crossApp = true;
    request->setBt(transaction_, chainOf(cap + 30));
    transaction_->addBackendCall(*backend, Category::NONE, *request, -1);
    EXPECT_EQ(cap + 1, situations(backend.get()).size()) << "another application's chain beyond the cap is plain too";

    // Chain 3 has its own container. The two chains beyond the cap, one of them with an error,
    // must land in the plain container, although the second was first used by a cross-application
    // request.
    transaction_->reportExitCall(*backend, chainOf(3), -1, Category::NONE, 10, false);
    transaction_->reportExitCall(*backend, chainOf(cap + 5), -1, Category::NONE, 10, true);
    transaction_->reportExitCall(*backend, chainOf(cap + 30), -1, Category::NONE, 10, false);
    // Starting at -1 tells a container that was not found from one that counted nothing.
    std::int64_t plainCalls = -1;
    std::int64_t plainErrors = -1;
    std::int64_t ownCalls = -1;
    transaction_->exitCallMetrics(backend.get(), [&](const BusinessTransaction::BackendCallMetrics& entry) {
        if (entry.upstreamCallChain.empty()) {
            plainCalls = entry.metrics->callsPerMin();
            plainErrors = entry.metrics->errorsPerMin();
        } else if (entry.upstreamCallChain == chainOf(3)) {
            ownCalls = entry.metrics->callsPerMin();
        }
    });
    EXPECT_EQ(2, plainCalls);
    EXPECT_EQ(1, plainErrors);
    EXPECT_EQ(1, ownCalls);
}

// Exit calls of one transaction start and end on many threads at once: those of a situation
// that has its container find it under the shared lock, while other threads' first calls of
// new situations make theirs; every situation gets one container, and every call counts.
TEST_F(BusinessTransactionRequestsTest, ExitCallsOnManyThreadsMakeOneContainerASituationAndCountEveryCall) {
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 200;
    const auto backend = discovered("db");
    const auto request = context();
    test::runConcurrently(kThreads, [&](int thread) {
        for (int i = 0; i < kCallsPerThread; ++i) {
            // Announcing the call before reporting it means the container exists by the time
            // reportExitCall looks for it.
            transaction_->addBackendCall(*backend, Category::NONE, *request, -1);
            transaction_->reportExitCall(*backend, {}, -1, Category::NONE, 10, false);
            // Halfway through, each thread opens a situation under its own number, so containers
            // are inserted while other threads are likely to be looking theirs up.
            if (i == kCallsPerThread / 2) {
                transaction_->addBackendCall(*backend, Category::NONE, *request, thread);
            }
        }
    });
    const std::vector<Situation> found = situations(backend.get());
    ASSERT_EQ(kThreads + 1u, found.size());
    // Sorted by thread add id, the shared situation -1 comes first and threads 0 to 7 follow, so
    // position index holds id index - 1.
    for (int index = 0; index <= kThreads; ++index) {
        EXPECT_EQ((Situation{Category::NONE, {}, true, index - 1}), found[index]);
    }
    std::int64_t calls = 0;
    for (const metrics::ExitCallMetrics* container : containers(backend.get())) {
        calls += container->callsPerMin();
    }
    // All 8 * 200 = 1600 calls were reported with thread add id -1. Summing over every container
    // would also reveal a call counted twice in different places.
    EXPECT_EQ(kThreads * kCallsPerThread, calls);
    EXPECT_EQ(1u, state_->capturedLog().count("has exit call to backend"));
}

}  // namespace
}  // namespace agent
}  // namespace vln
