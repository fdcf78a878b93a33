/*
 * Checks the header text that an exit call sends along with its request, mostly by exact
 * comparison, so the order of the name=value pairs joined by "*" matters as much as their values.
 * A test sets up a tier, takes a request with an incoming header text, creates an exit call on it,
 * starts the call and then reads the header. The order counts: a call takes over the state of its
 * request when it is created, and writes its own hop when it is started. Parameterised tables
 * cover the destination, the in-process chain and the thread chain, while the single tests cover
 * what survives from an incoming header and how calls share one header.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentConfigRequest.pb.h"
#include "agent/backends/Backend.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/core/SharedText.h"
#include "agent/transactions/context/CorrelationHeaderUpdate.h"
#include "agent/transactions/context/ExitCall.h"
#include "tests/agent/transactions/context/ExitCallTier.h"
#include "tests/support/RegistryHandover.h"

namespace vln {
namespace agent {
namespace {

using test::ExitCallTier;

// What the first tier (component 20) writes before the destination for its transaction 7 and a
// first synchronous HTTP call to backend 42.
std::string firstTierText(std::int64_t originTime, const BusinessTransactionContext& context,
                          const std::string& destination) {
    // The request GUID is read from the context because it belongs to that one request, while the
    // other ids are fixed by the tier. The destination is appended last, where cidto stands in the
    // header, so the result can be compared with the whole outgoing text.
    return "appId=10*ctrlguid=ctrl1*acctguid=acct1*ts=" + std::to_string(originTime) +
           "*btid=7*guid=" + context.requestGuid() +
           "*exitguid=1*unresolvedexitid=42*cidfrom=20*etypeorder=HTTP*cidto=" + destination;
}

struct ExampleCase {
    const char* name;
    // A function rather than a finished backend, because the tier that makes the backend exists
    // only inside the test body. It may return null, which stands for a call without a backend.
    std::function<std::shared_ptr<Backend>(ExitCallTier&)> backend;
    // Empty: the call does not correlate.
    std::string destination;
};

class CorrelationHeaderExample : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(CorrelationHeaderExample, TheFirstTierWritesTheHopToTheBackend) {
    ExitCallTier tier(20);
    // Taken before the request is made. The exact comparison of ts further down holds because the
    // tier's clock does not move between this line and the request.
    const std::int64_t originTime = tier.now();
    const auto context = tier.request("", tier.registeredTransaction(7));
    const auto call = ExitCallTier::exitCall(*context, GetParam().backend(tier));
    call->start();
    // A call that does not correlate sends this one pair and nothing else: no GUID, no transaction
    // and no sequence reach the backend.
    const std::string expected = GetParam().destination.empty()
                                     ? std::string("notxdetect=true")
                                     : firstTierText(originTime, *context, GetParam().destination);
    EXPECT_EQ(expected, call->outgoingHeader());
}

// A resolved backend is named by its component if it has one, else by its application with an "A"
// in front: ids 30 and 55 give "30", ids 0 and 55 give "A55". REGISTERED, RERESOLVED and
// RESOLVED_NOT_CALLED give the unresolved form with the backend's own id 42, the last one even
// though it carries component 30. A federated backend is written as "Ex", account, colon,
// application. DISCOVERED, INVALID and a null backend do not correlate, and for INVALID the id 42
// makes no difference.
INSTANTIATE_TEST_SUITE_P(
    Backends, CorrelationHeaderExample,
    ::testing::Values(
        ExampleCase{"Discovered", [](ExitCallTier& t) { return t.backend("HTTP", "h", Backend::DISCOVERED); }, ""},
        ExampleCase{"Registered", [](ExitCallTier& t) { return t.backend("HTTP", "h", Backend::REGISTERED, 42); },
                    "{[UNRESOLVED][42]}"},
        ExampleCase{"ResolvedToComponent",
                    [](ExitCallTier& t) { return t.backend("HTTP", "h", Backend::RESOLVED, 42, 30); }, "30"},
        ExampleCase{"ResolvedToApplication",
                    [](ExitCallTier& t) { return t.backend("HTTP", "h", Backend::RESOLVED, 42, 0, 55); }, "A55"},
        ExampleCase{"ComponentBeforeApplication",
                    [](ExitCallTier& t) { return t.backend("HTTP", "h", Backend::RESOLVED, 42, 30, 55); }, "30"},
        ExampleCase{"Reresolved", [](ExitCallTier& t) { return t.backend("HTTP", "h", Backend::RERESOLVED, 42); },
                    "{[UNRESOLVED][42]}"},
        ExampleCase{"ResolvedNotCalled",
                    [](ExitCallTier& t) { return t.backend("HTTP", "h", Backend::RESOLVED_NOT_CALLED, 42, 30); },
                    "{[UNRESOLVED][42]}"},
        ExampleCase{"Federated", [](ExitCallTier& t) { return t.federatedBackend("h", 42, "acct2", "66"); },
                    "Exacct2:66"},
        ExampleCase{"Invalid", [](ExitCallTier& t) { return t.backend("HTTP", "h", Backend::INVALID, 42); }, ""},
        ExampleCase{"None", [](ExitCallTier&) { return std::shared_ptr<Backend>(); }, ""}),
    [](const ::testing::TestParamInfo<ExampleCase>& info) { return info.param.name; });

// Without an id for the transaction, the single btid pair gives way to five pairs: name, type,
// component, match type and match value. The match value is written even when it is empty, so
// "mcvalue=" stays in the text.
TEST(CorrelationHeaderUpdate, AnUnregisteredTransactionIsNamedWithTheMatchCriteria) {
    ExitCallTier tier(20);
    const std::int64_t originTime = tier.now();
    const auto context = tier.request("", tier.discoveredTransaction("Checkout"));
    const auto call = ExitCallTier::exitCall(*context, tier.backend("HTTP", "h", Backend::RESOLVED, 42, 30));
    call->start();
    EXPECT_EQ("appId=10*ctrlguid=ctrl1*acctguid=acct1*ts=" + std::to_string(originTime) +
                  "*btname=Checkout*bttype=WEB*btcomp=30*mctype=auto*mcvalue=*guid=" + context->requestGuid() +
                  "*exitguid=1*unresolvedexitid=42*cidfrom=20*etypeorder=HTTP*cidto=30",
              call->outgoingHeader());
}

// The header's text is written when the first exit call needs it: it still names the
// transaction and the origin time as they were when the request started.
TEST(CorrelationHeaderUpdate, TheFirstExitCallFindsTheTransactionAndTimeOfTheRequestsStart) {
    ExitCallTier tier(20);
    const std::int64_t originTime = tier.now();
    const auto transaction = tier.discoveredTransaction("Checkout");
    const auto context = tier.request("", transaction);
    // Both the clock and the transaction change between the request and its first call. A header
    // filled from the values at the time of the call would carry a ts 5000 milliseconds later and
    // btid=7 instead of the name and match criteria.
    tier.state().time().advance(std::chrono::seconds(5));
    transaction->onStateUpdate(test::registeredRecord("Checkout", "WEB", 7), BusinessTransaction::REGISTERED);
    const auto call = ExitCallTier::exitCall(*context, tier.backend("HTTP", "h", Backend::RESOLVED, 42, 30));
    call->start();
    EXPECT_EQ("appId=10*ctrlguid=ctrl1*acctguid=acct1*ts=" + std::to_string(originTime) +
                  "*btname=Checkout*bttype=WEB*btcomp=30*mctype=auto*mcvalue=*guid=" + context->requestGuid() +
                  "*exitguid=1*unresolvedexitid=42*cidfrom=20*etypeorder=HTTP*cidto=30",
              call->outgoingHeader());
}

TEST(CorrelationHeaderUpdate, TheNextTierAddsItsHopToThePath) {
    ExitCallTier first(20);
    const std::int64_t originTime = first.now();
    const auto firstContext = first.request("", first.registeredTransaction(7));
    const auto firstCall = ExitCallTier::exitCall(*firstContext, first.backend("HTTP", "h", Backend::REGISTERED, 42));
    firstCall->start();

    // The second tier gets the first call's outgoing text as its incoming header, just as a real
    // downstream process would. The origin time therefore stays that of the first tier, although
    // the second has its own clock.
    ExitCallTier second(30);
    const auto context = second.request(firstCall->outgoingHeader(), second.registeredTransaction(7));
    const auto call = ExitCallTier::exitCall(*context, second.backend("DB", "db", Backend::REGISTERED, 43), "DB");
    call->start();
    // Each list grows by one item per hop: cidfrom goes from 20 to 20,30 and cidto gains the
    // second backend, while the sequence is joined by a bar, 1 then 1|1. The incoming text held no
    // esubtype, so the first hop's type HTTP fills its place in that list and keeps the positions
    // of both lists aligned.
    EXPECT_EQ("appId=10*ctrlguid=ctrl1*acctguid=acct1*ts=" + std::to_string(originTime) +
                  "*btid=7*guid=" + context->requestGuid() +
                  "*exitguid=1|1*unresolvedexitid=43*cidfrom=20,30*etypeorder=HTTP,DB*esubtype=HTTP,DB*"
                  "cidto={[UNRESOLVED][42]},{[UNRESOLVED][43]}",
              call->outgoingHeader());
    // The call's own sequence must agree with the exitguid pair inside its header.
    EXPECT_EQ("1|1", call->exitCallSequence());
}

// The incoming appId 11 differs from the tier's 10, so ids, flags and path from that header mean
// nothing here. The update state is 2 in this case and 1 when the application matches. Of the
// incoming values ts=99 survives, while btid=3 is replaced by 7 and the exit sequence, component
// lists and both flags are gone from the text.
TEST(CorrelationHeaderUpdate, AHeaderOfAnotherApplicationKeepsOnlyItsOriginTime) {
    ExitCallTier tier(20);
    const auto context = tier.request(
        "appId=11*btid=3*ts=99*devmodeenabled=true*donotresolve=true*guid=x*exitguid=2*cidfrom=5*"
        "cidto=6*etypeorder=HTTP",
        tier.registeredTransaction(7));
    const CorrelationHeader& header = context->correlationHeader();
    EXPECT_EQ(2U, header.getUpdateState());
    EXPECT_TRUE(header.getComponentLinks().empty());
    EXPECT_FALSE(header.getDoNotSelfResolve());
    EXPECT_EQ("appId=10*ctrlguid=ctrl1*acctguid=acct1*ts=99*btid=7*guid=" + context->requestGuid(), header.toString());
}

// The snapshot and devmode flags travel the whole way with the request, whereas donotresolve
// concerns a single hop and is dropped before the next one. The incoming text has no controller or
// account GUID, so this tier adds its own.
TEST(CorrelationHeaderUpdate, FlagsOfTheSameApplicationPassOnButItsDoNotResolveDoesNot) {
    ExitCallTier tier(20);
    const auto context = tier.request("appId=10*btid=7*ts=99*snapenable=true*devmodeenabled=true*donotresolve=true",
                                      tier.registeredTransaction(7));
    EXPECT_EQ(1U, context->correlationHeader().getUpdateState());
    const auto call = ExitCallTier::exitCall(*context, tier.backend("HTTP", "h", Backend::REGISTERED, 42));
    call->start();
    EXPECT_EQ("appId=10*ctrlguid=ctrl1*acctguid=acct1*ts=99*btid=7*snapenable=true*devmodeenabled=true*guid=" +
                  context->requestGuid() +
                  "*exitguid=1*unresolvedexitid=42*cidfrom=20*etypeorder=HTTP*cidto={[UNRESOLVED][42]}",
              call->outgoingHeader());
}

TEST(CorrelationHeaderUpdate, OnlyCallsCreatedOnceTheRequestTakesASnapshotAskForOne) {
    ExitCallTier tier(20);
    const auto context = tier.request("appId=10*btid=7*ts=99", tier.registeredTransaction(7));
    const auto backend = tier.backend("HTTP", "h", Backend::REGISTERED, 42);
    const auto before = ExitCallTier::exitCall(*context, backend);
    context->setNeedSnapshot();
    const auto after = ExitCallTier::exitCall(*context, backend);
    // Both calls start after the mark, so the moment of creation is the one difference between
    // them. The flag is fixed when a call is created; starting it later does not bring it in.
    before->start();
    after->start();
    EXPECT_EQ("", before->header().getSubHeader(CorrelationHeader::SNAPSHOT_ENABLE));
    EXPECT_EQ("true", after->header().getSubHeader(CorrelationHeader::SNAPSHOT_ENABLE));

    // A request that holds its snapshot record when it gets its transaction writes the flag then.
    BusinessTransactionContext snapshotting(std::make_unique<CorrelationHeader>("", 20, tier.log()), tier.statePtr(),
                                            "thread");
    snapshotting.setRequestSettings(tier.state().businessTransactionRegistry->requestSettings());
    snapshotting.setNeedSnapshot();
    // The header is cleared after the mark, so the flag read at the end can only have been written
    // by setBt.
    snapshotting.correlationHeader().reset();
    snapshotting.setBt(tier.registeredTransaction(7), {});
    EXPECT_EQ("true", snapshotting.correlationHeader().getSubHeader(CorrelationHeader::SNAPSHOT_ENABLE));
}

// A request that came without a header makes it when something first reads it, and shares that one
// with its calls until it changes; a change leaves the calls made before it as they were.
TEST(CorrelationHeaderUpdate, ARequestWithoutHeaderSharesTheOneItMakesUntilItChanges) {
    ExitCallTier tier(20);
    const std::int64_t originTime = tier.now();
    // The header pointer is null here, not a header made from an empty text, so the context has to
    // build one itself on first use.
    const auto context =
        test::withRegistrySettings(std::make_shared<BusinessTransactionContext>(nullptr, tier.statePtr(), "thread"));
    EXPECT_TRUE(context->isOriginating());
    context->setBt(tier.registeredTransaction(7), {});
    context->start();
    EXPECT_EQ(originTime, context->startTimeMillis());

    const std::shared_ptr<const CorrelationHeader> shared = context->sharedCorrelationHeader();
    // Compares pointers, not texts: a second read must return the very object the first one made.
    EXPECT_EQ(shared, context->sharedCorrelationHeader());
    EXPECT_EQ("appId=10*ctrlguid=ctrl1*acctguid=acct1*ts=" + std::to_string(originTime) +
                  "*btid=7*guid=" + context->requestGuid(),
              shared->toString());

    // The mark is made while "shared" still holds the old header. The context must then switch to
    // a new object, since writing into the old one would change what earlier calls send.
    context->setNeedSnapshot();
    const std::shared_ptr<const CorrelationHeader> marked = context->sharedCorrelationHeader();
    EXPECT_NE(shared, marked);
    EXPECT_EQ("", shared->getSubHeader(CorrelationHeader::SNAPSHOT_ENABLE));
    EXPECT_EQ("true", marked->getSubHeader(CorrelationHeader::SNAPSHOT_ENABLE));
    // The copying accessor has to show the mark too, not the header from before it.
    EXPECT_EQ("true", context->copyCorrelationHeader().getSubHeader(CorrelationHeader::SNAPSHOT_ENABLE));
}

// A mark while another thread reads the header its calls share: the mark goes to a copy, so that
// the reader's header never changes under it.
TEST(CorrelationHeaderUpdate, AMarkWhileAnotherThreadReadsTheSharedHeaderLeavesItAsItWas) {
    ExitCallTier tier(20);
    const auto context =
        test::withRegistrySettings(std::make_shared<BusinessTransactionContext>(nullptr, tier.statePtr(), "thread"));
    context->setBt(tier.registeredTransaction(7), {});
    context->start();
    const std::shared_ptr<const CorrelationHeader> shared = context->sharedCorrelationHeader();
    std::atomic<bool> reading{false};
    std::atomic<bool> marked{false};
    std::thread reader([&] {
        // The loop body runs at least once even if the mark is already set, so the reader always
        // checks the header before it ends.
        do {
            EXPECT_EQ("", shared->getSubHeader(CorrelationHeader::SNAPSHOT_ENABLE));
            EXPECT_EQ(context->requestGuid(), shared->getSubHeader(CorrelationHeader::REQUEST_GUID));
            reading = true;
        } while (!marked);
    });
    // Waits until the reader has been through the header once, so that the mark below falls while
    // the reads are going on and not before the thread has begun.
    while (!reading) {
        std::this_thread::yield();
    }
    context->setNeedSnapshot();
    // Set only after setNeedSnapshot has returned, which keeps the reader going for the whole of
    // that call. The join must follow before the captured locals go out of scope, because the
    // thread holds them by reference.
    marked = true;
    reader.join();
    EXPECT_EQ("true", context->sharedCorrelationHeader()->getSubHeader(CorrelationHeader::SNAPSHOT_ENABLE));
}

TEST(CorrelationHeaderUpdate, DisablingAfterTheStartRewritesTheHopOnce) {
    ExitCallTier tier(20);
    const auto context = tier.request("appId=10*btid=7*ts=99", tier.registeredTransaction(7));
    const auto call = ExitCallTier::exitCall(*context, tier.backend("HTTP", "h", Backend::REGISTERED, 42));
    call->start();
    // The hop is already written when resolution is disabled, so the header has to be built again
    // for the same hop. Appending instead would double the lists or give 1|1 as the sequence, and
    // the second call must change nothing.
    call->disableResolution();
    call->disableResolution();
    EXPECT_EQ("appId=10*ctrlguid=ctrl1*acctguid=acct1*ts=99*btid=7*donotresolve=true*guid=" + context->requestGuid() +
                  "*exitguid=1*unresolvedexitid=42*cidfrom=20*etypeorder=HTTP*cidto={[UNRESOLVED][42]}",
              call->outgoingHeader());
    EXPECT_EQ("1", call->exitCallSequence());

    // Turning detection off replaces the complete text written so far, including the hop and the
    // donotresolve pair.
    call->disableTxnDetection();
    EXPECT_TRUE(call->isTxnDetectionDisabled());
    EXPECT_EQ("notxdetect=true", call->outgoingHeader());
}

TEST(CorrelationHeaderUpdate, ResolutionDisabledBeforeTheBackendIsWrittenAtTheStart) {
    ExitCallTier tier(20);
    const auto context = tier.request("appId=10*btid=7*ts=99", tier.registeredTransaction(7));
    // With no backend yet there is no hop to write, so the request to disable resolution has to be
    // remembered until the start. Until then the outgoing header is empty.
    const auto call = ExitCallTier::exitCall(*context, nullptr);
    call->disableResolution();
    EXPECT_EQ("", call->outgoingHeader());
    call->setBackend(tier.backend("HTTP", "h", Backend::REGISTERED, 42));
    call->start();
    EXPECT_EQ("true", call->header().getSubHeader(CorrelationHeader::DONOTRESOLVE));
}

TEST(CorrelationHeaderUpdate, TheControllersDoNotResolveDecisionIsWritten) {
    ExitCallTier tier(20);
    const auto context = tier.request("appId=10*btid=7*ts=99", tier.registeredTransaction(7));
    const auto backend = tier.backend("HTTP", "h", Backend::REGISTERED, 42);
    // The backend's record is copied, changed and handed back through onStateUpdate, which takes
    // ownership of the copy. The state stays REGISTERED, so the flag in the record is the only
    // thing that changes.
    auto record = std::make_unique<Backend::Record>(backend->record());
    record->mutable_resolutioninfo()->set_donotresolve(true);
    backend->onStateUpdate(std::move(record), Backend::REGISTERED);
    const auto call = ExitCallTier::exitCall(*context, backend);
    // The decision already shows before the start, as the call takes it from its backend and
    // nobody called disableResolution.
    EXPECT_TRUE(call->resolutionDisabled());
    call->start();
    EXPECT_EQ("true", call->header().getSubHeader(CorrelationHeader::DONOTRESOLVE));
}

TEST(CorrelationHeaderUpdate, AResolvedBackendWithoutIdsWritesAnEmptyDestination) {
    ExitCallTier tier(20);
    const auto context = tier.request("appId=10*btid=7*ts=99", tier.registeredTransaction(7));
    // The state says resolved, but neither a component nor an application id is given. The call
    // still writes its hop with the component it comes from, leaves the destination empty and logs
    // a message with the backend's id.
    const auto call = ExitCallTier::exitCall(*context, tier.backend("HTTP", "h", Backend::RESOLVED, 42));
    call->start();
    EXPECT_TRUE(
        tier.log().contains("Resolved backend 42 has neither application component id nor destination application id"));
    EXPECT_EQ("", call->header().getSubHeader(CorrelationHeader::COMPONENT_ID_TO));
    EXPECT_EQ("20", call->header().getSubHeader(CorrelationHeader::COMPONENT_ID_FROM));
}

TEST(CorrelationHeaderUpdate, SubtypesAreWrittenOnceTheyDifferOrAPathExists) {
    ExitCallTier tier(20);
    const auto context = tier.request("appId=10*btid=7*ts=99*etypeorder=HTTP", tier.registeredTransaction(7));
    const auto db = ExitCallTier::exitCall(*context, tier.backend("DB", "db", Backend::REGISTERED, 43), "DB");
    db->start();
    EXPECT_EQ("HTTP,DB", db->header().getSubHeader(CorrelationHeader::EXIT_CALL_TYPE_ORDER));
    // A path exists, so the subtype is written although it equals the type. The incoming header
    // lists a type but no component link, and the list holds just DB, whereas the two-tier test
    // above, with a link in its incoming header, gets HTTP,DB.
    EXPECT_EQ("DB", db->header().getSubHeader(CorrelationHeader::EXIT_CALL_SUBTYPE));

    const auto fresh = tier.request("", tier.registeredTransaction(7));
    // This request has no path before it, so here the subtype ORACLE is written because it differs
    // from the type DB. A first call whose type and subtype are both HTTP leaves the pair out.
    auto oracle = std::make_unique<ExitCall>(SYNC, *fresh, "DB", "ORACLE", "", "", -1, false);
    oracle->setBackend(tier.backend("DB", "ora", Backend::REGISTERED, 44));
    oracle->start();
    EXPECT_EQ("DB", oracle->header().getSubHeader(CorrelationHeader::EXIT_CALL_TYPE_ORDER));
    EXPECT_EQ("ORACLE", oracle->header().getSubHeader(CorrelationHeader::EXIT_CALL_SUBTYPE));
}

TEST(CorrelationHeaderUpdate, TheCallsPathIsReadAfterTheRequestReadItsOwn) {
    ExitCallTier tier(20);
    const auto context = tier.request("appId=10*btid=7*ts=99*exitguid=3", tier.registeredTransaction(7));
    // The request's sequence is read on purpose before the call exists. The value 3 obtained here
    // must not be taken for the call's own, which is 3|1.
    EXPECT_EQ("3", context->correlationHeader().getExitCallSequence());
    const auto call = ExitCallTier::exitCall(*context, tier.backend("HTTP", "h", Backend::REGISTERED, 42));
    call->start();
    EXPECT_EQ("3|1", call->exitCallSequence());
}

struct InProcessCase {
    const char* name;
    std::string incoming;
    bool support;
    std::string tcip;
};

class CorrelationHeaderInProcess : public ::testing::TestWithParam<InProcessCase> {};

TEST_P(CorrelationHeaderInProcess, AHandOffExtendsTheInProcessChain) {
    ExitCallTier tier(20);
    // Set before the request and the call are made, so that either of them finds the value this
    // case asks for.
    tier.setNodeProperty("support-thread-addId-chain", GetParam().support ? "1" : "0");
    const auto context = tier.request(GetParam().incoming, tier.registeredTransaction(7));
    ExitCall call(ASYNC_IN_PROCESS, *context, 5);
    call.start();
    EXPECT_EQ(GetParam().tcip, call.header().getSubHeader(CorrelationHeader::THREAD_CALL_CHAIN_FOR_IN_PROCESS));
    EXPECT_EQ("1", call.exitCallSequence());
    // A hand-off stays inside the process, so no component link is written, though the call still
    // takes a sequence number.
    EXPECT_EQ("", call.header().getSubHeader(CorrelationHeader::COMPONENT_ID_FROM));
}

// With support on, the incoming chain 3 and the add id 5 give "3,5". With support off the earlier
// ids are dropped and the chain starts again at "5".
INSTANTIATE_TEST_SUITE_P(
    Chains, CorrelationHeaderInProcess,
    ::testing::Values(InProcessCase{"FirstHandOff", "", true, "5"},
                      InProcessCase{"ChainedWithSupport", "appId=10*btid=7*tcip=3", true, "3,5"},
                      InProcessCase{"ChainedWithoutSupport", "appId=10*btid=7*tcip=3", false, "5"},
                      // A list never starts with an empty item, which the next reader would refuse.
                      InProcessCase{"EmptyChain", "appId=10*btid=7*tcip=", true, "5"}),
    [](const ::testing::TestParamInfo<InProcessCase>& info) { return info.param.name; });

TEST(CorrelationHeaderUpdate, AHandOffWritesOnlyItsSequenceAndChain) {
    ExitCallTier tier(20);
    const auto context = tier.request("appId=10*btid=7*ts=99", tier.registeredTransaction(7));
    // No backend is set, and none is needed: the text lacks unresolvedexitid, cidfrom, cidto and
    // etypeorder, which a call to a backend would write.
    ExitCall call(ASYNC_IN_PROCESS, *context, 5);
    call.start();
    EXPECT_EQ(
        "appId=10*ctrlguid=ctrl1*acctguid=acct1*ts=99*btid=7*guid=" + context->requestGuid() + "*exitguid=1*tcip=5",
        call.outgoingHeader());
}

// The text the call's hop makes of its request's header when built for that call alone.
std::string builtAlone(ExitCallTier& tier, BusinessTransactionContext& context, const ExitCall& call) {
    // Built on top of the request's shared header, so the hop goes into a header of its own and
    // the request's stays as it is.
    CorrelationHeader header(context.sharedCorrelationHeader());
    // Held while the hop is worked out and written, because both depend on the backend's state.
    // That state is read now, not as it was at the call's start, so this helper must run before
    // the backend changes again.
    const auto readLock = tier.backends().readLock();
    CorrelationHeaderUpdate::update(header, call, CorrelationHeaderUpdate::hopOf(header, call));
    return header.toString();
}

struct HopStep {
    const char* what;
    // 0 and 1: the two registered backends, 2: a backend not yet registered.
    int backend;
    bool resolutionDisabled;
    // Once the step's call is started: the first backend resolves to component 31.
    bool resolveFirstBackendAfter;
};

// The calls of a request that write the same hop share its header: each must still carry the
// text, sequence and header built for it alone, across other hops, flags and backend changes,
// and sequences of more digits.
TEST(CorrelationHeaderUpdate, EachCallCarriesTheHeaderBuiltForItAloneWhenCallsShareOne) {
    ExitCallTier tier(20);
    const auto context = tier.request("appId=10*btid=7*ts=99*exitguid=3", tier.registeredTransaction(7));
    const std::shared_ptr<Backend> backends[] = {tier.backend("HTTP", "h", Backend::REGISTERED, 42),
                                                 tier.backend("HTTP", "g", Backend::RESOLVED, 43, 30),
                                                 tier.backend("HTTP", "d", Backend::DISCOVERED)};
    // The checks after the loop pick calls by position, 0 and 5 to 8, so a step inserted before
    // them shifts what they look at. The steps named ten to twelve are the tenth to twelfth calls,
    // which take the sequence from one digit to two.
    const HopStep steps[] = {
        {"first call", 0, false, false},
        {"same hop", 0, false, false},
        {"other backend", 1, false, false},
        {"back to the first", 0, false, false},
        {"not registered", 2, false, false},
        {"not registered again", 2, false, false},
        {"resolution disabled", 0, true, false},
        {"same hop again", 0, false, true},
        {"after the resolution", 0, false, false},
        {"ten", 0, false, false},
        {"eleven", 1, false, false},
        {"twelve", 0, true, false},
    };
    // Keeps all calls alive to the end, so the texts of early ones can be read again after later
    // calls and after the backend has been resolved.
    std::vector<std::unique_ptr<ExitCall>> calls;
    for (const HopStep& step : steps) {
        SCOPED_TRACE(step.what);
        calls.push_back(ExitCallTier::exitCall(*context, backends[step.backend]));
        ExitCall& call = *calls.back();
        if (step.resolutionDisabled) {
            call.disableResolution();
        }
        call.start();
        const std::string expected = builtAlone(tier, *context, call);
        EXPECT_EQ(expected, call.outgoingHeader());
        // A call to the unregistered backend adds no number of its own and shows the request's 3.
        // The others add theirs: the first call gives 3|1, the tenth 3|10.
        const std::string sequence = step.backend == 2 ? "3" : "3|" + std::to_string(call.sequence());
        EXPECT_EQ(sequence, call.exitCallSequence());
        // Holds for the calls that do not correlate as well: their text is just notxdetect=true,
        // yet the header still answers with the request's sequence.
        EXPECT_EQ(sequence, call.header().getSubHeader(CorrelationHeader::EXIT_POINT_GUID));
        EXPECT_EQ(expected, call.header().toString());
        // Done after the comparisons of this step, since builtAlone would otherwise see the new
        // state while the call was written with the old one. The next step, at position 8, is the
        // first to get component 31.
        if (step.resolveFirstBackendAfter) {
            auto record = std::make_unique<Backend::Record>(backends[0]->record());
            record->set_applicationcomponentid(31);
            backends[0]->onStateUpdate(std::move(record), Backend::RESOLVED);
        }
    }
    EXPECT_NE(std::string::npos, calls[8]->outgoingHeader().find("cidto=31"));
    EXPECT_NE(std::string::npos, calls[6]->outgoingHeader().find("donotresolve=true"));
    // Position 7 writes the same backend as position 6 but without the flag. A header shared
    // between them by backend alone would carry donotresolve over.
    EXPECT_EQ(std::string::npos, calls[7]->outgoingHeader().find("donotresolve=true"));
    EXPECT_EQ("notxdetect=true", calls[5]->outgoingHeader());
    // Each call keeps the text it was written with.
    EXPECT_NE(std::string::npos, calls[0]->outgoingHeader().find("cidto={[UNRESOLVED][42]}"));
}

// Production GUIDs take 36 characters, beyond the room a text keeps without a block: the header
// carries them to the byte, and a request stamped before the controller gave the process other
// GUIDs carries the ones it stamped in every later call, though the process holds them no more.
TEST(CorrelationHeaderUpdate, CarriesTheProductionLengthGuidsItStampedAfterTheProcessReplacesThem) {
    const std::string controller = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string account = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    ExitCallTier tier(20);
    // Replaced before the request is made, so that the request is stamped with these long values
    // and not with the tier's short ones.
    tier.state().agentIdentity->controllerGUID = SharedText(controller);
    tier.state().agentIdentity->accountGUID = SharedText(account);
    const std::int64_t originTime = tier.now();
    const auto context = tier.request("", tier.registeredTransaction(7));
    const auto backend = tier.backend("HTTP", "h", Backend::REGISTERED, 42);
    const auto first = ExitCallTier::exitCall(*context, backend);
    first->start();

    velanor::pb::Agent::AgentConfigResponse reregistered;
    reregistered.set_controllerguid("9b2d3e4f-0000-4000-8000-000000000001");
    reregistered.set_accountguid("9b2d3e4f-0000-4000-8000-000000000002");
    // An assertion that stops the test: if the update changed nothing, the second call would carry
    // the old GUIDs anyway and the checks below would prove nothing.
    ASSERT_TRUE(tier.state().agentIdentity->updateFrom(reregistered));
    const auto second = ExitCallTier::exitCall(*context, backend);
    second->start();

    const std::string stamp = "appId=10*ctrlguid=" + controller + "*acctguid=" + account +
                              "*ts=" + std::to_string(originTime) + "*btid=7*guid=" + context->requestGuid();
    const std::string hop = "*unresolvedexitid=42*cidfrom=20*etypeorder=HTTP*cidto={[UNRESOLVED][42]}";
    EXPECT_EQ(stamp + "*exitguid=1" + hop, first->outgoingHeader());
    // The second call differs from the first in its sequence alone, 2 instead of 1, although it
    // was created after the GUIDs were replaced.
    EXPECT_EQ(stamp + "*exitguid=2" + hop, second->outgoingHeader());
    EXPECT_EQ(stamp + "*exitguid=2" + hop, second->header().toString());
}

struct ThreadChainCase {
    const char* name;
    std::string incoming;
    ExitCallType type;
    // The value -1 stands for a call without an add id, which then adds no item of its own to the
    // chain.
    std::int64_t addId;
    bool support;
    std::string tcop;
};

class CorrelationHeaderThreadChain : public ::testing::TestWithParam<ThreadChainCase> {};

TEST_P(CorrelationHeaderThreadChain, WritesTheAddIdsOfEachHop) {
    // Component 30, because the incoming texts describe a hop from component 20 that ends at this
    // tier.
    ExitCallTier tier(30);
    tier.setNodeProperty("support-thread-addId-chain", GetParam().support ? "1" : "0");
    const auto context = tier.request(GetParam().incoming, tier.registeredTransaction(7));
    const auto call = ExitCallTier::exitCall(*context, tier.backend("HTTP", "h", Backend::REGISTERED, 43), "HTTP",
                                             GetParam().type, GetParam().addId);
    call->start();
    EXPECT_EQ(GetParam().tcop, call->header().getSubHeader(CorrelationHeader::THREAD_CALL_CHAIN_FOR_OUT_OF_PROCESS));
    // When a call leaves the process, the in-process ids move into the outgoing chain or are
    // dropped. They must not stay in their own pair, where the next tier would take them for its
    // own hand-offs.
    EXPECT_EQ("", call->header().getSubHeader(CorrelationHeader::THREAD_CALL_CHAIN_FOR_IN_PROCESS));
}

const char* const kFromFirstTier = "appId=10*btid=7*cidfrom=20*cidto={[UNRESOLVED][42]}*etypeorder=HTTP*tcop=1:12";
// One hop from 20 to 30, followed by two hand-offs inside component 30 with the ids 3 and 4.
const char* const kInProcessAfterOneHop = "appId=10*btid=7*cidfrom=20*cidto=30*etypeorder=HTTP*tcip=3,4";

// An item is the hop number, a colon and the add id, the hop number being one more than the hops
// the incoming header lists. With no hop before it, id 12 gives 1:12; after one hop, id 13 gives
// 2:13 behind the existing 1:12. In-process ids 3 and 4 become 2:3,2:4, and the call's own id 9
// follows as 2:9. Without support those in-process ids are lost, but a first tier still writes its
// own 1:12.
INSTANTIATE_TEST_SUITE_P(
    Chains, CorrelationHeaderThreadChain,
    ::testing::Values(ThreadChainCase{"FirstTier", "", ASYNC, 12, true, "1:12"},
                      ThreadChainCase{"FirstTierWithoutSupport", "", ASYNC, 12, false, "1:12"},
                      ThreadChainCase{"FirstTierWithoutAddId", "", SYNC, -1, true, ""},
                      ThreadChainCase{"NextTier", kFromFirstTier, ASYNC, 13, true, "1:12,2:13"},
                      ThreadChainCase{"NextTierWithoutAddId", kFromFirstTier, SYNC, -1, true, "1:12"},
                      ThreadChainCase{"AfterAHandOff", kInProcessAfterOneHop, SYNC, -1, true, "2:3,2:4"},
                      ThreadChainCase{"AfterAHandOffWithAddId", kInProcessAfterOneHop, ASYNC, 9, true, "2:3,2:4,2:9"},
                      ThreadChainCase{"AfterAHandOffWithoutSupport", kInProcessAfterOneHop, SYNC, -1, false, ""}),
    [](const ::testing::TestParamInfo<ThreadChainCase>& info) { return info.param.name; });

}  // namespace
}  // namespace agent
}  // namespace vln
