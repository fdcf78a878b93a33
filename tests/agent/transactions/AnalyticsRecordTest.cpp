/*
 * Checks the JSON text that is built for one transaction and the buffer that collects such texts
 * until they are reported. RecordParts holds the inputs of one record and offers the result as raw
 * text or as a parsed tree, so tests can compare exact bytes or single members. The buffer tests
 * build records of a chosen size by stretching the URL, then check the limits through the warnings
 * logged and the length of the report. A report empties the buffer, so the limits start afresh
 * after it.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "agent/transactions/AnalyticsCollector.h"
#include "agent/transactions/AnalyticsCollectorInterface.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace agent {
namespace {

using Interface = AnalyticsCollectorInterface;

// The parts of one record, filled with a plain transaction; a test changes what it needs.
struct RecordParts {
    // These values reappear in the exact text expected by the first test, so a change here has to
    // be made there too. The config strings are, in order, the id and name of the application, of
    // the tier and of the node.
    RecordParts() {
        context.eventTimestamp = "2021-07-04T12:00:05.000250Z";
        context.requestGuid = "r-1";
        context.btId = 7;
        context.btName = "Checkout";
        context.requestExperience = "NORMAL";
        context.timeTakenMillis = 42;
        context.entryPoint = true;
        config = {"11", "shop", "22", "web", "33", "web-1"};
    }

    Interface::TransactionInfo info() const { return {context, errors, exitCalls, httpData, userData, config}; }

    std::string text() const {
        std::string out;
        Interface::buildTransactionJson(out, info());
        return out;
    }

    Json::Value json() const {
        Json::Value root;
        std::string errors;
        // Kept in a local because the parser takes a begin and an end pointer, and both must point
        // into the same living string.
        const std::string record = text();
        const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        // A parse failure is reported with the parser's message, but root is still returned, so
        // the caller's own checks run on whatever was read.
        EXPECT_TRUE(reader->parse(record.data(), record.data() + record.size(), &root, &errors)) << errors;
        return root;
    }

    Interface::TransactionContext context;
    std::vector<Interface::ErrorDetail> errors;
    std::vector<Interface::ExitCallInfo> exitCalls;
    Interface::HttpData httpData;
    Interface::UserData userData;
    Interface::Config config;
};

// JsonCpp keeps the members of an object sorted by name, so the expected lists are written in
// alphabetical order and not in the order of insertion.
std::vector<std::string> memberNames(const Json::Value& object) {
    const Json::Value::Members names = object.getMemberNames();
    return std::vector<std::string>(names.begin(), names.end());
}

TEST(AnalyticsRecordTest, PlainTransactionRendersExactlyTheseBytes) {
    // Every object lists its members by name, three blanks a level, and the text ends with a
    // line break, whatever style the JSON library defaults to.
    const std::string expected = R"({
   "application" : "shop",
   "applicationId" : "11",
   "eventTimestamp" : "2021-07-04T12:00:05.000250Z",
   "requestGUID" : "r-1",
   "segments" : [
      {
         "clientRequestGUID" : null,
         "entryPoint" : true,
         "httpData" : {
            "principal" : null,
            "sessionId" : null,
            "url" : null
         },
         "node" : "web-1",
         "nodeId" : "33",
         "requestExperience" : "NORMAL",
         "segmentTimestamp" : "2021-07-04T12:00:05.000250Z",
         "tier" : "web",
         "tierId" : "22",
         "transactionTime" : 42
      }
   ],
   "transactionId" : 7,
   "transactionName" : "Checkout"
}
)";
    // Comparing bytes also fixes what a parsed tree would hide: indentation, the blanks around
    // colons, member order and the closing line break.
    EXPECT_EQ(expected, RecordParts().text());
}

TEST(AnalyticsRecordTest, ErrorsExitCallsHttpDataAndUserDataAppearOnlyWhenThere) {
    RecordParts parts;
    parts.errors = {{"boom", "THROWABLE", "0"}, {"gone", "HTTP_ERROR_CODE", "404"}};
    Interface::ExitCallInfo exitCall;
    exitCall.exitCallType = "HTTP";
    exitCall.avgResponseTimeMillis = 12;
    exitCall.numberOfCalls = 1;
    exitCall.numberOfErrors = 1;
    exitCall.customExitCallDefinitionId = "0";
    exitCall.userData = {{"tries", std::uint32_t{3}}};
    // The second exit call is left wholly at its defaults, to show what is written when nothing is
    // known about a call.
    parts.exitCalls = {exitCall, Interface::ExitCallInfo()};
    parts.httpData.url = utf8::string("/cart");
    // The empty value of q is expected back as null while page keeps its text, so the rule for
    // missing values reaches into the parameters too.
    parts.httpData.parameters = {{"q", ""}, {"page", "2"}};
    parts.httpData.cookies = {{"sid", "abc"}};
    // One entry for each kind of value: text, bool, unsigned, signed and floating point.
    // 4000000000 is above the signed 32-bit maximum of 2147483647, so it must not be narrowed to a
    // signed number on the way.
    parts.userData = {{"note", utf8::string("undefined")},
                      {"flag", false},
                      {"big", std::uint32_t{4000000000u}},
                      {"delta", std::int32_t{-5}},
                      {"ratio", 0.5}};

    const Json::Value root = parts.json();
    const Json::Value& segment = root["segments"][0];
    ASSERT_EQ(2u, segment["errorList"].size());
    EXPECT_EQ("boom", segment["errorList"][0]["errorDetail"].asString());
    EXPECT_EQ("HTTP_ERROR_CODE", segment["errorList"][1]["errorType"].asString());
    EXPECT_EQ("404", segment["errorList"][1]["errorCode"].asString());

    ASSERT_EQ(2u, segment["exitCalls"].size());
    const Json::Value& first = segment["exitCalls"][0];
    EXPECT_EQ(12u, first["avgResponseTimeMillis"].asUInt());
    EXPECT_FALSE(first["isSynchronous"].asBool());
    EXPECT_EQ(3u, first["userData"]["tries"].asUInt());
    // No backend: the target is there with both members null; no user data, no member.
    const Json::Value& second = segment["exitCalls"][1];
    EXPECT_TRUE(second["toEntity"]["entityId"].isNull());
    EXPECT_TRUE(second["toEntity"]["entityType"].isNull());
    EXPECT_FALSE(second.isMember("userData"));

    const Json::Value& httpData = segment["httpData"];
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ((std::vector<std::string>{"cookies", "parameters", "principal", "sessionId", "url"}),
              memberNames(httpData));
    EXPECT_TRUE(httpData["parameters"]["q"].isNull());
    EXPECT_EQ("2", httpData["parameters"]["page"].asString());

    const Json::Value& userData = segment["userData"];
    EXPECT_TRUE(userData["note"].isNull());
    EXPECT_TRUE(userData["flag"].isBool());
    EXPECT_FALSE(userData["flag"].asBool());
    EXPECT_EQ(4000000000u, userData["big"].asUInt());
    EXPECT_EQ(-5, userData["delta"].asInt());
    EXPECT_DOUBLE_EQ(0.5, userData["ratio"].asDouble());
}

// The three optional members must be absent and not null, which keeps the segment at ten members.
TEST(AnalyticsRecordTest, PlainTransactionHasSevenRootAndTenSegmentMembers) {
    const Json::Value root = RecordParts().json();
    EXPECT_EQ((std::vector<std::string>{"application", "applicationId", "eventTimestamp", "requestGUID", "segments",
                                        "transactionId", "transactionName"}),
              memberNames(root));
    ASSERT_EQ(1u, root["segments"].size());
    EXPECT_EQ(10u, root["segments"][0].size());
    EXPECT_FALSE(root["segments"][0].isMember("errorList"));
    EXPECT_FALSE(root["segments"][0].isMember("exitCalls"));
    EXPECT_FALSE(root["segments"][0].isMember("userData"));
}

TEST(AnalyticsRecordTest, TextsThatStandForNoValueRenderAsNull) {
    struct Case {
        std::string text;
        bool null;
    };
    // The match is exact and case-sensitive: null and undefined become JSON null, while NULL and
    // Undefined stay text.
    for (const Case& c : {Case{"", true}, Case{"null", true}, Case{"undefined", true}, Case{"NULL", false},
                          Case{"Undefined", false}, Case{"x", false}}) {
        RecordParts parts;
        parts.context.btName = c.text;
        parts.context.eventTimestamp = c.text;
        const Json::Value root = parts.json();
        EXPECT_EQ(c.null, root["transactionName"].isNull()) << c.text;
        // The time stamp is always a string.
        EXPECT_TRUE(root["eventTimestamp"].isString()) << c.text;
    }
}

TEST(AnalyticsRecordTest, ThirtyTwoBitValuesAreWrittenUnsigned) {
    RecordParts parts;
    // 0x100000007 is 2^32 + 7; the cast keeps the low 32 bits, which leaves 7.
    parts.context.btId = static_cast<std::uint32_t>(0x100000007LL);
    // In 32 bits -1 has every bit set, so written as unsigned it must read 4294967295.
    parts.context.timeTakenMillis = -1;
    const Json::Value root = parts.json();
    EXPECT_EQ(7u, root["transactionId"].asUInt());
    EXPECT_EQ(4294967295u, root["segments"][0]["transactionTime"].asUInt());
}

TEST(AnalyticsRecordTest, TextsBeyondAsciiAreEscapedAndReadBackWhole) {
    RecordParts parts;
    // C3 A9 is one character in UTF-8, and the blank after it ends the hex escape, which would
    // otherwise take in any hex digits that followed. The quotes and the line break need escapes
    // of their own in JSON.
    parts.context.btName = "Caf\xC3\xA9 \"Bar\"\n";
    const std::string text = parts.text();
    for (const char c : text) {
        // The cast matters where char is signed: a byte such as 0xC3 would then be negative and
        // pass the comparison.
        EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
    }
    EXPECT_EQ(parts.context.btName, parts.json()["transactionName"].asString());
}

TEST(AnalyticsRecordTest, TimestampsCarryMicrosecondsOnlyWhenThereAreAny) {
    // 2021-07-04T12:00:05Z.
    constexpr std::int64_t kSeconds = 1625400005;
    // The fraction has six digits, so 250 microseconds give .000250 and 123000 keeps its trailing
    // zeros. Only a fraction of 0 is left out.
    EXPECT_EQ("2021-07-04T12:00:05.000250Z", analyticsTimestamp(kSeconds * 1000000 + 250));
    EXPECT_EQ("2021-07-04T12:00:05Z", analyticsTimestamp(kSeconds * 1000000));
    EXPECT_EQ("2021-07-04T12:00:05.123000Z", analyticsTimestamp(kSeconds * 1000000 + 123000));
}

// ---- The buffer and its limits ------------------------------------------------------------

class AnalyticsBufferTest : public ::testing::Test {
protected:
    // A record of exactly that many bytes, by the length of its URL.
    std::string recordOfSize(std::size_t bytes, RecordParts& parts) const {
        // Measures with a one-byte URL, since an unset one renders as null and would give another
        // base. Each further u adds one byte: with a base of 600, a target of 1000 needs 401 of
        // them.
        parts.httpData.url = utf8::string("u");
        const std::size_t base = parts.text().size();
        // The target must not be below the base, because the subtraction that follows is unsigned
        // and would wrap to a huge length.
        EXPECT_GE(bytes, base);
        parts.httpData.url = utf8::string(std::string(bytes - base + 1, 'u'));
        const std::string text = parts.text();
        EXPECT_EQ(bytes, text.size());
        return text;
    }

    // Records a transaction whose record has that many bytes.
    void record(std::size_t bytes) {
        RecordParts parts;
        // Called for its effect on parts. The returned text is not needed, as the buffer is given
        // the parts and not the text.
        recordOfSize(bytes, parts);
        buffer.recordTransaction(parts.info(), logger);
    }

    // An empty result means there was nothing to report, because reportTransactions leaves its
    // argument as it was in that case.
    std::string report() {
        std::string out;
        buffer.reportTransactions(out);
        return out;
    }

    // Counts over the whole test so far, since the log is not cleared between reports. Level,
    // channel and full text must all match.
    std::size_t warnings(const std::string& text) const {
        std::size_t count = 0;
        for (const auto& line : logger.lines()) {
            count += line.level == LogLevel::WARN && line.channel == AGENT_CHANNEL && line.message == text ? 1 : 0;
        }
        return count;
    }

    test::CapturingLogger logger;
    Interface buffer{true, AnalyticsConfig()};
};

// The warnings helper compares for equality, so these texts must match the logged lines to the
// letter.
const std::string kSegmentsLine =
    "Analytics transaction segment is dropped. Maximum segments per request has exceeded the limit 16.";
const std::string kSegmentSizeLine =
    "Analytics transaction segment is dropped. Maximum segment size has exceeded the limit 102400 bytes.";
const std::string kMessageSizeLine =
    "Analytics transaction segment is dropped. Maximum message size has exceeded the limit 1048576 bytes.";

TEST_F(AnalyticsBufferTest, ReportJoinsTheRecordsInOrderAndEmptiesTheBuffer) {
    // The marker shows that an empty buffer does not even clear the string; an empty pair of
    // brackets would fail here too.
    std::string out = "untouched";
    buffer.reportTransactions(out);
    EXPECT_EQ("untouched", out);

    std::vector<std::string> texts;
    for (const char* name : {"r1", "r2", "r3"}) {
        RecordParts parts;
        parts.context.btName = name;
        texts.push_back(parts.text());
        buffer.recordTransaction(parts.info(), logger);
    }
    EXPECT_TRUE(buffer.hasRecords());
    EXPECT_EQ("[" + texts[0] + ", " + texts[1] + ", " + texts[2] + "]", report());
    EXPECT_FALSE(buffer.hasRecords());
    out = "untouched";
    buffer.reportTransactions(out);
    EXPECT_EQ("untouched", out);
}

TEST_F(AnalyticsBufferTest, SixteenRecordsAtMostUntilTheNextReport) {
    for (int i = 0; i < 17; ++i) {
        record(1000);
    }
    EXPECT_EQ(1u, warnings(kSegmentsLine));
    const std::string first = report();
    // Two brackets, 16 records of 1000 bytes and 15 separators of 2 bytes make 16032, so the 17th
    // record is not in the report.
    EXPECT_EQ(2 + 16 * 1000 + 15 * 2u, first.size());
    for (int i = 0; i < 16; ++i) {
        record(1000);
    }
    // Still 1: the report freed all 16 places, so the second batch causes no further warning.
    EXPECT_EQ(1u, warnings(kSegmentsLine));
    EXPECT_EQ(first.size(), report().size());
}

TEST_F(AnalyticsBufferTest, RecordOfTheSegmentLimitIsKeptAndOneByteMoreDropped) {
    record(102400);
    record(102401);
    EXPECT_EQ(1u, warnings(kSegmentSizeLine));
    EXPECT_EQ(2 + 102400u, report().size());
}

TEST_F(AnalyticsBufferTest, MessageLimitCountsBracketsAndSeparators) {
    // Ten full records and one more stay below the limit of 16, so only the message size can cause
    // a drop here.
    for (int i = 0; i < 10; ++i) {
        record(102400);
    }
    // 2 + 1024000 + 24555 + 20 would be one byte beyond the message limit.
    record(24555);
    EXPECT_EQ(1u, warnings(kMessageSizeLine));
    // One byte less fits: 2 + 1024000 + 24554 + 20 is exactly 1048576. This also shows that the
    // refused record was not added to the running size.
    record(24554);
    EXPECT_EQ(1u, warnings(kMessageSizeLine));
    EXPECT_EQ(1048576u, report().size());
}

TEST_F(AnalyticsBufferTest, NothingIsKeptWhileBothSwitchesAreOff) {
    Interface off(false, AnalyticsConfig());
    RecordParts parts;
    off.recordTransaction(parts.info(), logger);
    EXPECT_FALSE(off.hasRecords());
    // One switch is enough: the config is still the default one, yet the same record is now kept.
    off.setEnabled(true);
    off.recordTransaction(parts.info(), logger);
    EXPECT_TRUE(off.hasRecords());
}

}  // namespace
}  // namespace agent
}  // namespace vln
