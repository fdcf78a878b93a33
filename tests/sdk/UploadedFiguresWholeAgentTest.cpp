// Every figure the controller receives for a fixed minute of an application's requests, through
// the C interface against the controller stand-in on manual time, compared with the listings
// expected in golden/: each metric upload value by its metric path, and the events, snapshots
// and top summary items the same requests bring. Whatever change on the path of a request moves
// a figure, a single count, an extreme or a percentile estimate, fails the test.
//
// When a change of the figures is meant, run the test with VLN_REWRITE_GOLDEN=1 in the
// environment: it writes what it received over the expected files and passes, and
// `git diff tests/sdk/golden` shows what changed, for the change's review.

#include <gtest/gtest.h>

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AppAgentEventData.pb.h"
#include "AppAgentMetricData.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "AppAgentSnapshotData.pb.h"
#include "AppAgentTopSummaryStats.pb.h"
#include "TransactionMonitor.pb.h"
#include "tests/sdk/WholeAgentFixture.h"
#include "tests/support/Gunzip.h"
#include "tests/support/MetricPathRegistrar.h"
#include "tests/support/MetricUploads.h"
#include "tests/support/RunConcurrently.h"
#include "tests/support/TextOf.h"
#include "velanor.h"

namespace vln {
namespace {

using namespace test;
using namespace std::chrono_literals;
using com::orrisant::ee::dto::pb::AgentEventData;
using com::orrisant::ee::dto::pb::RequestSegmentData;
using com::orrisant::ee::dto::pb::TopSummaryStatsItem;
using velanor::pb::Agent::Objects::ApplicationDiagnosticDataType;
using velanor::pb::Agent::Objects::RegisteredApplicationDiagnosticDataGroup;

const char* const kRewriteVariable = "VLN_REWRITE_GOLDEN";

// ---------------------------------------------------------------------------------------------
// The controller

// Ids for keys, each new key taking the next: keys that come together are numbered in sorted
// order, since the order of the lists a request carries means nothing.
class StableIds {
public:
    explicit StableIds(std::int64_t first) : next_(first) {}

    void add(const std::set<std::string>& keys) {
        for (const std::string& key : keys) {
            if (ids_.emplace(key, next_).second) {
                ++next_;
            }
        }
    }
    std::int64_t of(const std::string& key) const { return ids_.at(key); }

private:
    std::int64_t next_;
    std::map<std::string, std::int64_t> ids_;
};

// Registers every transaction, backend and error it is sent, under ids that depend only on what
// was sent and when. Transactions are numbered apart from the ones the calling tiers' headers
// name.
class StableObjectsRegistrar {
public:
    StandInResponse registerObjects(const RecordedRequest& request) {
        velanor::pb::Agent::Objects::RegistrationRequest body;
        velanor::pb::Agent::Objects::RegistrationResponse answer;
        answer.set_issuccess(request.parseBody(body));
        answer.set_btregistrationattempted(true);
        const std::lock_guard<std::mutex> lock(mutex_);
        std::set<std::string> transactions;
        for (const auto& transaction : body.transactionstoregister()) {
            transactions.insert(transaction.internalname());
        }
        std::set<std::string> backends;
        for (const auto& backend : body.backendstoregister()) {
            backends.insert(backend.resolutioninfo().SerializeAsString());
        }
        std::set<std::string> diagnostics;
        for (const auto& diagnostic : body.addstoregister()) {
            diagnostics.insert(diagnosticKey(diagnostic));
        }
        transactions_.add(transactions);
        backends_.add(backends);
        diagnostics_.add(diagnostics);

        for (const auto& transaction : body.transactionstoregister()) {
            auto* registered = answer.add_registeredtransactions();
            *registered = transaction;
            registered->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(
                transactions_.of(transaction.internalname()));
        }
        for (const auto& backend : body.backendstoregister()) {
            auto* registered = answer.add_registeredbackends();
            *registered = backend;
            registered->mutable_parent()->set_id(backends_.of(backend.resolutioninfo().SerializeAsString()));
        }
        std::map<ApplicationDiagnosticDataType, RegisteredApplicationDiagnosticDataGroup*> groups;
        for (const auto& diagnostic : body.addstoregister()) {
            ApplicationDiagnosticDataType type;
            if (!velanor::pb::Agent::Objects::ApplicationDiagnosticDataType_Parse(diagnostic.diagnostictype(), &type)) {
                continue;
            }
            RegisteredApplicationDiagnosticDataGroup*& group = groups[type];
            if (group == nullptr) {
                group = answer.add_applicationdiagnosticdatagroups();
                group->set_type(type);
            }
            auto* registered = group->add_applicationdiagnosticdatas();
            registered->set_id(diagnostics_.of(diagnosticKey(diagnostic)));
            registered->set_name(diagnostic.parent().parent().name());
        }
        return StandInResponse::protobuf(answer);
    }

private:
    static std::string diagnosticKey(const com::orrisant::ee::dto::pb::ApplicationDiagnosticData& diagnostic) {
        return diagnostic.diagnostictype() + "|" + diagnostic.parent().parent().name();
    }

    std::mutex mutex_;
    StableIds transactions_{20};
    StableIds backends_{41};
    StableIds diagnostics_{500};
};

// ---------------------------------------------------------------------------------------------
// The application's minute

struct PlannedCall {
    const char* backend;
    std::int64_t millis;
    const char* details = nullptr;
    const char* error = nullptr;  // an error of the call alone
    bool passesHeaderOn = false;  // the application asks for the header of the called tier
};

struct PlannedRequest {
    const char* name;
    const char* header;  // the calling tier's, or null where the transaction starts
    std::int64_t ownMillis;
    std::vector<PlannedCall> calls;
    const char* error = nullptr;    // marks the transaction as an error
    const char* warning = nullptr;  // an error that does not mark it
    // The application asks for a snapshot, sets a URL and user data, and opens a frame around the
    // calls.
    bool snapshot = false;
    // The application gives the times rather than letting the agent measure them.
    bool timesGiven = false;
    // The transaction ends while its last call still runs, and completes with that call.
    bool endsBeforeItsLastCall = false;
};

// Calling tiers of this application: the requests continue transaction 7, and transaction 10
// with the calling tier's hop to this one.
const char* const kSameApplicationCaller = kCallerHeader;
const char* const kCallerWithHop = "appId=11*btid=10*guid=up-1*cidfrom=21*etypeorder=HTTP*cidto=22";
// A tier of this application that continues the transaction the registration names 20, the
// first minute's only one, and passes no hop.
const char* const kCheckoutContinued = "appId=11*btid=20*guid=g1";
// A calling tier of another application of the same account.
const char* const kOtherApplicationCaller = "appId=99*btid=500*guid=x-1*cidfrom=5*etypeorder=HTTP*cidto=A11";

// The requests of one minute, in the order one thread makes them. Their times differ so that
// sums, extremes and the percentile estimate each see distinct values; "Search" comes more
// often than a container keeps reports for one thread, and once slow and once very slow against
// the thresholds its earlier minutes teach.
std::vector<PlannedRequest> minuteOfRequests() {
    std::vector<PlannedRequest> requests;
    PlannedRequest checkout{"Checkout", nullptr, 8, {{"orders-db", 12, "SELECT * FROM ORDERS WHERE ID = ?"}}};
    checkout.calls.push_back({"pay-api", 40, nullptr, nullptr, true});
    checkout.snapshot = true;
    requests.push_back(checkout);
    requests.push_back({"Checkout", kSameApplicationCaller, 10, {{"orders-db", 5, "SELECT * FROM CART"}}});
    PlannedRequest declined{"Checkout", nullptr, 4, {{"pay-api", 30, nullptr, "gateway timed out", true}}};
    declined.error = "payment declined";
    requests.push_back(declined);
    PlannedRequest payment{"Payment", kCallerWithHop, 6, {{"pay-api", 75, nullptr, nullptr, true}}};
    payment.warning = "retried once";
    payment.endsBeforeItsLastCall = true;
    requests.push_back(payment);
    requests.push_back({"Browse", kOtherApplicationCaller, 25, {{"orders-db", 10, "SELECT NAME FROM ITEMS"}}});
    PlannedRequest browse{"Browse", nullptr, 90, {{"session-cache", 3}}};
    browse.timesGiven = true;
    requests.push_back(browse);
    for (std::int64_t n = 0; n < 40; ++n) {
        PlannedRequest search{"Search", nullptr, 2 + (n * 7) % 23, {}};
        if (n % 10 == 3) {
            search.calls.push_back({"session-cache", 1 + n % 4});
        }
        if (n == 17) {
            search.error = "search index unavailable";
        }
        search.timesGiven = n % 8 == 5;
        requests.push_back(search);
    }
    requests.push_back({"Search", nullptr, 420, {{"orders-db", 30, "SELECT * FROM ITEMS WHERE NAME LIKE ?"}}});
    requests.push_back({"Search", nullptr, 1200, {}});
    return requests;
}

// ---------------------------------------------------------------------------------------------
// What the controller received, as text

std::string protoText(const google::protobuf::Message& message) {
    std::string text;
    google::protobuf::TextFormat::PrintToString(message, &text);
    return text;
}

// What differs from run to run: the GUIDs the agent makes (those the test gives stay), the
// process id, and the times the agent corrects by the controller's clock, since that correction
// follows the last answer the agent read, at whatever point the manual clock had then reached.
// The agent's own times stay: they come from the manual clock alone.
std::string normalised(const std::string& text) {
    static const std::regex kGuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    static const std::regex kProcessId("(name: \"ProcessID\"\\s*value: )\"[0-9]+\"");
    static const std::regex kControllerTime("(serverStartTime|skewAdjustedTimestamp|\\btimestamp): -?[0-9]+");
    std::string result = std::regex_replace(text, kGuid, "<guid>");
    result = std::regex_replace(result, kProcessId, "$1<process id>");
    return std::regex_replace(result, kControllerTime, "$1: <controller time>");
}

// The elements of lists whose order means nothing, each as its text, sorted; equal ones once,
// with their number.
template <typename Element>
std::string sortedTexts(const std::vector<Element>& elements,
                        const std::function<std::string(const Element&)>& render) {
    std::map<std::string, int> texts;
    for (const Element& element : elements) {
        ++texts[normalised(render(element))];
    }
    std::string joined;
    for (const auto& [text, times] : texts) {
        joined += (times == 1 ? std::string("-") : "- " + std::to_string(times) + " times") + "\n" + text;
    }
    return joined;
}

// One value line per uploaded metric, by path, after the upload's other fields; with orderFree,
// only the figures that do not depend on the order of the requests (sum, count, minimum,
// maximum), and no percentile estimate.
std::string metricListing(const velanor::pb::Agent::MetricDataRequest& upload, const MetricPathRegistrar& paths,
                          bool orderFree) {
    std::set<std::string> lines;
    for (const auto& metric : upload.data()) {
        std::string path = paths.pathOf(metric.metricid());
        if (path.empty()) {
            path = "<unregistered id " + std::to_string(metric.metricid()) + ">";
        }
        if (orderFree && path.find("Percentile") != std::string::npos) {
            continue;
        }
        std::string line = path + " = sum " + std::to_string(metric.sum()) + " count " +
                           std::to_string(metric.count()) + " min " + std::to_string(metric.min()) + " max " +
                           std::to_string(metric.max());
        if (!orderFree) {
            line += " current " + std::to_string(metric.current());
        }
        lines.insert(line);
    }
    velanor::pb::Agent::MetricDataRequest rest = upload;
    rest.clear_data();
    std::string listing = normalised(protoText(rest));
    for (const std::string& line : lines) {
        listing += line + "\n";
    }
    return listing;
}

// A snapshot with its call graph unpacked.
std::string snapshotText(const RequestSegmentData& snapshot) {
    RequestSegmentData rest = snapshot;
    std::string graphText;
    if (snapshot.snapshotdata().iscompressed()) {
        com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper graph;
        if (graph.ParseFromString(gunzip(snapshot.snapshotdata().compresseddata()))) {
            rest.mutable_snapshotdata()->clear_compresseddata();
            graphText = "call graph {\n" + protoText(graph) + "}\n";
        }
    }
    return protoText(rest) + graphText;
}

// The listing as the file beside this source expects it; with VLN_REWRITE_GOLDEN set, the
// listing is written over that file instead.
void expectGolden(const std::string& listing, const std::string& name) {
    const std::filesystem::path path = std::filesystem::path(__FILE__).parent_path() / "golden" / name;
    const std::string written = "# What UploadedFiguresWholeAgentTest expects the controller to receive; " +
                                std::string(kRewriteVariable) + "=1 rewrites it.\n" + listing;
    if (std::getenv(kRewriteVariable) != nullptr) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << written;
        ASSERT_TRUE(out.good()) << "could not write " << path;
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; " << kRewriteVariable << "=1 writes it";
    EXPECT_EQ(readFile(path.string()), written)
        << "the uploads differ from " << path << "; if that is meant, " << kRewriteVariable << "=1 rewrites it";
}

// ---------------------------------------------------------------------------------------------
// The test

class UploadedFiguresWholeAgentTest : public WholeAgentTest {
protected:
    void SetUp() override {
        WholeAgentTest::SetUp();
        standIn_.respondWith(kMetricRegistrationPath,
                             [this](const RecordedRequest& request) { return metrics_.registerMetrics(request); });
        standIn_.respondWith(kObjectsRegistrationPath,
                             [this](const RecordedRequest& request) { return objects_.registerObjects(request); });
        standIn_.respond(kTopSummaryPath, topSummaryAnswer());
        ASSERT_NO_FATAL_FAILURE(start());
        declareBackend("DB", "orders-db", {{"HOST", "db1"}, {"DATABASE", "orders"}, {"VENDOR", "acme-sql"}});
        declareBackend("HTTP", "pay-api", {{"HOST", "pay.example"}, {"PORT", "443"}});
        declareBackend("CACHE", "session-cache", {{"SERVER POOL", "cache-1:11211"}});
        vln_custom_metric_add(nullptr, kPlacedPath, VLN_TIME_ROLLUP_TYPE_AVERAGE, VLN_CLUSTER_ROLLUP_TYPE_COLLECTIVE,
                              VLN_HOLE_HANDLING_TYPE_REGULAR_COUNTER);
        vln_custom_metric_add(nullptr, kRevenuePath, VLN_TIME_ROLLUP_TYPE_SUM, VLN_CLUSTER_ROLLUP_TYPE_COLLECTIVE,
                              VLN_HOLE_HANDLING_TYPE_RATE_COUNTER);
    }

    static void declareBackend(const char* type, const char* name,
                               const std::vector<std::pair<const char*, const char*>>& properties) {
        vln_backend_declare(type, name);
        for (const auto& [key, value] : properties) {
            ASSERT_EQ(vln_backend_set_identifying_property(name, key, value), 0) << name << " " << key;
        }
        ASSERT_EQ(vln_backend_add(name), 0) << name;
    }

    // One request. Its times pass on the manual clock when there is one to move, which only one
    // thread may do; else, and where the plan says so, the application gives them.
    static void run(const PlannedRequest& request, ManualTime* time) {
        const bool clockRuns = time != nullptr && !request.timesGiven;
        vln_bt_handle bt = vln_bt_begin(request.name, request.header);
        ASSERT_NE(bt, nullptr) << request.name;
        vln_frame_handle frame = nullptr;
        if (request.snapshot) {
            ASSERT_EQ(vln_bt_enable_snapshot(bt), 1);
            vln_bt_set_url(bt, "https://shop.example/checkout");
            vln_bt_add_user_data(bt, "cart", "3 items");
            frame = vln_frame_begin(bt, VLN_FRAME_TYPE_CPP, "Cart", "checkout", "cart.cpp", 42);
            ASSERT_NE(frame, nullptr);
        }
        std::int64_t total = 0;
        const auto pass = [&](std::int64_t millis) {
            total += millis;
            if (clockRuns) {
                time->advance(std::chrono::milliseconds(millis));
            }
        };
        pass(request.ownMillis);
        vln_exitcall_handle stillRunning = nullptr;
        for (const PlannedCall& call : request.calls) {
            vln_exitcall_handle exit = vln_exitcall_begin(bt, call.backend);
            ASSERT_NE(exit, nullptr) << call.backend;
            if (call.details != nullptr) {
                EXPECT_EQ(vln_exitcall_set_details(exit, call.details), 0);
            }
            if (call.passesHeaderOn) {
                // Until its backend is registered the header only asks the called tier not to
                // detect a transaction; the figures show which it was.
                ASSERT_NE(vln_exitcall_get_correlation_header(exit), nullptr);
            }
            if (call.error != nullptr) {
                vln_exitcall_add_error(exit, VLN_LEVEL_ERROR, call.error, 0);
            }
            pass(call.millis);
            if (!clockRuns) {
                vln_exitcall_override_time_ms(exit, call.millis);
            }
            if (request.endsBeforeItsLastCall && &call == &request.calls.back()) {
                stillRunning = exit;
            } else {
                vln_exitcall_end(exit);
            }
        }
        if (frame != nullptr) {
            vln_frame_end(bt, frame);
        }
        if (request.warning != nullptr) {
            vln_bt_add_error(bt, VLN_LEVEL_WARNING, request.warning, 0);
        }
        if (request.error != nullptr) {
            vln_bt_add_error(bt, VLN_LEVEL_ERROR, request.error, 1);
        }
        if (!clockRuns) {
            vln_bt_override_time_ms(bt, total);
        }
        vln_bt_end(bt);
        if (stillRunning != nullptr) {
            vln_exitcall_end(stillRunning);
        }
    }

    // The requests of a minute, and the application's own figures and event.
    static void runMinute(ManualTime* time) {
        for (const PlannedRequest& request : minuteOfRequests()) {
            ASSERT_NO_FATAL_FAILURE(run(request, time));
        }
        for (const std::int64_t placed : {3, 5, 9}) {
            vln_custom_metric_report(nullptr, kPlacedPath, placed);
        }
        for (const std::int64_t revenue : {100, 250}) {
            vln_custom_metric_report(nullptr, kRevenuePath, revenue);
        }
        vln_event_handle event = vln_custom_event_start(nullptr, VLN_EVENT_SEVERITY_WARNING, "deploy", "v2 rolled out");
        ASSERT_NE(event, nullptr);
        EXPECT_NE(vln_custom_event_add_detail(event, "version", "2.0.1"), 0);
        EXPECT_NE(vln_custom_event_add_property(event, "region", "eu-1"), 0);
        EXPECT_EQ(vln_custom_event_end(event), 1);
    }

    // Runs the minutes before the one measured, each with the same requests on the test's
    // thread, so that every transaction, backend, error and metric path is registered and the
    // thresholds are learned by then. Notes where the second minute begins: the metric uploads
    // before carry the first minute's requests, made before anything they name was registered.
    void runEarlierMinutes() {
        for (int minute = 0; minute < kMeasuredMinute; ++minute) {
            ASSERT_TRUE(passTo(minuteStart(minute)));
            if (minute == 1) {
                secondMinute_ = standIn_.requestCount();
            }
            ASSERT_NO_FATAL_FAILURE(runMinute(&time_));
        }
        ASSERT_TRUE(passTo(minuteStart(kMeasuredMinute)));
    }

    // The requests of a minute start just after its metric upload and take less than the five
    // seconds to the next timed action, so that no upload runs while they do.
    static std::chrono::milliseconds minuteStart(int minute) { return kFirstRollup + 130ms + minute * 1min; }

    // Passes the measured minute's uploads: its snapshots, events and metric upload, and the top
    // summary of the first five minutes, which goes out at their end.
    void passTheUploads() { ASSERT_TRUE(passTo(5min + 1s)); }

    // The bodies of the uploads to the path among the requests from index first to last.
    template <typename Body>
    std::vector<Body> uploads(const std::string& path, std::size_t first, std::size_t last) const {
        const std::vector<RecordedRequest> all = standIn_.requests();
        std::vector<Body> bodies;
        for (std::size_t index = first; index < std::min(last, all.size()); ++index) {
            Body body;
            if (all[index].path() == path) {
                EXPECT_TRUE(all[index].parseBody(body)) << path;
                bodies.push_back(body);
            }
        }
        return bodies;
    }

    std::string metricUploadsListing(std::size_t first, std::size_t last, bool orderFree) const {
        std::string listing;
        for (const auto& upload : uploads<velanor::pb::Agent::MetricDataRequest>(kMetricDataPath, first, last)) {
            listing += "== metric upload\n" + metricListing(upload, metrics_, orderFree);
        }
        return listing;
    }

    // Every upload from the request index on: each metric upload with its values by path, then
    // the events, snapshots and top summary items, each kind in one list whichever upload took
    // them (an upload still pending at its kind's next turn leaves the new ones for the one after).
    std::string uploadsListing(std::size_t first, bool orderFree) const {
        const std::size_t last = standIn_.requestCount();
        std::string listing = metricUploadsListing(first, last, orderFree);
        std::vector<AgentEventData> events;
        for (const auto& upload : uploads<velanor::pb::Agent::EventDataRequest>(kEventDataPath, first, last)) {
            events.insert(events.end(), upload.events().agentedlist().begin(), upload.events().agentedlist().end());
        }
        listing += "== events\n" + sortedTexts<AgentEventData>(events, protoText);
        std::vector<RequestSegmentData> snapshots;
        for (const auto& upload : uploads<velanor::pb::Agent::SnapshotDataRequest>(kSnapshotDataPath, first, last)) {
            snapshots.insert(snapshots.end(), upload.rsds().begin(), upload.rsds().end());
        }
        listing += "== snapshots\n" + sortedTexts<RequestSegmentData>(snapshots, snapshotText);
        std::vector<TopSummaryStatsItem> items;
        for (const auto& upload : uploads<velanor::pb::Agent::TopSummaryStatsRequest>(kTopSummaryPath, first, last)) {
            items.insert(items.end(), upload.stats().topsummarystatsitemlist().begin(),
                         upload.stats().topsummarystatsitemlist().end());
        }
        listing += "== top summary\n" + sortedTexts<TopSummaryStatsItem>(items, protoText);
        return listing;
    }

    // The values of the last metric upload by path; a path uploaded twice fails the test, as
    // the controller would take one value of a metric and lose the other.
    std::map<std::string, UploadedMetric> lastMetricUpload() const {
        const auto all = uploads<velanor::pb::Agent::MetricDataRequest>(kMetricDataPath, 0, standIn_.requestCount());
        std::map<std::string, UploadedMetric> values;
        if (all.empty()) {
            ADD_FAILURE() << "no metric upload";
            return values;
        }
        for (const auto& metric : all.back().data()) {
            const std::string path = metrics_.pathOf(metric.metricid());
            const UploadedMetric value{metric.sum(), metric.count(), metric.min(), metric.max(), metric.current()};
            EXPECT_TRUE(values.emplace(path, value).second) << "uploaded twice: " << path;
        }
        return values;
    }

    static constexpr const char* kPlacedPath = "Custom Metrics|Orders|Placed";
    static constexpr const char* kRevenuePath = "Custom Metrics|Orders|Revenue";
    // The minutes before it register everything; the top summary of the first five minutes goes
    // out after it.
    static constexpr int kMeasuredMinute = 3;

    MetricPathRegistrar metrics_;
    StableObjectsRegistrar objects_;
    std::size_t secondMinute_ = 0;
};

TEST_F(UploadedFiguresWholeAgentTest, AMinuteOfRequestsUploadsTheExpectedFigures) {
    ASSERT_NO_FATAL_FAILURE(runEarlierMinutes());
    const std::size_t measured = standIn_.requestCount();
    ASSERT_NO_FATAL_FAILURE(runMinute(&time_));
    ASSERT_NO_FATAL_FAILURE(passTheUploads());
    expectGolden("=== the metric uploads up to the first minute's requests, made before anything was registered\n" +
                     metricUploadsListing(0, secondMinute_, false) +
                     "=== a later minute of the same requests, and the top summary of the first five minutes\n" +
                     uploadsListing(measured, false),
                 "minute-uploads.txt");
}

// The measured minute's requests come from several threads at once, each making the minute's
// requests in order with the times given, as the manual clock has one mover. Only the figures that
// do not depend on how the threads' requests interleave are compared.
TEST_F(UploadedFiguresWholeAgentTest, AMinuteOfRequestsFromSeveralThreadsUploadsTheExpectedTotals) {
    constexpr int kThreads = 4;
    ASSERT_NO_FATAL_FAILURE(runEarlierMinutes());
    const std::size_t measured = standIn_.requestCount();
    runConcurrently(kThreads, [](int) { runMinute(nullptr); });
    ASSERT_NO_FATAL_FAILURE(passTheUploads());
    expectGolden(uploadsListing(measured, true), "minute-uploads-threaded.txt");
}

// Requests that reach one transaction in ways whose metric paths are the same: its own starts,
// a tier of this application that passes no hop, another application (counted under its own
// route as well), and a tier of this application in another account. The controller knows a
// metric by its path alone, so every figure of theirs must arrive under that path, once.
TEST_F(UploadedFiguresWholeAgentTest, RequestsOfEveryOriginCountOnceUnderThePathsTheyShare) {
    const std::vector<const char*> headers = {nullptr, kCheckoutContinued, kOtherApplicationCaller,
                                              "appId=11*btid=20*acctguid=other-account*guid=g2"};
    // The first minute registers the transaction, its backend and their plain paths; the two
    // after it bring every origin, and the last one's upload is read.
    ASSERT_TRUE(passTo(minuteStart(0)));
    ASSERT_NO_FATAL_FAILURE(run({"Checkout", nullptr, 5, {{"orders-db", 5}}}, &time_));
    for (int minute = 1; minute <= 2; ++minute) {
        ASSERT_TRUE(passTo(minuteStart(minute)));
        std::int64_t millis = 5;
        for (const char* header : headers) {
            SCOPED_TRACE(header == nullptr ? "own start" : header);
            ASSERT_NO_FATAL_FAILURE(run({"Checkout", header, millis, {{"orders-db", millis}}}, &time_));
            millis += 5;
        }
    }
    ASSERT_TRUE(passTo(minuteStart(3)));

    const std::map<std::string, UploadedMetric> values = lastMetricUpload();
    const auto value = [&values](const std::string& path) {
        const auto found = values.find(path);
        return found == values.end() ? UploadedMetric{0, 0, 0, 0, 0} : found->second;
    };
    const std::string plain = "BTM|BTs|BT:20|Component:22|";
    EXPECT_EQ(value(plain + "Calls per Minute"), uploadedTotal(4));
    EXPECT_EQ(value(plain + "Average Response Time (ms)"), (UploadedMetric{100, 4, 10, 40, 40}));
    EXPECT_EQ(value(plain + "95th Percentile Response Time (ms)").count, 4);
    EXPECT_EQ(value(plain + "Exit Call:HTTP|From:App:99|From:5|Calls per Minute"), uploadedTotal(1));
    EXPECT_EQ(value(plain + "Exit Call:DB|To:{[UNRESOLVED][41]}|Calls per Minute"), uploadedTotal(4));
    EXPECT_EQ(value(plain + "Exit Call:DB|To:{[UNRESOLVED][41]}|Average Response Time (ms)"),
              (UploadedMetric{50, 4, 5, 20, 20}));
    EXPECT_FALSE(exchanges_->contains("Attempting to re-register metric"));
}

// A tier of this application continues the transaction by its id before this tier has
// registered it: the id is first known here as another tier's (remote) transaction. Once the
// registration gives this tier's transaction that id, both are one transaction: its requests
// from then on, started here or continued, count under its one path.
TEST_F(UploadedFiguresWholeAgentTest, ATransactionContinuedBeforeItsRegistrationCountsAsOne) {
    ASSERT_TRUE(passTo(minuteStart(0)));
    for (int minute = 0; minute <= 2; ++minute) {
        ASSERT_TRUE(passTo(minuteStart(minute)));
        ASSERT_NO_FATAL_FAILURE(run({"Checkout", kCheckoutContinued, 10, {}}, &time_));
        ASSERT_NO_FATAL_FAILURE(run({"Checkout", nullptr, 20, {}}, &time_));
    }
    ASSERT_TRUE(passTo(minuteStart(3)));

    const std::map<std::string, UploadedMetric> values = lastMetricUpload();
    const std::string plain = "BTM|BTs|BT:20|Component:22|";
    ASSERT_EQ(1u, values.count(plain + "Calls per Minute"));
    EXPECT_EQ(values.at(plain + "Calls per Minute"), uploadedTotal(2));
    EXPECT_EQ(values.at(plain + "Average Response Time (ms)"), (UploadedMetric{30, 2, 10, 20, 20}));
    EXPECT_FALSE(exchanges_->contains("Attempting to re-register metric"));
}

}  // namespace
}  // namespace vln
