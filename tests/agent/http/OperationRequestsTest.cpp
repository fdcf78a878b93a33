// The log upload and mark-node-historical requests sent through the real transport to the
// controller stand-in.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "DTOProtocolBuffers.pb.h"
#include "agent/core/OperationsManager.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/Client.h"
#include "agent/http/FileUploadBody.h"
#include "agent/http/FileUploadRequest.h"
#include "agent/http/MarkNodeHistoricalRequest.h"
#include "agent/http/RequestKinds.h"
#include "tests/agent/http/AppAgentStateSupport.h"
#include "tests/agent/http/HttpTestSupport.h"
#include "tests/support/DirectoryLogger.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/ZipContents.h"

namespace vln {
namespace test {
namespace {

namespace fs = boost::filesystem;
using agent::OperationsManager;
using agent::OperationStatus;
using agent::http::FileUploadRequest;
using agent::http::MarkNodeHistoricalRequest;
using agent::http::Request;

// Sends both request kinds over loopback and compares what the controller received with the agent
// state the request was built from. For an upload, captureLogs() has the operations manager make
// an archive, building the request picks that archive up, and send() parks it in its session slot
// and hands it to the client. Once the delegate has delivered the completion, the tests read the
// operation's status, the log and the slot. Two tests stop after building the request, since its
// archive handling needs no exchange.
constexpr char kFileUploadPath[] = "/controller/FileUploadServlet";
constexpr char kMarkPath[] = "/controller/rest/mark-nodes-historical";

using Upload = FileUploadRequest;
using MarkNodeHistorical = MarkNodeHistoricalRequest;

// The parts of a multipart body with one part; empty fileName when the body has another shape.
struct Form {
    std::string fileName;
    std::string data;
};

Form parseForm(const std::string& body) {
    const std::string boundary(agent::http::kMultipartBoundary);
    // The back reference \1 demands that the part's name and filename are equal. The boundary goes
    // into the pattern unescaped, which holds as long as it has no characters special to a regex.
    static const std::regex head(
        "\r\n--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"([^\"]+)\"; filename=\"\\1\"\r\nContent-Length: ([0-9]+)"
        "\r\nContent-Type: application/octet-stream\r\n\r\n");
    std::smatch match;
    // match_continuous ties the match to the first byte, so anything before the opening boundary
    // makes the form invalid.
    if (!std::regex_search(body, match, head, std::regex_constants::match_continuous)) {
        return {};
    }
    // The declared length, not a search for the next boundary, delimits the data, because an
    // archive may contain any bytes.
    const std::size_t length = std::stoul(match[2]);
    const std::size_t start = match.length(0);
    // The size is checked first because substr throws when its start lies past the end. The
    // remainder must then be exactly the closing boundary, so a wrong Content-Length or trailing
    // bytes are refused too.
    if (body.size() < start + length || body.substr(start + length) != "\r\n--" + boundary + "--\r\n") {
        return {};
    }
    return Form{match[1], body.substr(start, length)};
}

std::string postData(const Request& request) {
    // writePostData gets a pointer and no length, so the buffer must already have the full size
    // that postDataSize reports.
    std::string body(request.postDataSize(), '\0');
    request.writePostData(reinterpret_cast<unsigned char*>(body.data()));
    return body;
}

class OperationRequests : public ::testing::Test {
protected:
    OperationRequests()
        : client(delegate, controllerAt(controller), analyticsAt(controller), logger), state(parts.makeState(logger)) {}

    // Captures the log directory "app" for operation id and returns the archive's entries.
    void captureLogs(std::int64_t id) {
        const fs::path app = fs::path(logs.path()) / "app";
        fs::create_directories(app);
        // The stream is a temporary that closes at the end of this statement, so the line is on
        // disk before handleOperation archives the directory.
        std::ofstream((app / "agent.log").string()) << "a log line\n";
        logger.addLogDirectory(app.string());
        com::orrisant::ee::dto::pb::AppAgentOperation order;
        order.mutable_parent()->set_id(id);
        order.set_operationname(agent::kOperationAppAgentLogs);
        ASSERT_TRUE(state->operationsManager->handleOperation(order));
    }

    // Builds, parks and sends the kind as the agent's senders do, under the completions' lock.
    template <class Kind>
    std::shared_ptr<Kind> send(agent::http::RequestSlot& slot) {
        // Held until the handle is stored. Otherwise a fast answer could complete and empty the
        // slot first, and the assignment of pendingRequest would then fill it again.
        std::lock_guard<std::mutex> lock(delegate.lock());
        auto request = std::make_shared<Kind>(state);
        slot.request = request;
        slot.pendingRequest = client.sendRequest(request);
        return request;
    }

    OperationStatus statusOf(std::int64_t id) { return state->operationsManager->operations().at(id).status; }

    TempDirectory logs;
    DirectoryLogger logger;
    // The client is built from the logger, delegate and controller, so these are declared before
    // it; members are initialised in declaration order and destroyed in reverse, which ends the
    // client first.
    CompletingDelegate delegate;
    ControllerStandIn controller;
    agent::http::Client client;
    AppAgentStateParts parts;
    std::shared_ptr<agent::AppAgentState> state;
};

TEST_F(OperationRequests, UploadCarriesTheArchiveAsTheOnePartOfAForm) {
    captureLogs(42);
    controller.respond(kFileUploadPath, StandInResponse::ok("ok"));
    // The returned pointer keeps the request alive for this check even if the completion has
    // already emptied the slot.
    EXPECT_TRUE(send<Upload>(state->appAgentSession().fileUploadSlot)->hasArchive());
    ASSERT_TRUE(delegate.waitForDeliveries(1));

    const RecordedRequest request = controller.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/controller/FileUploadServlet?action=app_agent_operation&operation-id=42");
    EXPECT_EQ(request.header("Content-Type"),
              "multipart/form-data; boundary=" + std::string(agent::http::kMultipartBoundary));
    const Form form = parseForm(request.body);
    // The capture time is not known to the test, so only the characters of the time are checked;
    // its exact form is covered by LogArchiveFileName below.
    EXPECT_TRUE(std::regex_match(form.fileName, std::regex("checkout_shop_[0-9T:.-]+_logs\\.zip"))) << form.fileName;
    EXPECT_EQ(zipContents(form.data),
              (std::map<std::string, std::string>{{"app/", ""}, {"app/agent.log", "a log line\n"}}));

    EXPECT_EQ(statusOf(42), OperationStatus::SUCCESSFUL);
    EXPECT_TRUE(logger.contains("File upload response. Http status=200"));
    EXPECT_EQ(state->appAgentSession().fileUploadSlot.request, nullptr);
    EXPECT_FALSE(state->appAgentSession().fileUploadSlot.inFlight());
}

// Without the archive there is nothing to send: the operation fails as the request is built.
TEST_F(OperationRequests, AnArchiveThatCannotBeReadFailsTheOperationAtOnceAndIsNotSendable) {
    captureLogs(9);
    // Removed after the capture, so the operation is already waiting for its upload when the
    // archive turns out to be unreadable.
    fs::remove_all(fs::path(logs.path()) / "app");

    const Upload request(state);

    EXPECT_FALSE(request.hasArchive());
    EXPECT_TRUE(logger.contains("Failed to read log file archive "));
    EXPECT_EQ(statusOf(9), OperationStatus::FAILED);
    // A failed operation no longer waits, so a later upload request will not pick it up again.
    EXPECT_EQ(state->operationsManager->pendingLogOperationId(), OperationsManager::kNoOperation);
}

TEST_F(OperationRequests, AnEmptyArchiveGivesAnEmptyPart) {
    const std::string empty = logs.file("empty.zip");
    // Opening the stream creates the file. The member call is needed: without it the statement
    // would be parsed as the declaration of a variable named empty.
    std::ofstream(empty).flush();
    Upload request(state);  // no capture waits: nothing to read yet
    EXPECT_TRUE(request.addFile(-3, empty));

    EXPECT_EQ(request.path(), "/controller/FileUploadServlet?action=app_agent_operation&operation-id=-3");
    const std::string body = postData(request);
    const Form form = parseForm(body);
    // An empty file name is how parseForm reports a body of another shape, so this must hold
    // before the empty data below means an empty part.
    ASSERT_FALSE(form.fileName.empty()) << body;
    EXPECT_EQ(form.data, "");
    EXPECT_NE(body.find("\r\nContent-Length: 0\r\nContent-Type: application/octet-stream\r\n\r\n\r\n--"),
              std::string::npos);
}

TEST(LogArchiveFileName, TierApplicationAndUtcTimeWithMicrosecondsOnlyWhenSet) {
    using boost::gregorian::date;
    using boost::posix_time::ptime;
    using boost::posix_time::time_duration;
    // The fourth argument of time_duration counts ticks, here microseconds: 120 becomes .000120,
    // padded to six digits, while 0 drops the fraction together with its dot.
    const struct {
        ptime time;
        std::string expected;
    } cases[] = {
        {ptime(date(2021, 7, 4), time_duration(9, 5, 3, 120)), "checkout_shop_2021-07-04T09:05:03.000120_logs.zip"},
        {ptime(date(2021, 7, 4), time_duration(9, 5, 3, 0)), "checkout_shop_2021-07-04T09:05:03_logs.zip"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agent::http::logArchiveFileName("checkout", "shop", c.time), c.expected);
    }
}

TEST_F(OperationRequests, MarkNodeHistoricalPostsAnEmptyObjectForTheNodeAndOnlyLogs) {
    state->agentIdentity->nodeId = 1234;
    const struct {
        StandInResponse response;
        std::string expectedLine;
    } cases[] = {
        {StandInResponse::ok("ok"), "Mark node historical response. Http status=200"},
        {StandInResponse::withStatus(503), "Mark node historical request error. Http status=503"},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        controller.respondOnce(kMarkPath, c.response);
        auto request = send<MarkNodeHistorical>(state->appAgentSession().markNodeHistoricalSlot);
        // waitForDeliveries takes the running total for the delegate, not the number per round: 1
        // in the first round and 2 in the second.
        ASSERT_TRUE(delegate.waitForDeliveries(++sent));

        const RecordedRequest recorded = controller.requests().back();
        EXPECT_EQ(recorded.method, "POST");
        EXPECT_EQ(recorded.target, "/controller/rest/mark-nodes-historical?application-component-node-ids=1234");
        EXPECT_EQ(recorded.header("Content-Type"), "application/x-protobuf");
        EXPECT_EQ(recorded.body, "{}");
        EXPECT_TRUE(logger.contains(c.expectedLine)) << ::testing::PrintToString(logger.messages());
        // Unlike the upload, this request stays in its slot after either outcome; the next send
        // simply replaces it.
        EXPECT_EQ(state->appAgentSession().markNodeHistoricalSlot.request, request);
    }
}

}  // namespace
}  // namespace test
}  // namespace vln
