// What a request keeps for its snapshot and analytics record from the HTTP request and from its
// errors leaves redacted by the sensitive-data filters.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "TransactionMonitor.pb.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/core/AppAgentState.h"
#include "agent/snapshots/DiagnosticData.h"
#include "agent/snapshots/SensitiveDataFilterManager.h"
#include "agent/snapshots/SnapshotManager.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"
#include "tests/support/DataGathererRecords.h"
#include "tests/support/RegistryHandover.h"
#include "tests/support/TestAppAgentState.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace agent {
namespace {

using HttpGatherer = com::orrisant::ee::dto::pb::HTTPRequestDataGathererConfig;
using Pairs = google::protobuf::RepeatedPtrField<velanor::pb::Common::NameValuePair>;

// Each group covers another part of a request. The header pattern is in lower case while the host
// sends Authorization, so the match has to ignore case. The paramPattern lists zip, the name in
// the query, and also Zip code, the display name under which the snapshot keeps the same value.
// The message filter hides groups of four digits, and only in texts that contain card.
const char* const kFilters = R"({
    "dataFilters":[{"appliesTo":"http-cookies","matchPattern":"^sid$"},
                   {"appliesTo":"http-headers","matchPattern":"^authorization$"},
                   {"appliesTo":"http-params","matchPattern":"^pin$"}],
    "urlFilters":[{"segment":"2","matchPattern":"^/users/","paramPattern":"^(zip|Zip code)$"}],
    "messageFilters":[{"messageType":"throwable","matchPattern":"card","redactionRegex":"[0-9]{4}"}]})";

// Both gatherers are attached to the same transaction and differ in the flag for snapshots.
constexpr std::int64_t kApmGatherer = 5;
constexpr std::int64_t kAnalyticsOnlyGatherer = 6;

// The two kinds can be told apart by what they ask for. With the flag set, the parameters are zip,
// q and pin; without it, all three are called other, so a note of PARAMETER:other proves that the
// wrong gatherer was used. Cookies and headers are the same in both.
HttpGatherer gatherer(std::int64_t id, bool enabledForApm) {
    HttpGatherer config = test::httpDataGatherer(id, true, enabledForApm, true);
    const std::pair<const char*, const char*> parameters[] = {{"zip", "Zip code"}, {"q", "Query"}, {"pin", "PIN"}};
    for (const auto& parameter : parameters) {
        auto* added = config.add_requestparameters();
        added->set_name(enabledForApm ? parameter.first : "other");
        added->set_displayname(parameter.second);
    }
    config.add_cookienames("sid");
    config.add_cookienames("theme");
    config.add_headers("Authorization");
    config.add_headers("Accept");
    return config;
}

// Makes comparisons independent of the order of the pairs. If a name occurs twice, the last value
// wins.
std::map<std::string, std::string> byName(const Pairs& pairs) {
    std::map<std::string, std::string> values;
    for (const auto& pair : pairs) {
        values[pair.name()] = pair.value();
    }
    return values;
}

// The host's view of one request; it notes what it was asked.
struct HostRequest {
    // Answers with a map of one entry, or an empty one when the host has no such value. The note
    // is made before the lookup, so a question about a missing value, such as the theme cookie, is
    // recorded as well.
    std::unordered_map<std::string, std::string> operator()(const char* kind, const char* name) {
        asked->insert(std::string(kind) + ":" + name);
        const auto found = values.find(std::string(kind) + ":" + name);
        if (found == values.end()) {
            return {};
        }
        return {{name, found->second}};
    }

    // Keys are built as kind, colon, name. The sensitive values are listed again in the search
    // through the upload, so change both places together.
    std::map<std::string, std::string> values = {
        {"REQUEST:url", "/users/12345/orders?zip=10115&page=2"},
        {"PARAMETER:zip", "10115"},
        {"PARAMETER:q", "shoes"},
        {"PARAMETER:pin", "4321"},
        {"COOKIE:sid", "s3cr3t"},
        {"HEADER:Authorization", "Bearer abc"},
        {"HEADER:Accept", "text/html"},
    };
    // Copies of this object share one set. The test can therefore read the notes from its own
    // object even if the code under test works on a copy.
    std::shared_ptr<std::set<std::string>> asked = std::make_shared<std::set<std::string>>();
};

class SnapshotRedactionTest : public ::testing::Test {
protected:
    // The members below have initialisers, so state and transaction exist when this body runs.
    SnapshotRedactionTest() {
        // A filter text that is not accepted shows up here and not as a puzzling plain value
        // later. It is EXPECT because a fatal assertion cannot be used in a constructor.
        EXPECT_TRUE(state->sensitiveDataFilterManager->reset(kFilters));
        google::protobuf::RepeatedPtrField<HttpGatherer> configs;
        *configs.Add() = gatherer(kAnalyticsOnlyGatherer, false);
        *configs.Add() = gatherer(kApmGatherer, true);
        state->businessTransactionRegistry->onHttpDataGathererConfig(configs);
        // As in the configurations, the gatherer without snapshots comes first, so a request that
        // simply took the first id would fail the test.
        google::protobuf::RepeatedField<std::int64_t> ids;
        ids.Add(kAnalyticsOnlyGatherer);
        ids.Add(kApmGatherer);
        transaction->updateDataGathererIds(ids);
    }

    // The request is started with its transaction attached but without a snapshot. Tests that want
    // one call setNeedSnapshot() themselves.
    std::shared_ptr<BusinessTransactionContext> started() {
        auto made = test::withRegistrySettings(std::make_shared<BusinessTransactionContext>(
            std::make_unique<CorrelationHeader>("", test::TestAppAgentState::kTierId, state->logger), state, "main"));
        made->setBt(transaction, {});
        made->start();
        return made;
    }

    // Must stay declared before the transaction, whose initialiser dereferences it; it is then
    // also destroyed after it.
    std::shared_ptr<test::TestAppAgentState> state = std::make_shared<test::TestAppAgentState>();
    std::shared_ptr<BusinessTransaction> transaction =
        std::make_shared<BusinessTransaction>(*state, test::registeredRecord("Checkout", "WEB", 7), false);
};

TEST_F(SnapshotRedactionTest, GatheredHttpValuesEnterTheSnapshotRedacted) {
    auto request = started();
    // Has to come before parseHttpRequestData(), which otherwise has no record to fill and gathers
    // nothing.
    request->setNeedSnapshot();
    HostRequest host;
    request->parseHttpRequestData(host);

    const com::orrisant::ee::dto::pb::RequestSegmentData* record = request->snapshotRecord();
    ASSERT_NE(record, nullptr);
    // Both parts of the URL filter act here: segment 2, counting users as 1, hides 12345, and
    // paramPattern hides the zip value. Nothing names page, so it stays.
    EXPECT_EQ(record->url(), "/users/****/orders?zip=****&page=2");
    // Parameters by display name: the URL filter's pattern and the parameter data filter redact.
    EXPECT_EQ(byName(record->httpparameters()), (std::map<std::string, std::string>{{"Zip code", "****"},
                                                                                    {"Query", "shoes"},
                                                                                    {"PIN", "****"},
                                                                                    {"Header-Authorization", "****"},
                                                                                    {"Header-Accept", "text/html"}}));
    // A cookie the host does not have is left out.
    EXPECT_EQ(byName(record->cookies()), (std::map<std::string, std::string>{{"sid", "****"}}));
    // Headers are kept twice, here under their own names and above among the parameters with the
    // prefix Header-, so the secret must be hidden in both places.
    EXPECT_EQ(byName(record->httpheaders()),
              (std::map<std::string, std::string>{{"Authorization", "****"}, {"Accept", "text/html"}}));
    // Only the gatherer for snapshots is asked for its values.
    EXPECT_EQ(host.asked->count("PARAMETER:other"), 0u);

    // The upload takes the record as it is.
    const std::string url = record->url();
    // Taken as a copy because the record belongs to the request, and stopping the request passes
    // the snapshot on.
    const std::map<std::string, std::string> parameters = byName(record->httpparameters());
    test::stopRequest(*request);
    google::protobuf::RepeatedPtrField<com::orrisant::ee::dto::pb::RequestSegmentData> uploaded;
    // No agent lock is held in this test, so stopRequest() has already queued the snapshot and one
    // pass finds it.
    state->snapshotManager->processSnapshots(uploaded);
    ASSERT_EQ(uploaded.size(), 1);
    EXPECT_EQ(uploaded[0].url(), url);
    EXPECT_EQ(byName(uploaded[0].httpparameters()), parameters);
    // Searches the whole serialised record, which also finds plain text in fields that are not
    // compared above.
    for (const char* secret : {"12345", "10115", "4321", "s3cr3t", "Bearer abc"}) {
        EXPECT_EQ(uploaded[0].SerializeAsString().find(secret), std::string::npos) << secret;
    }
}

// The request must give up before it reads anything from the host, not gather the values and then
// drop them.
TEST_F(SnapshotRedactionTest, NoRecordNoHttpData) {
    auto request = started();
    HostRequest host;
    request->parseHttpRequestData(host);
    EXPECT_TRUE(host.asked->empty());
    EXPECT_TRUE(state->capturedLog().contains("Trying to add http data when snapshot is not needed"));
}

// Analytics data arrives as a finished structure, not through the host, and needs no snapshot. The
// filter for http-params looks at the parameter's name, so pin is hidden and q stays. The URL does
// not begin with /users/, so the URL filter leaves it alone.
TEST_F(SnapshotRedactionTest, AnalyticsParametersNamedByTheDataFiltersAreRedacted) {
    auto request = started();
    AnalyticsCollectorInterface::HttpData data;
    data.url = utf8::string("/shop");
    data.parameters = {{"pin", "4321"}, {"q", "shoes"}};
    request->addAnalyticsHttpData(data);
    const AnalyticsCollectorInterface::HttpData kept = request->analyticsHttpData();
    EXPECT_EQ(kept.url.data(), "/shop");
    EXPECT_EQ(kept.parameters, (std::map<std::string, std::string>{{"pin", "****"}, {"q", "shoes"}}));
}

TEST_F(SnapshotRedactionTest, SummariesAndDetailTextsOfErrorsAreRedactedLikeTheirMessages) {
    auto request = started();
    // The first error has digits in its summary and message, the second in its message and detail
    // text, and the third has none. They differ enough to be counted as three separate
    // diagnostics.
    request->reportError("Payment", "E", "card 1234 declined", "card 5678 declined", "", "", StackTraceData{}, 0, true,
                         false);
    request->reportError("", "Logged", "", "card 1111 refused", "logger", "card 2222 refused", StackTraceData{}, 0,
                         true, false);
    request->reportError("", "Plain", "", "no card here", "", "", StackTraceData{}, 0, true, false);

    // Looks for any four digits in a row, so other card numbers above need no change here.
    const std::regex fourDigits("[0-9]{4}");
    const BusinessTransactionContext::ErrorStats stats = request->processErrors();
    // Stops the test if diagnostics are missing, since the loop below would otherwise check too
    // little and still pass.
    ASSERT_EQ(stats.diagnosticCounts.size(), 3u);
    for (const auto& counted : stats.diagnosticCounts) {
        EXPECT_FALSE(std::regex_search(counted.first->text(), fourDigits)) << counted.first->text();
        for (const ErrorDetail& detail : counted.second.errorDetails) {
            EXPECT_FALSE(std::regex_search(detail.message, fourDigits)) << detail.message;
            EXPECT_FALSE(std::regex_search(detail.detailText, fourDigits)) << detail.detailText;
        }
    }
    // Being a set, it merges the two errors without a summary into one empty entry, so three
    // errors leave two elements.
    std::set<std::string> summaries;
    for (const auto& error : request->analyticsErrors()) {
        summaries.insert(error.errorDetail);
    }
    // An error without summary keeps none.
    EXPECT_EQ(summaries, (std::set<std::string>{"card **** declined", ""}));
}

}  // namespace
}  // namespace agent
}  // namespace vln
