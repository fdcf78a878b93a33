/*
 * Drives exit calls through their life and checks what each step leaves behind. A call is created
 * from a request's context, gets a backend by its identifying properties, is started, which writes
 * its outgoing header, and is stopped, after which its time is fixed. From then on it can report
 * metrics, enter a snapshot and count in the top summary statistics. The fixture's tier holds the
 * state these steps share: the clock, the log, the node properties and the backend registry. Some
 * tests run several threads on one call or one request, and the last ones check the per-thread
 * pool of memory blocks.
 */
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TransactionMonitor.pb.h"
#include "agent/backends/Backend.h"
#include "agent/backends/BackendMetrics.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/metrics/TopSummaryStatsCollector.h"
#include "agent/snapshots/SensitiveDataFilterManager.h"
#include "agent/snapshots/StackTraceData.h"
#include "agent/transactions/ExitCallMetrics.h"
#include "agent/transactions/context/ExitCall.h"
#include "agent/transactions/context/ExitCallBlocks.h"
#include "agent/transactions/context/ExitCallList.h"
#include "tests/agent/transactions/context/ExitCallTier.h"
#include "tests/support/MetricUploads.h"
#include "tests/support/Sanitizers.h"

#if VLN_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace vln {
namespace agent {
namespace {

using Category = metrics::ExitCallCustomMetricCategory;
using test::ExitCallTier;
using Properties = std::vector<std::pair<std::string, std::string>>;

// Keeps the record's order, since the tests compare whole lists and also pick single entries by
// position.
Properties propertiesOf(const ExitCall::SnapshotExitCall& record) {
    Properties properties;
    for (const auto& pair : record.properties()) {
        properties.emplace_back(pair.name(), pair.value());
    }
    return properties;
}

// The uploaded sum of the leaf whose path ends in the text.
std::int64_t leafSum(const std::map<std::string, test::UploadedMetric>& rolled, const std::string& end) {
    // Gives the first match in the order of the paths. A missing leaf gives -1, so that it cannot
    // be taken for a leaf whose sum is zero.
    for (const auto& leaf : rolled) {
        if (leaf.first.size() >= end.size() &&
            leaf.first.compare(leaf.first.size() - end.size(), end.size(), end) == 0) {
            return leaf.second.sum;
        }
    }
    return -1;
}

class ExitCallTest : public ::testing::Test {
protected:
    // tier_ is declared before context_ and so exists when the request is made from it. The
    // transaction's id 7 comes back as the text "7" in the call's header.
    ExitCallTest() : context_(tier_.request("", tier_.registeredTransaction(7))) {}

    std::unique_ptr<ExitCall> call(const std::string& type, const std::string& subtype = "",
                                   const std::string& category = "", ExitCallType callType = SYNC) {
        // An empty subtype repeats the type, so call("HTTP") prints as HTTP/HTTP. The call has no
        // add id, its naming rules are off, and "display" is the name it shows while it has no
        // backend.
        return std::make_unique<ExitCall>(callType, *context_, type, subtype.empty() ? type : subtype, category,
                                          "display", -1, false);
    }

    // Moves the tier's clock by hand, so that the tests can expect exact times: from 5000, a step
    // of 250 sets it to 5250.
    void advanceMillis(std::int64_t millis) { tier_.state().time().clock().setWallMillis(tier_.now() + millis); }

    // The tier's own id, 20, appears as "cidfrom=20" in headers and as the destination of an
    // in-process hand-off.
    ExitCallTier tier_{20};
    std::shared_ptr<BusinessTransactionContext> context_;
};

// ---- The context's list of calls ----

// Newest first; and a list of very many calls frees them one by one, where a free by a
// recursion as deep would overflow the thread's stack.
TEST_F(ExitCallTest, AListOfCallsIsNewestFirstAndFreesManyWithoutRecursion) {
    // Signed like the result of std::distance, so that the two compare without a conversion.
    constexpr std::ptrdiff_t kCalls = 100000;
    auto list = std::make_unique<ExitCallList>();
    EXPECT_EQ(list->begin(), list->end());
    std::vector<const ExitCall*> added;
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<ExitCall> exitCall = call("HTTP");
        added.push_back(exitCall.get());
        list->push_front(std::move(exitCall));
    }
    std::vector<const ExitCall*> walked;
    for (const auto& exitCall : *list) {
        walked.push_back(exitCall.get());
    }
    // The calls were pushed as 0, 1, 2 and must be walked as 2, 1, 0.
    EXPECT_EQ(walked, (std::vector<const ExitCall*>{added[2], added[1], added[0]}));
    // Starts at 3 because three calls are already in the list, which makes the total exactly
    // kCalls.
    for (std::ptrdiff_t i = 3; i < kCalls; ++i) {
        list->push_front(call("HTTP"));
    }
    EXPECT_EQ(std::distance(list->begin(), list->end()), kCalls);
    // Frees the list inside the test, so that an overflow of the stack would show here.
    list.reset();
}

// ---- Creation, printing, times ----

struct CategoryCase {
    std::string text;
    Category category;
    std::string printed;
};

class ExitCallCategory : public ExitCallTest, public ::testing::WithParamInterface<CategoryCase> {};

TEST_P(ExitCallCategory, MapsTheCategoryTextInAnyCase) {
    const auto exitCall = call("HTTP", "", GetParam().text);
    EXPECT_EQ(GetParam().category, exitCall->category());
    std::ostringstream printed;
    printed << *exitCall;
    std::ostringstream address;
    // Prints the pointer through a stream as well, because the text of a pointer differs between
    // platforms.
    address << static_cast<const void*>(exitCall.get());
    std::ostringstream contextPrinted;
    contextPrinted << *context_;
    EXPECT_EQ("ExitCall=" + address.str() + ", type=HTTP/HTTP, category=" + GetParam().printed +
                  ", addId=-1, transaction={" + contextPrinted.str() + "}",
              printed.str());
}

// Upper and lower case are equal, but the spelling must match: "Read_Write" is a category and
// "read write" is not. A text that is not known gives NONE, which prints as nothing.
INSTANTIATE_TEST_SUITE_P(
    Texts, ExitCallCategory,
    ::testing::Values(CategoryCase{"read", Category::READ, "READ"}, CategoryCase{"Write", Category::WRITE, "WRITE"},
                      CategoryCase{"Read_Write", Category::READ_WRITE, "READ_WRITE"},
                      CategoryCase{"MISC", Category::MISC, "MISC"}, CategoryCase{"", Category::NONE, ""},
                      CategoryCase{"other", Category::NONE, ""}, CategoryCase{"read write", Category::NONE, ""}));

TEST_F(ExitCallTest, TakesItsSequenceAndAHeaderCopyFromTheRequest) {
    auto first = call("HTTP");
    EXPECT_EQ(1, first->sequence());
    EXPECT_EQ(ExitCall::CREATED, first->state());
    EXPECT_EQ(-1, first->addId());
    EXPECT_EQ("", first->outgoingHeader());
    // The copied header holds the request's values from the call's creation on, while the outgoing
    // text is still empty because the call has not started.
    EXPECT_EQ("7", first->header().getSubHeader(CorrelationHeader::BUSINESS_TRANSACTION_ID));
    context_->addExitCall(std::move(first));
    const auto second = call("HTTP");
    // The second call of the same request gets the next number, 2.
    EXPECT_EQ(2, second->sequence());

    // This constructor takes no texts, only the add id, so type and category are empty and the
    // naming rules are off.
    ExitCall handOff(ASYNC_IN_PROCESS, *context_, 4);
    EXPECT_EQ(Category::NONE, handOff.category());
    EXPECT_EQ("", handOff.type());
    EXPECT_EQ(4, handOff.addId());
    EXPECT_FALSE(handOff.properties().applyNamingRules);
}

TEST_F(ExitCallTest, AStartOverrideMovesTheStartButNotTheMeasuredTime) {
    const auto exitCall = call("HTTP");
    EXPECT_EQ(-1, exitCall->timeTakenMillis());
    // A stop before the start changes nothing: the state stays CREATED and there is still no time
    // taken.
    exitCall->stop();
    EXPECT_EQ(ExitCall::CREATED, exitCall->state());

    tier_.state().time().clock().setWallMillis(5000);
    // The clock stands at 5000 and the override says 1000. The call reports 1000 as its start, but
    // its time is measured from 5000: after 250 more it is 250, not 4250.
    exitCall->setStartTimeOverrideMillis(1000);
    exitCall->start();
    EXPECT_EQ(1000, exitCall->startTimeMillis());
    EXPECT_EQ(-1, exitCall->timeTakenMillis());
    advanceMillis(250);
    exitCall->stop();
    EXPECT_EQ(ExitCall::STOPPED, exitCall->state());
    EXPECT_EQ(250, exitCall->timeTakenMillis());
    advanceMillis(100);
    // A second stop must not lengthen the call: 100 later the time is still 250, not 350.
    exitCall->stop();
    EXPECT_EQ(250, exitCall->timeTakenMillis());

    // An override set after the stop wins over the measured 250.
    exitCall->setTimeOverrideMillis(42);
    EXPECT_EQ(42, exitCall->timeTakenMillis());
    EXPECT_TRUE(tier_.log().contains("Overriding start time for exit call"));
    EXPECT_TRUE(tier_.log().contains(" to 42"));
}

// An override of -1 stands for none, and an override lives beside the other things the
// application adds to a call, none of which may replace it.
TEST_F(ExitCallTest, OverridesOfMinusOneLeaveTheMeasuredTimesAndOthersStayBesideTheDetails) {
    const auto exitCall = call("HTTP");
    tier_.state().time().clock().setWallMillis(5000);
    exitCall->setStartTimeOverrideMillis(-1);
    exitCall->start();
    advanceMillis(30);
    exitCall->stop();
    exitCall->setTimeOverrideMillis(-1);
    EXPECT_EQ(5000, exitCall->startTimeMillis());
    EXPECT_EQ(30, exitCall->timeTakenMillis());

    exitCall->setDetails("first");
    // The overrides are set between two changes of the details, so a change that replaced the
    // call's other additions would lose the 7 or the 1000.
    exitCall->setTimeOverrideMillis(7);
    exitCall->setStartTimeOverrideMillis(1000);
    exitCall->addSnapshotProperties("k", "v");
    exitCall->setDetails("second");
    EXPECT_EQ(7, exitCall->timeTakenMillis());
    EXPECT_EQ(1000, exitCall->startTimeMillis());
    EXPECT_EQ("second", exitCall->details());
    EXPECT_EQ(1U, exitCall->snapshotProperties().size());
    // Takes the earlier override of 7 back, and the measured 30, which was kept beside it, shows
    // again.
    exitCall->setTimeOverrideMillis(-1);
    EXPECT_EQ(30, exitCall->timeTakenMillis());
}

// The application may override a call's time on one thread while the request's end reads it on
// another: each read sees the measured time or the override, never anything else.
TEST_F(ExitCallTest, AnOverrideSetWhileAnotherThreadReadsTheTimeIsSeenWholeOrNotAtAll) {
    const auto exitCall = call("HTTP");
    exitCall->start();
    advanceMillis(20);
    exitCall->stop();
    // Set after the override is written, so a reader that finds it true must also find the new
    // time.
    std::atomic<bool> overridden{false};
    std::thread setter([&exitCall, &overridden] {
        exitCall->setTimeOverrideMillis(99);
        overridden.store(true);
    });
    bool seenOverride = false;
    while (!seenOverride) {
        // The flag is read before the time. In the other order the setter could run between the
        // two reads, giving the old 20 with a true flag and failing a correct call.
        const bool setBefore = overridden.load();
        const std::int64_t time = exitCall->timeTakenMillis();
        ASSERT_TRUE(time == 20 || time == 99) << time;
        ASSERT_TRUE(!setBefore || time == 99);
        // The loop ends with the first sight of 99, which is sure to come because the setter does
        // nothing but write it.
        seenOverride = time == 99;
    }
    setter.join();
}

// The backend was chosen by the properties, so a later one is refused with a log line: "port" is
// missing from the text. The name given as "host" comes back as "HOST".
TEST_F(ExitCallTest, IdentifyingPropertiesAreFixedOnceABackendIsAttached) {
    const auto exitCall = call("HTTP");
    exitCall->addIdentifyingProperty("host", "a");
    exitCall->setBackend(tier_.backend("HTTP", "h", Backend::REGISTERED, 42));
    exitCall->addIdentifyingProperty("port", "80");
    EXPECT_EQ("{HOST=a}", [&] {
        std::ostringstream os;
        os << exitCall->identifyingProperties();
        return os.str();
    }());
    EXPECT_TRUE(tier_.log().contains("Invalid to add identifying property to an exit call after it has a backend"));
    // With a backend attached, its name replaces the "display" text the call was made with.
    EXPECT_EQ("h", exitCall->backendName());
}

TEST_F(ExitCallTest, TheAssociationAttachesTheBackendOrSwitchesCorrelationOff) {
    BackendRegistry& registry = tier_.backends();
    // Builds a call with the naming rules on, where the fixture's call() has them off, and runs
    // the association on it.
    const auto named = [&](const std::string& type, const std::string& host) {
        auto exitCall = std::make_unique<ExitCall>(SYNC, *context_, type, type, "", "", -1, true);
        exitCall->addIdentifyingProperty("HOST", host);
        exitCall->addIdentifyingProperty("PORT", "80");
        exitCall->associateWithBackend(registry);
        return exitCall;
    };
    const auto identified = named("HTTP", "svc");
    ASSERT_TRUE(identified->hasBackend());
    EXPECT_FALSE(identified->backend()->isOverflow());
    EXPECT_FALSE(identified->isTxnDetectionDisabled());

    // A host and a port do not identify a WEB_SERVICE backend. The call then goes on without one,
    // but with correlation off, so its header tells the called tier not to detect a transaction.
    const auto unidentified = named("WEB_SERVICE", "ws");
    EXPECT_EQ(nullptr, unidentified->backend());
    EXPECT_TRUE(unidentified->isTxnDetectionDisabled());
    unidentified->start();
    EXPECT_EQ("notxdetect=true", unidentified->outgoingHeader());

    // The first call's backend already fills a limit of one. The next new host gets the overflow
    // backend: hasBackend() is true, yet correlation is off, so a check for a backend alone does
    // not tell whether the call correlates.
    tier_.setNodeProperty("max-discovered-backends", "1");
    const auto refused = named("HTTP", "other");
    ASSERT_TRUE(refused->hasBackend());
    EXPECT_TRUE(refused->backend()->isOverflow());
    EXPECT_TRUE(refused->isTxnDetectionDisabled());

    // This backend is in the registry before the association, so the limit of one does not refuse
    // it. The first association finds it by its properties and moves it from RESOLVED_NOT_CALLED
    // to RESOLVED.
    const auto resolvedBefore = tier_.backend("HTTP", "early", Backend::RESOLVED_NOT_CALLED, 42, 30);
    const auto first = call("HTTP");
    first->addIdentifyingProperty("HOST", "early");
    first->associateWithBackend(registry);
    EXPECT_EQ(resolvedBefore, first->backend());
    EXPECT_EQ(Backend::RESOLVED, resolvedBefore->state());
    EXPECT_FALSE(first->isTxnDetectionDisabled());
}

// The header with the call's own number, the last item of "exitguid", taken out, so that two
// calls of one request compare.
std::string withoutSequence(std::string header, std::int32_t sequence) {
    // A header without the key, such as "notxdetect=true", has no number to take out and is
    // returned as it is.
    const std::size_t key = header.find("exitguid=");
    if (key == std::string::npos) {
        return header;
    }
    // The item ends at the next '*' or, when it is the last one, at the end of the text: find then
    // gives npos, which min cuts to the header's size.
    const std::size_t end = std::min(header.find('*', key), header.size());
    const std::string number = std::to_string(sequence);
    // Replaces the number only where it is the call's own. With sequence 12, an item ending in
    // "12" ends in "#" afterwards; any other ending stays and makes the comparison of the two
    // headers fail.
    if (header.compare(end - number.size(), number.size(), number) == 0) {
        header.replace(end - number.size(), number.size(), "#");
    }
    return header;
}

struct OneHoldCase {
    const char* name;
    std::string type;
    std::string host;
    // The naming rules apply (the backend is found by its rules' identity, else by the properties).
    bool identify;
    // Made before the calls: none, a backend seen before, or one the controller resolved before any call.
    enum { NEW, SEEN, RESOLVED_BEFORE } before;
};

class ExitCallOneHold : public ExitCallTest, public ::testing::WithParamInterface<OneHoldCase> {};

// The association and the start under one hold of the registry's guard where it is enough, and
// apart where the association needs the guard alone, end as the two steps one after the other.
TEST_P(ExitCallOneHold, AssociatesAndStartsAsTheTwoStepsDo) {
    const OneHoldCase& c = GetParam();
    BackendRegistry& registry = tier_.backends();
    // Makes a new call each time, so the two compared calls have different sequence numbers, which
    // withoutSequence has to hide.
    const auto named = [&] {
        auto exitCall = std::make_unique<ExitCall>(SYNC, *context_, c.type, c.type, "", "", -1, c.identify);
        exitCall->addIdentifyingProperty("HOST", c.host);
        return exitCall;
    };
    std::shared_ptr<Backend> resolved;
    if (c.before == OneHoldCase::SEEN) {
        // A call made only for its association, which puts the backend into the registry before
        // the compared calls.
        named()->associateWithBackend(registry);
    } else if (c.before == OneHoldCase::RESOLVED_BEFORE) {
        resolved = tier_.backend(c.type, c.host, Backend::RESOLVED_NOT_CALLED, 42, 30);
    }
    // The one-hold call goes first, so it is the one that meets a new backend or one not called
    // yet. The two-step call then finds what the first has left, and both must end with the same
    // backend and header.
    const auto oneHold = named();
    oneHold->associateWithBackendAndStart(registry);
    const auto twoSteps = named();
    twoSteps->associateWithBackend(registry);
    twoSteps->start();

    EXPECT_EQ(ExitCall::STARTED, oneHold->state());
    EXPECT_EQ(twoSteps->backend(), oneHold->backend());
    EXPECT_EQ(twoSteps->isTxnDetectionDisabled(), oneHold->isTxnDetectionDisabled());
    // Without this check two empty headers would compare as equal and hide a start that wrote
    // nothing.
    ASSERT_FALSE(oneHold->outgoingHeader().empty());
    EXPECT_EQ(withoutSequence(twoSteps->outgoingHeader(), twoSteps->sequence()),
              withoutSequence(oneHold->outgoingHeader(), oneHold->sequence()));
    if (resolved) {
        EXPECT_EQ(resolved, oneHold->backend());
        EXPECT_EQ(Backend::RESOLVED, resolved->state());
    }
}

// The four cases cover a backend made by the association, one found again, one that changes its
// state at the first call, and none at all. In the last case both ways must switch correlation
// off.
INSTANTIATE_TEST_SUITE_P(Backends, ExitCallOneHold,
                         ::testing::Values(OneHoldCase{"New", "HTTP", "svc", true, OneHoldCase::NEW},
                                           OneHoldCase{"SeenBefore", "HTTP", "svc", true, OneHoldCase::SEEN},
                                           OneHoldCase{"ResolvedBeforeAnyCall", "HTTP", "early", false,
                                                       OneHoldCase::RESOLVED_BEFORE},
                                           OneHoldCase{"NotIdentified", "WEB_SERVICE", "ws", true, OneHoldCase::NEW}),
                         [](const auto& info) { return std::string(info.param.name); });

// The text is read without the call's lock while another thread turns the call's flags on: each
// read is one of the texts written, whole, and a flag turned on twice writes nothing more.
TEST_F(ExitCallTest, TheHeaderIsReadWholeWhileAnotherThreadRewritesIt) {
    // The three texts come in a fixed order: as started, with resolution off, and with detection
    // off. The reader may catch any of them, and any mix of two would fail the test.
    const auto exitCall = call("HTTP");
    exitCall->addIdentifyingProperty("HOST", "svc");
    exitCall->associateWithBackend(tier_.backends());
    exitCall->start();
    const std::string started = exitCall->outgoingHeader();
    std::atomic<bool> done{false};
    // Filled by the reader thread alone and looked at after its join, so it needs no lock.
    std::vector<std::string> read;
    std::thread reader([&] {
        while (!done.load()) {
            read.push_back(exitCall->outgoingHeader());
        }
    });
    exitCall->disableResolution();
    const std::string unresolved = exitCall->outgoingHeader();
    exitCall->disableTxnDetection();
    exitCall->disableTxnDetection();
    // Comes after detection is off, where a change to resolution has no effect on the text: it
    // stays "notxdetect=true".
    exitCall->disableResolution();
    done.store(true);
    reader.join();
    EXPECT_EQ("notxdetect=true", exitCall->outgoingHeader());
    for (const std::string& text : read) {
        EXPECT_TRUE(text == started || text == unresolved || text == "notxdetect=true") << text;
    }
}

// ---- Details, errors, names ----

struct DetailsCase {
    const char* name;
    std::string type;
    // The value of the "capture-raw-sql" node property, which must be set before the details are.
    std::string captureRawSql;
    std::string text;
    std::string details;
};

class ExitCallDetails : public ExitCallTest, public ::testing::WithParamInterface<DetailsCase> {};

// The filter masks the first URL segment when the text begins with "/a", so a masked text shows
// that the URL filter ran and a lower-case one with "?" shows that the SQL was normalised. The log
// is checked as well, since it must carry the filtered text too.
TEST_P(ExitCallDetails, NormalisesSqlOfDatabaseCallsAndFiltersEverythingElse) {
    ASSERT_TRUE(
        tier_.state().sensitiveDataFilterManager->reset(R"({"urlFilters":[{"segment":"1","matchPattern":"^/a"}]})"));
    tier_.setNodeProperty("capture-raw-sql", GetParam().captureRawSql);
    const auto exitCall = call(GetParam().type);
    exitCall->setDetails(GetParam().text);
    EXPECT_EQ(GetParam().details, exitCall->details());
    EXPECT_EQ(GetParam().details, exitCall->getDetailString());
    EXPECT_TRUE(tier_.log().contains("to " + GetParam().details));
}

// "RawSql" is a database call whose text is not normalised and so takes the way of the filters.
// "LowerCaseDb" shows that the type is compared with its case: "db" is no database type, so its
// SQL keeps the 1 and its capitals.
INSTANTIATE_TEST_SUITE_P(Texts, ExitCallDetails,
                         ::testing::Values(DetailsCase{"DatabaseSql", "DB", "0", "SELECT * FROM T WHERE A = 1",
                                                       "select * from t where a = ?"},
                                           DetailsCase{"RawSql", "DB", "1", "/a/SELECT", "/****/SELECT"},
                                           DetailsCase{"HttpUrl", "HTTP", "0", "/a/secret", "/****/secret"},
                                           DetailsCase{"LowerCaseDb", "db", "0", "/a/SELECT * FROM T WHERE A = 1",
                                                       "/****/SELECT * FROM T WHERE A = 1"}),
                         [](const ::testing::TestParamInfo<DetailsCase>& info) { return info.param.name; });

TEST_F(ExitCallTest, TheFirstErrorMessageStaysFilteredAndHttpErrorsAreNamedByTheirCode) {
    ASSERT_TRUE(tier_.state().sensitiveDataFilterManager->reset(
        R"({"messageFilters":[{"messageType":"throwable","matchPattern":"card","redactionRegex":"[0-9]+"}]})"));
    const auto exitCall = call("HTTP");
    const StackTraceData noTrace;
    // With neither a name nor a code, the report is dropped as a whole, message included, and
    // leaves no log line.
    exitCall->reportError("", "", "s", "ignored", noTrace, 0, false);
    EXPECT_EQ("", exitCall->errorMessage());
    EXPECT_FALSE(tier_.log().contains("has error"));

    // The code becomes part of the name for 404, while 500 is put under "HTTP Error Other". The
    // digits of the message are masked before it is stored or logged.
    exitCall->reportError("", "HTTP Error", "s", "card 1234", noTrace, 500, false);
    // The call keeps the first message, but this error still gets its log line and is counted in
    // the transaction, which makes two.
    exitCall->reportError("", "HTTP Error", "s", "E2", noTrace, 404, false);
    EXPECT_EQ("card ****", exitCall->errorMessage());
    EXPECT_TRUE(tier_.log().contains("has error. Error name=\"HTTP Error Other\", message=\"card ****\", code=500"));
    EXPECT_TRUE(tier_.log().contains("has error. Error name=\"HTTP Error 404\", message=\"E2\", code=404"));
    EXPECT_EQ(2U, context_->processErrors().httpErrorCount);
}

// The type comes first, so "X" is not used. An empty type gives way to the subtype, and a
// hand-off, which has neither, is named "Unknown Error".
TEST_F(ExitCallTest, ErrorsAreRegisteredUnderTheTypeOrSubtype) {
    EXPECT_EQ("HTTP Error", call("HTTP", "X")->getErrorADDName());
    EXPECT_EQ("SUB Error",
              std::make_unique<ExitCall>(SYNC, *context_, "", "SUB", "", "", -1, false)->getErrorADDName());
    EXPECT_EQ("Unknown Error", ExitCall(ASYNC_IN_PROCESS, *context_, -1).getErrorADDName());
}

// None of these calls has details set. A synchronous call then has an empty text, while both
// asynchronous kinds have a fixed one.
TEST_F(ExitCallTest, TheDetailStringFallsBackToTheBackendThenToAsynchronousActivity) {
    EXPECT_EQ("", call("HTTP")->getDetailString());
    EXPECT_EQ("Asynchronous activity identified", call("HTTP", "", "", ASYNC)->getDetailString());
    EXPECT_EQ("Asynchronous activity identified", ExitCall(ASYNC_IN_PROCESS, *context_, -1).getDetailString());

    // A backend that is only discovered has no id yet, so it gives neither a detail text nor a
    // destination.
    const auto withoutId = call("HTTP", "", "", ASYNC);
    withoutId->setBackend(tier_.backend("HTTP", "discovered", Backend::DISCOVERED));
    EXPECT_EQ("Asynchronous activity identified", withoutId->getDetailString());
    EXPECT_EQ("", withoutId->generateDestination());

    // An id alone is enough for both, but as the backend is not resolved to a tier, the
    // destination is written as unresolved with the id 77.
    const auto withId = call("HTTP");
    withId->setBackend(tier_.backend("HTTP", "registered", Backend::REGISTERED, 77));
    EXPECT_EQ("registered", withId->getDetailString());
    EXPECT_EQ("{[UNRESOLVED][77]}", withId->generateDestination());

    // Resolved to component 5 in application 12: the destination names the application and not the
    // component.
    const auto crossApp = call("HTTP");
    crossApp->setBackend(tier_.backend("HTTP", "app", Backend::RESOLVED, 78, 5, 12));
    EXPECT_EQ("App:12", crossApp->generateDestination());
    const auto federated = call("HTTP");
    federated->setBackend(tier_.federatedBackend("fed", 79, "acct2", "66"));
    EXPECT_EQ("ExApp:77", federated->generateDestination());
    // An invalid backend counts as none, so the name falls back to the call's own "display".
    const auto invalid = call("HTTP");
    invalid->setBackend(tier_.backend("HTTP", "invalid", Backend::INVALID, 80));
    EXPECT_FALSE(invalid->hasBackend());
    EXPECT_EQ("", invalid->generateDestination());
    EXPECT_EQ("display", invalid->backendName());
}

TEST_F(ExitCallTest, AnalyticsUserDataUnderAFilteredKeyIsDropped) {
    ASSERT_TRUE(tier_.state().sensitiveDataFilterManager->reset(
        R"({"dataFilters":[{"appliesTo":"user-data","matchPattern":"secret"}]})"));
    const auto exitCall = call("HTTP");
    exitCall->addAnalyticsUserData("secret", utf8::string("x"));
    exitCall->addAnalyticsUserData("count", std::int32_t(3));
    // A second value under the same key replaces the first even when its type differs: the number
    // 3 becomes true.
    exitCall->addAnalyticsUserData("count", true);
    const ExitCall::AnalyticsUserData expected = {{"count", true}};
    EXPECT_EQ(expected, exitCall->analyticsUserData());
}

// ---- Metrics ----

TEST_F(ExitCallTest, AStoppedCallReportsIntoItsBackendAndTheMatchingTransactionContainers) {
    const auto backend = tier_.backend("HTTP", "h", Backend::REGISTERED, 42);
    const auto exitCall = call("HTTP", "", "READ");
    exitCall->setBackend(backend);
    // The call has a backend but was not started, so this report must leave no trace in the
    // backend.
    exitCall->reportMetrics();
    EXPECT_FALSE(backend->hasCategoryMetric(Category::READ));

    exitCall->start();
    context_->addBackendCall(*exitCall);
    exitCall->setTimeOverrideMillis(30);
    exitCall->stop();
    // The error is reported before the metrics, so that the one report below carries both the call
    // and its error.
    exitCall->reportError("", "E", "", "m", StackTraceData(), 0, false);
    exitCall->reportMetrics();

    test::MetricUploads uploads(*tier_.state().metricRegistry);
    uploads.acceptAll("");
    EXPECT_TRUE(backend->hasCategoryMetric(Category::READ));
    std::vector<std::pair<Category, std::int64_t>> reported;
    context_->businessTransaction()->exitCallMetrics(
        backend.get(), [&](const BusinessTransaction::BackendCallMetrics& m) {
            const auto rolled = uploads.rollup(*m.metrics);
            // Packs two sums into one number: one call with one error gives 1 * 10 + 1 = 11. A
            // leaf that is missing adds -1 and cannot give 11.
            reported.emplace_back(m.category,
                                  leafSum(rolled, "Calls per Minute") * 10 + leafSum(rolled, "Errors per Minute"));
        });
    // Sorted so that the test does not depend on the order in which the transaction gives its
    // containers.
    std::sort(reported.begin(), reported.end());
    // One call is counted in two containers, the one of its category and the one without category,
    // with its error in both.
    const std::vector<std::pair<Category, std::int64_t>> expected = {{Category::READ, 11}, {Category::NONE, 11}};
    EXPECT_EQ(expected, reported);
}

TEST_F(ExitCallTest, CallsOfOneRequestOnManyThreadsEachWriteTheirHopAndAreCountedOnce) {
    constexpr int kThreads = 6;
    constexpr int kCalls = 100;
    constexpr int kHosts = 3;
    for (int host = 0; host < kHosts; ++host) {
        // Resolved to component 30 before the threads start, so each header can be expected to
        // name its destination with "cidto=30".
        tier_.backend("HTTP", "host-" + std::to_string(host), Backend::RESOLVED_NOT_CALLED, 40 + host, 30);
    }
    // Each thread writes to the inner vector of its own index, and the outer ones have their full
    // size before the threads start, so no lock is needed.
    std::vector<std::vector<std::string>> headers(kThreads);
    std::vector<std::vector<std::string>> sequences(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Holds the threads until all are made, so that their calls overlap as much as
            // possible.
            while (!go.load()) {
            }
            for (int i = 0; i < kCalls; ++i) {
                auto exitCall = std::make_unique<ExitCall>(SYNC, *context_, "HTTP", "HTTP", "read", "", -1, false);
                // Each thread begins at another point of the hosts: thread 0 goes 0, 1, 2 and
                // thread 1 goes 1, 2, 0. So all share the three backends without moving in step.
                exitCall->addIdentifyingProperty("HOST", "host-" + std::to_string((i + t) % kHosts));
                exitCall->associateWithBackend(tier_.backends());
                exitCall->start();
                context_->addBackendCall(*exitCall);
                exitCall->setDetails("/a/" + std::to_string(i));
                exitCall->reportError("", "E", "", "m", StackTraceData(), 0, false);
                exitCall->stop();
                exitCall->reportMetrics();
                headers[t].push_back(exitCall->outgoingHeader());
                sequences[t].push_back(exitCall->exitCallSequence());
            }
        });
    }
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }

    for (const auto& perThread : headers) {
        for (const std::string& header : perThread) {
            ASSERT_NE(std::string::npos, header.find("*cidfrom=20*etypeorder=HTTP*cidto=30")) << header;
        }
    }
    // Each call's hop has a number of its own, whichever threads made calls at the same time.
    std::set<std::string> numbers;
    for (const auto& perThread : sequences) {
        numbers.insert(perThread.begin(), perThread.end());
    }
    std::set<std::string> expectedNumbers;
    // Six threads with 100 calls each must use exactly the numbers 1 to 600. A number given twice
    // would leave a gap and make the sets differ.
    for (int number = 1; number <= kThreads * kCalls; ++number) {
        expectedNumbers.insert(std::to_string(number));
    }
    EXPECT_EQ(expectedNumbers, numbers);
    std::int64_t backendCalls = 0;
    std::int64_t transactionCalls = 0;
    for (int host = 0; host < kHosts; ++host) {
        // Looks the backend up by new properties equal to those the calls had, which also shows
        // that the threads did not make a second one. The qualified propertiesOf is the helper of
        // the test support, not the one above.
        ExitCallProperties properties{"HTTP", "HTTP", test::propertiesOf({{"HOST", "host-" + std::to_string(host)}}),
                                      "", false};
        const auto backend = tier_.backends().getBackend(properties);
        ASSERT_NE(nullptr, backend);
        EXPECT_EQ(Backend::RESOLVED, backend->state());
        backendCalls += backend->metrics(Category::READ)->callsPerMin();
        context_->businessTransaction()->exitCallMetrics(
            backend.get(),
            [&](const BusinessTransaction::BackendCallMetrics& m) { transactionCalls += m.metrics->callsPerMin(); });
    }
    EXPECT_EQ(kThreads * kCalls, backendCalls);
    // Each call is counted in two containers of the transaction, so 600 calls give 1200, against
    // 600 in the backends.
    EXPECT_EQ(2 * kThreads * kCalls, transactionCalls) << "the category's container and the one without category";
}

// ---- Snapshot contributions ----

TEST_F(ExitCallTest, AStoppedHandOffEntersTheSnapshotWithThisTiersId) {
    ExitCall handOff(ASYNC_IN_PROCESS, *context_, -1);
    com::orrisant::ee::dto::pb::RequestSegmentData segment;
    // Not started yet, so the call must add nothing to the segment.
    handOff.addToSnapshot(segment, false);
    EXPECT_EQ(0, segment.snapshotexitcalls_size());

    tier_.state().time().clock().setWallMillis(7000);
    handOff.start();
    advanceMillis(3);
    handOff.stop();
    handOff.addToSnapshot(segment, false);
    // The flag picks only the name of the hand-off's side: false writes "AsyncStart" and true
    // writes "AsyncEnd". The same stopped call may therefore be added twice.
    handOff.addToSnapshot(segment, true);
    ASSERT_EQ(2, segment.snapshotexitcalls_size());
    const auto& record = segment.snapshotexitcalls(0);
    // A hand-off within the process has no backend, so its destination is the tier it runs in, 20.
    EXPECT_EQ("20", record.tocomponentid());
    EXPECT_FALSE(record.has_type());
    EXPECT_EQ(3, record.timetakeninmillis());
    EXPECT_EQ(1, record.count());
    EXPECT_EQ("Asynchronous activity identified", record.detailstring());
    EXPECT_EQ("1", record.snapshotsequencecounter());
    // Without an error the field is left unset and not written as 0, just as the type is left out
    // above.
    EXPECT_FALSE(record.has_errorcount());
    const Properties start = {{"Start Time", "7000"}, {"Asynchronous", "Yes"}, {"ExitName", "AsyncStart"}};
    EXPECT_EQ(start, propertiesOf(record));
    EXPECT_EQ("AsyncEnd", propertiesOf(segment.snapshotexitcalls(1)).at(2).second);
}

TEST_F(ExitCallTest, ACallToAnIdentifiedBackendEntersTheSnapshotWithItsDestinationAndError) {
    const auto exitCall = call("HTTP", "", "", ASYNC);
    exitCall->setBackend(tier_.backend("HTTP", "h", Backend::RESOLVED, 42, 30));
    exitCall->addSnapshotProperties("k", "v");
    exitCall->start();
    exitCall->setTimeOverrideMillis(15);
    exitCall->stop();
    exitCall->reportError("", "E", "", "boom", StackTraceData(), 0, false);
    ASSERT_TRUE(exitCall->shouldAddToSnapshot());

    com::orrisant::ee::dto::pb::CallElement element;
    exitCall->addToCallElement(element);
    ASSERT_EQ(1, element.exitcalls_size());
    // The call's time is added to the element as well as to the record in it.
    EXPECT_EQ(15, element.timespentinmillisec());
    // A copy, so that the merges below leave the element as it is.
    auto record = element.exitcalls(0);
    EXPECT_EQ("HTTP", record.type());
    EXPECT_EQ("HTTP", record.exitpointname());
    EXPECT_EQ("30", record.tocomponentid());
    EXPECT_EQ(15, record.timetakeninmillis());
    EXPECT_EQ("h", record.detailstring());
    EXPECT_EQ(1, record.errorcount());
    EXPECT_EQ("boom", record.errordetails());
    // The fixed properties come first, start time, asynchronous mark and exit name, and the
    // application's own follow at index 3.
    EXPECT_EQ("AsyncStart", propertiesOf(record).at(2).second);
    EXPECT_EQ((std::pair<std::string, std::string>("k", "v")), propertiesOf(record).at(3));

    // Merging adds up: the same call merged into its own record gives 15 + 15 = 30, with two calls
    // and two errors.
    exitCall->mergeSnapshotExitCall(record);
    EXPECT_EQ(30, record.timetakeninmillis());
    EXPECT_EQ(2, record.count());
    EXPECT_EQ(2, record.errorcount());

    // The record holds its time in 32 bits. Adding the largest 64-bit value to 30 would overflow
    // even in 64 bits, so the merge must stop at the 32-bit maximum and not wrap to a negative
    // time.
    exitCall->setTimeOverrideMillis(std::numeric_limits<std::int64_t>::max());
    exitCall->mergeSnapshotExitCall(record);
    EXPECT_EQ(std::numeric_limits<std::int32_t>::max(), record.timetakeninmillis());
}

// Each call lacks one thing: the first was not started, the second has a backend without an id,
// and the third has no backend.
TEST_F(ExitCallTest, OnlyStoppedCallsWithAnIdentifiedBackendEnterTheSnapshot) {
    const auto unstarted = call("HTTP");
    unstarted->setBackend(tier_.backend("HTTP", "a", Backend::REGISTERED, 42));
    EXPECT_FALSE(unstarted->shouldAddToSnapshot());
    const auto withoutId = call("HTTP");
    withoutId->setBackend(tier_.backend("HTTP", "b", Backend::DISCOVERED));
    withoutId->start();
    withoutId->stop();
    EXPECT_FALSE(withoutId->shouldAddToSnapshot());
    const auto withoutBackend = call("HTTP");
    withoutBackend->start();
    withoutBackend->stop();
    EXPECT_FALSE(withoutBackend->shouldAddToSnapshot());
}

// ---- Top summary statistics ----

struct SummaryCase {
    const char* name;
    bool start;
    bool stop;
    Backend::BackendState state;
    std::int64_t timeMillis;
    bool counted;
};

class ExitCallSummary : public ExitCallTest, public ::testing::WithParamInterface<SummaryCase> {};

TEST_P(ExitCallSummary, OnlyFinishedCallsWithADestinationAreCounted) {
    const auto exitCall = call("HTTP");
    exitCall->setBackend(tier_.backend("HTTP", "svc", GetParam().state, 42, 305));
    if (GetParam().start) {
        exitCall->start();
    }
    // Set whether or not the call is started or stopped, so that an uncounted case is due to its
    // missing step and not to a short time.
    exitCall->setTimeOverrideMillis(GetParam().timeMillis);
    if (GetParam().stop) {
        exitCall->stop();
    }
    TopSummaryStatsCollector& collector = *tier_.state().topSummaryStatsCollector;
    exitCall->reportTopSummaryStats(collector, std::string("snap"));
    com::orrisant::ee::dto::pb::TopSummaryStatsItemList list;
    // Reading also empties the collector, so the list holds what this one report has added.
    collector.getAndResetTopSummaryStats(list);
    if (!GetParam().counted) {
        EXPECT_EQ(0, list.topsummarystatsitemlist_size());
        return;
    }
    ASSERT_EQ(1, list.topsummarystatsitemlist_size());
    const auto& item = list.topsummarystatsitemlist(0);
    EXPECT_EQ("HTTP", item.type());
    EXPECT_EQ("svc", item.detailstring());
    EXPECT_EQ(GetParam().timeMillis, item.totaltime());
    EXPECT_EQ(1, item.count());
    // The component the backend was resolved to, not the backend's own id 42.
    EXPECT_EQ(305, item.toidentifier().componentid());
    ASSERT_EQ(1, item.snapshotids_size());
    EXPECT_EQ("snap", item.snapshotids(0));
}

// The limit is 50 and counts itself: 50 is counted and 49 is not. The other uncounted cases have
// 75, well above it, so that their state alone keeps them out.
INSTANTIATE_TEST_SUITE_P(Calls, ExitCallSummary,
                         ::testing::Values(SummaryCase{"Finished", true, true, Backend::RESOLVED, 75, true},
                                           SummaryCase{"AtTheThreshold", true, true, Backend::RESOLVED, 50, true},
                                           SummaryCase{"BelowTheThreshold", true, true, Backend::RESOLVED, 49, false},
                                           SummaryCase{"NeverStarted", false, true, Backend::RESOLVED, 75, false},
                                           SummaryCase{"NeverStopped", true, false, Backend::RESOLVED, 75, false},
                                           SummaryCase{"NoDestination", true, true, Backend::DISCOVERED, 75, false}),
                         [](const ::testing::TestParamInfo<SummaryCase>& info) { return info.param.name; });

// ---- The blocks exit calls are made in ----

constexpr std::size_t kExitCallBlockSize = 304;

// The new pool has no blocks, so kKept + 3 come from the allocator. Given back in the same order,
// the first kKept fill the pool and the last three are freed. The block size must be one the pool
// keeps, or the count would stay at zero.
TEST(ExitCallBlocksTest, FreedBlocksServeTheNextCallsUpToTheBound) {
    ExitCallBlocks blocks;
    std::vector<void*> made;
    for (std::size_t i = 0; i < ExitCallBlocks::kKept + 3; ++i) {
        made.push_back(blocks.take(kExitCallBlockSize));
    }
    for (void* block : made) {
        blocks.give(block, kExitCallBlockSize);
    }
    EXPECT_EQ(ExitCallBlocks::kKept, blocks.keptCount()) << "the blocks beyond the bound go back to the allocator";

    // The blocks were given back in the order they were made, so the first kKept are the ones that
    // stayed.
    const std::set<void*> kept(made.begin(), made.begin() + ExitCallBlocks::kKept);
    for (std::size_t i = 0; i < ExitCallBlocks::kKept; ++i) {
        void* block = blocks.take(kExitCallBlockSize);
        EXPECT_EQ(1u, kept.count(block));
#if VLN_ADDRESS_SANITIZER
        // The sanitizer gives the first poisoned address in the range, so null means that all of
        // the block may be used.
        EXPECT_EQ(nullptr, __asan_region_is_poisoned(block, kExitCallBlockSize)) << "a block served is usable";
#endif
        // Each round takes one block and gives it back, so the pool is full again at the end.
        blocks.give(block, kExitCallBlockSize);
#if VLN_ADDRESS_SANITIZER
        EXPECT_TRUE(__asan_address_is_poisoned(block)) << "a kept block's use is reported as after its free";
#endif
    }
    EXPECT_EQ(ExitCallBlocks::kKept, blocks.keptCount());
}

// A request for twice the size must pass the kept block by, since handing it out would let the
// caller write beyond its end. Giving the larger one back must not add it to the pool either.
TEST(ExitCallBlocksTest, ABlockOfAnotherSizeIsNeitherServedNorKept) {
    ExitCallBlocks blocks;
    void* kept = blocks.take(kExitCallBlockSize);
    blocks.give(kept, kExitCallBlockSize);

    void* larger = blocks.take(2 * kExitCallBlockSize);
    EXPECT_NE(kept, larger);
    EXPECT_EQ(1u, blocks.keptCount());
    blocks.give(larger, 2 * kExitCallBlockSize);
    EXPECT_EQ(1u, blocks.keptCount()) << "the larger block was freed";
    // Giving back null is allowed and must not count as a kept block.
    blocks.give(nullptr, kExitCallBlockSize);
    EXPECT_EQ(1u, blocks.keptCount());
}

// Blocks made on one thread and freed on another stay with the second; each thread's end frees
// its own (the leak checker sees any that stays).
TEST(ExitCallBlocksTest, AThreadKeepsTheBlocksItFreesAndItsEndFreesThem) {
    std::vector<void*> made;
    std::thread maker([&made] {
        // Exactly as many as a pool keeps, so that the freeing thread can hold them all.
        for (std::size_t i = 0; i < ExitCallBlocks::kKept; ++i) {
            made.push_back(ExitCallBlocks::ofThisThread().take(kExitCallBlockSize));
        }
    });
    // The join comes before the second thread starts, so that it sees the full list and the first
    // thread's pool is already gone.
    maker.join();

    std::size_t keptByFreer = 0;
    void* reused = nullptr;
    std::thread freer([&] {
        ExitCallBlocks& blocks = ExitCallBlocks::ofThisThread();
        for (void* block : made) {
            blocks.give(block, kExitCallBlockSize);
        }
        // Copied out while the thread runs, because its pool ends with it and cannot be asked
        // after the join.
        keptByFreer = blocks.keptCount();
        reused = blocks.take(kExitCallBlockSize);
        // Returned to the pool so that the thread's end frees it with the others.
        blocks.give(reused, kExitCallBlockSize);
    });
    freer.join();
    EXPECT_EQ(ExitCallBlocks::kKept, keptByFreer);
    // Compares addresses only; the blocks themselves are already freed and must not be read here.
    EXPECT_EQ(made.back(), reused) << "the last block freed is the first served";
}

}  // namespace
}  // namespace agent
}  // namespace vln
