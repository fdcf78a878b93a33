/*
 * Checks how an EventRegistry gathers agent events and hands them to an upload, and how EventData
 * encodes one event. Added events fill a bounded window; reportEvents moves that window to the end
 * of a bounded queue of pending events and writes the whole queue into a protobuf body. The queue
 * is emptied by onEventsReported, so without that call the next report sends the same events
 * again. The fixture drives this through a state object whose clock, time skew and captured log
 * the tests set and read. The closing tests need no registry: they build EventData directly and
 * compare its serialized bytes.
 */
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentEventData.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/core/EventData.h"
#include "agent/core/EventRegistry.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/TestAgentState.h"

namespace vln {
namespace agent {
namespace {

using com::orrisant::ee::dto::pb::ProtocolBufferAgentEventData;
using test::CapturingLogger;
using test::TestAgentState;
using velanor::pb::Agent::AGENT_DIAGNOSTICS;
using velanor::pb::Agent::INFO;
using velanor::pb::Agent::WARN;

// The last three digits are not zero, so a timestamp cut to whole seconds would fail the
// comparisons.
constexpr std::int64_t kNow = 1700000000123;

std::vector<std::string> summaries(const ProtocolBufferAgentEventData& body) {
    std::vector<std::string> result;
    for (const auto& event : body.agentedlist()) {
        result.push_back(event.summary());
    }
    return result;
}

// The range is half open, as in addNumbered: numbered(0, 3) gives "0", "1", "2", which is what
// addNumbered(registry, 0, 3) leaves in a report.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> result;
    for (int i = from; i < to; ++i) {
        result.push_back(std::to_string(i));
    }
    return result;
}

class EventRegistryTest : public ::testing::Test {
protected:
    // Adds events whose summaries are their numbers, from..to-1.
    void addNumbered(EventRegistry& target, int from, int to) {
        for (int i = from; i < to; ++i) {
            // A fatal assertion returns from this helper only. The calling test goes on after a
            // refused event, so it still needs its own checks of the content.
            ASSERT_TRUE(target.addEvent<false>(INFO, "AGENT_EVENT", std::to_string(i)));
        }
    }

    // The agent is enabled first because a disabled one leaves the report body untouched, and the
    // clock is fixed so that timestamps can be compared exactly.
    EventRegistryTest() {
        state.enabled = true;
        setNow(kNow);
    }

    void setNow(std::int64_t millis) { state.manualClock().setWallMillis(millis); }

    // Each call starts with a fresh body, so a test sees just what this report wrote. Calling it
    // and ignoring the result still matters, as it moves the window into the queue. It doesn't
    // call onEventsReported, so it stands for an upload that has not succeeded.
    ProtocolBufferAgentEventData report() {
        ProtocolBufferAgentEventData body;
        registry.reportEvents(body);
        return body;
    }

    // Must stay ahead of the two references below: members are initialized in declaration order,
    // and both are bound to objects reached through the state.
    TestAgentState state;
    CapturingLogger& logger = state.capturedLog();
    EventRegistry& registry = *state.eventRegistry;
};

TEST_F(EventRegistryTest, NewEventCarriesClockSeverityTypeAndSummary) {
    // Drops lines logged during setup, so that the count of one below covers addEvent alone.
    logger.clear();
    auto event = registry.addEvent<false>(WARN, "CUSTOM", "disk almost full");
    ASSERT_TRUE(event);

    const auto& message = event->message();
    EXPECT_EQ(kNow, message.timestamp());
    EXPECT_EQ("WARN", message.notificationseverity());
    EXPECT_EQ("CUSTOM", message.type());
    EXPECT_EQ("disk almost full", message.summary());
    // The has_ accessors tell an unset field from one set to an empty value; an event without
    // details must not carry the field at all.
    EXPECT_FALSE(message.has_eventdetails());
    EXPECT_FALSE(message.has_eventproperties());
    EXPECT_FALSE(message.has_subtype());
    EXPECT_EQ(1u, registry.numEventsInCurrentWindow());

    ASSERT_EQ(1u, logger.lines().size());
    const auto line = logger.lines()[0];
    EXPECT_EQ(LogLevel::DEBUG, line.level);
    EXPECT_EQ("agent", line.channel);
    EXPECT_EQ("unnamed", line.component);
    // The logged text is the finished message, so all the fields have to be set before the line is
    // written.
    EXPECT_EQ("Added event: " + message.ShortDebugString(), line.message);
}

TEST_F(EventRegistryTest, SeverityAndTypeTextsAreTheEnumValueNames) {
    const struct {
        velanor::pb::Agent::EventNotificationSeverity severity;
        const char* text;
    } severities[] = {{INFO, "INFO"}, {WARN, "WARN"}, {velanor::pb::Agent::ERROR, "ERROR"}};
    for (const auto& c : severities) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text, EventData(c.severity, "AGENT_EVENT", "", 0).message().notificationseverity());
    }

    const struct {
        velanor::pb::Agent::EventType type;
        const char* text;
    } types[] = {
        {velanor::pb::Agent::APP_SERVER_RESTART, "APP_SERVER_RESTART"},
        {velanor::pb::Agent::AGENT_EVENT, "AGENT_EVENT"},
        {velanor::pb::Agent::DIAGNOSTIC_SESSION, "DIAGNOSTIC_SESSION"},
        {AGENT_DIAGNOSTICS, "AGENT_DIAGNOSTICS"},
        {velanor::pb::Agent::AGENT_METRIC_REG_LIMIT_REACHED, "AGENT_METRIC_REG_LIMIT_REACHED"},
        {velanor::pb::Agent::VELANOR_INTERNAL_DIAGNOSTICS, "VELANOR_INTERNAL_DIAGNOSTICS"},
    };
    // Six events fit easily into the fixture's window of 100, so no report is needed between the
    // cases.
    for (const auto& c : types) {
        SCOPED_TRACE(c.text);
        auto event = registry.addApplicationEvent<false>(INFO, c.type, "summary");
        ASSERT_TRUE(event);
        EXPECT_EQ(c.text, event->message().type());
    }
}

TEST_F(EventRegistryTest, SubTypeStrings) {
    EXPECT_EQ("OVERFLOW_BT", EventData::getEventSubTypeString(EventData::OVERFLOW_BT));
    EXPECT_EQ("SNAPSHOT_COUNTER", EventData::getEventSubTypeString(EventData::SNAPSHOT_COUNTER));
}

// The limit counts events of both kinds together: after 100 from addEvent, addApplicationEvent is
// refused as well, and each refusal logs its own warning.
TEST_F(EventRegistryTest, FullWindowRefusesUntilTheNextReport) {
    addNumbered(registry, 0, 100);
    logger.clear();

    EXPECT_FALSE(registry.addEvent<false>(INFO, "AGENT_EVENT", "one too many"));
    EXPECT_FALSE(registry.addApplicationEvent<false>(INFO, AGENT_DIAGNOSTICS, "one too many"));
    EXPECT_EQ(100u, registry.numEventsInCurrentWindow());
    ASSERT_EQ(2u, logger.lines().size());
    EXPECT_EQ(LogLevel::WARN, logger.lines()[0].level);
    EXPECT_EQ("Dropping event as the max number of events per time window has been reached (100)",
              logger.lines()[0].message);

    // Reporting empties the window even though no upload is confirmed, so another 100 events fit
    // while the first 100 still wait in the queue.
    EXPECT_EQ(numbered(0, 100), summaries(report()));
    EXPECT_EQ(0u, registry.numEventsInCurrentWindow());
    addNumbered(registry, 100, 200);
    EXPECT_FALSE(registry.addEvent<false>(INFO, "AGENT_EVENT", "one too many"));
}

// With a limit of 0 the empty window is already full, so the first event is refused and a report
// has nothing to move into the body.
TEST_F(EventRegistryTest, MaximumZeroRefusesEveryEvent) {
    EventRegistry none(state, 0);
    EXPECT_FALSE(none.addEvent<false>(INFO, "AGENT_EVENT", "x"));
    EXPECT_FALSE(none.addApplicationEvent<false>(WARN, AGENT_DIAGNOSTICS, "x"));
    EXPECT_EQ(0u, none.numEventsInCurrentWindow());
    ProtocolBufferAgentEventData body;
    none.reportEvents(body);
    EXPECT_EQ(0, body.agentedlist_size());
}

// The capacity is the smaller of five windows and 15000: 3000 gives exactly 15000, while 3001
// would give 15005 and is capped.
TEST_F(EventRegistryTest, QueueHoldsFiveWindowsUpToFifteenThousand) {
    const struct {
        std::uint64_t max;
        int capacity;
    } cases[] = {{1, 5}, {100, 500}, {3000, 15000}, {3001, 15000}, {15000, 15000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max);
        // Each added event logs a DEBUG line, and the cases together add 66612 events; the WARN
        // threshold keeps those lines out of the log.
        TestAgentState quiet(LogLevel::WARN);
        quiet.enabled = true;
        EventRegistry bounded(quiet, c.max);
        // One body serves all the rounds, which works because a report replaces the list instead
        // of appending to it.
        ProtocolBufferAgentEventData body;
        int added = 0;
        // One window more than the queue can hold.
        while (added < c.capacity + static_cast<int>(c.max)) {
            addNumbered(bounded, added, added + static_cast<int>(c.max));
            added += static_cast<int>(c.max);
            bounded.reportEvents(body);
        }
        // Has to be fatal, since the checks below index the list up to the capacity. With a
        // maximum of 1, six rounds add "0" to "5" and the queue of five keeps "1" to "5". With
        // 3001, six rounds add 18006 events and "3006" is the oldest left.
        ASSERT_EQ(c.capacity, body.agentedlist_size());
        EXPECT_EQ(std::to_string(added - c.capacity), body.agentedlist(0).summary());
        EXPECT_EQ(std::to_string(added - 1), body.agentedlist(c.capacity - 1).summary());
    }
}

// No upload is confirmed here, so the queue grows with each report: 400 events after the loop and
// 450 after the half window. The last 100 would make 550, which is 50 above the capacity of 500,
// so "0" to "49" go.
TEST_F(EventRegistryTest, FullQueueDropsTheOldestEvents) {
    for (int from = 0; from < 400; from += 100) {
        addNumbered(registry, from, from + 100);
        report();
    }
    // The half window makes the excess 50 rather than 100, showing that single events are dropped
    // and not whole windows.
    addNumbered(registry, 400, 450);
    report();
    addNumbered(registry, 450, 550);
    // Cleared after the adds, as each of them logs a line of its own.
    logger.clear();

    const auto body = report();

    EXPECT_EQ(numbered(50, 550), summaries(body));
    const auto lines = logger.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(LogLevel::DEBUG, lines[0].level);
    EXPECT_EQ("Reporting 100 application events for the current time window", lines[0].message);
    EXPECT_EQ(LogLevel::WARN, lines[1].level);
    EXPECT_EQ("Pending events queue is full, dropping 50 oldest events to accommodate new ones", lines[1].message);
}

TEST_F(EventRegistryTest, QueueIsResentUntilAnUploadSucceeds) {
    addNumbered(registry, 0, 3);
    EXPECT_EQ(numbered(0, 3), summaries(report()));

    // The first upload failed: its events go again, ahead of the newer ones.
    addNumbered(registry, 3, 5);
    EXPECT_EQ(numbered(0, 5), summaries(report()));

    // Confirms the upload, which removes "0" to "4" from the queue; the next report then holds
    // just the event added afterwards.
    registry.onEventsReported();
    addNumbered(registry, 5, 6);
    EXPECT_EQ(numbered(5, 6), summaries(report()));
}

TEST_F(EventRegistryTest, ReportReplacesWhatTheBodyHeld) {
    addNumbered(registry, 0, 2);
    ProtocolBufferAgentEventData body;
    body.add_agentedlist()->set_summary("stale");
    registry.reportEvents(body);
    EXPECT_EQ(numbered(0, 2), summaries(body));
}

TEST_F(EventRegistryTest, DisabledAgentReportsNothingAndKeepsTheWindow) {
    addNumbered(registry, 0, 2);
    ProtocolBufferAgentEventData body;
    body.add_agentedlist()->set_summary("untouched");
    state.enabled = false;
    // The skew changes while the events wait in the window. The last check still expects plain
    // kNow, the time they got when they were added.
    state.setTimeSkew(5000);
    logger.clear();

    // Called directly because the report() helper would use a fresh body and hide whether the held
    // entry survives.
    registry.reportEvents(body);

    EXPECT_EQ(std::vector<std::string>{"untouched"}, summaries(body));
    EXPECT_EQ(2u, registry.numEventsInCurrentWindow());
    EXPECT_TRUE(logger.lines().empty());

    state.enabled = true;
    const auto enabled = report();
    EXPECT_EQ(numbered(0, 2), summaries(enabled));
    EXPECT_EQ(kNow, enabled.agentedlist(0).timestamp()) << "the skew known when it was recorded";
}

// An event's time is taken on the controller's clock as it is recorded, with the skew known then,
// and kept: a skew learnt later, after the local clock stepped, must not move it, neither in the
// window nor in the queue an upload left.
TEST_F(EventRegistryTest, EachEventKeepsTheTimeItWasRecordedAtAcrossAClockStep) {
    constexpr std::int64_t kStep = 3600 * 1000;
    state.setTimeSkew(2000);
    addNumbered(registry, 0, 1);
    setNow(kNow + 10);
    addNumbered(registry, 1, 2);

    // The local clock jumps an hour ahead; the controller's next answer moves the skew back by as much.
    setNow(kNow + 10 + kStep);
    // Both changes cancel out: the stepped clock plus the new skew is kNow + 2010, the same
    // controller time as before the step. Applying this skew to the first event's old clock
    // reading instead would put it an hour too early.
    state.setTimeSkew(2000 - kStep);
    auto body = report();
    ASSERT_EQ(2, body.agentedlist_size());
    EXPECT_EQ(kNow + 2000, body.agentedlist(0).timestamp());
    EXPECT_EQ(kNow + 10 + 2000, body.agentedlist(1).timestamp());

    // The upload failed: the queued events go again unchanged, with one recorded after the step.
    setNow(kNow + 20 + kStep);
    addNumbered(registry, 2, 3);
    // Set after the third event is recorded and before the report, so that a skew applied at
    // report time would show in all three timestamps.
    state.setTimeSkew(-500);
    body = report();
    ASSERT_EQ(3, body.agentedlist_size());
    EXPECT_EQ(kNow + 2000, body.agentedlist(0).timestamp());
    EXPECT_EQ(kNow + 10 + 2000, body.agentedlist(1).timestamp());
    EXPECT_EQ(kNow + 20 + 2000, body.agentedlist(2).timestamp());
}

TEST_F(EventRegistryTest, AbsurdSkewSaturatesInsteadOfOverflowing) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const struct {
        std::int64_t timestamp;
        std::int64_t skew;
        std::int64_t expected;
    } cases[] = {{kNow, kMax, kMax}, {-kNow, kMin, kMin}, {kMax - 1, 1, kMax}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skew);
        // Empties the queue left by the previous case; otherwise the report would hold two events
        // and the size check would fail.
        registry.onEventsReported();
        // A controller time stamp can reach the extremes only from a local clock at 0.
        setNow(0);
        state.setTimeSkew(c.skew);
        setNow(c.timestamp);
        addNumbered(registry, 0, 1);
        const auto body = report();
        ASSERT_EQ(1, body.agentedlist_size());
        EXPECT_EQ(c.expected, body.agentedlist(0).timestamp());
    }
}

// A limit above 15000 is refused, with the same text logged at ERROR and carried by the exception.
// The largest 64-bit value must appear unsigned: read as a signed number it would be -1 and pass a
// check for being too large.
TEST(EventRegistryConstruction, MaximumAboveFifteenThousandIsRejected) {
    const struct {
        std::uint64_t max;
        std::string text;
    } cases[] = {
        {15001, "Given value for maxEventsPerTimewindow=15001 is greater than allowed(15000)"},
        {std::numeric_limits<std::uint64_t>::max(),
         "Given value for maxEventsPerTimewindow=18446744073709551615 is greater than allowed(15000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max);
        TestAgentState state;
        CapturingLogger& logger = state.capturedLog();
        logger.clear();
        try {
            EventRegistry registry(state, c.max);
            // This failure is not fatal, so the log checks after the try block still run.
            ADD_FAILURE() << "constructed";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.text, e.what());
        }
        ASSERT_EQ(1u, logger.lines().size());
        EXPECT_EQ(LogLevel::ERROR, logger.lines()[0].level);
        EXPECT_EQ(c.text, logger.lines()[0].message);
    }
}

TEST(EventRegistryConstruction, LogsTheMaximumAtTrace) {
    TestAgentState state;
    CapturingLogger& logger = state.capturedLog();
    logger.clear();
    // 15000 is the largest limit allowed, so the bound itself is accepted.
    EventRegistry registry(state, 15000);
    ASSERT_EQ(1u, logger.lines().size());
    EXPECT_EQ(LogLevel::TRACE, logger.lines()[0].level);
    EXPECT_EQ("agent", logger.lines()[0].channel);
    EXPECT_EQ("EventRegistry uses maxEventsPerTimewindow=15000", logger.lines()[0].message);
}

// Entries { entry { key value=StringPB{entry} } ... }, each value an encoded text wrapper.
TEST(EventDataEntries, DetailsAndPropertiesAreEncodedTextWrappers) {
    const struct {
        const char* name;
        EventData::Pairs pairs;
        // Built with an explicit length because the bytes may contain a zero, as the empty value's
        // do. In the first case an entry's length 8 is 3 bytes of key field plus 5 of value field.
        // The literals are split before "a" and "b", which are hex digits and would otherwise be
        // read as part of the escape.
        std::string bytes;
    } cases[] = {
        {"two pairs in key order",
         {{"b", "y"}, {"a", "x"}},
         std::string("\x0a\x08\x0a\x01"
                     "a\x12\x03\x0a\x01x"
                     "\x0a\x08\x0a\x01"
                     "b\x12\x03\x0a\x01y",
                     20)},
        {"empty value keeps its text", {{"k", ""}}, std::string("\x0a\x07\x0a\x01k\x12\x02\x0a\x00", 9)},
        {"UTF-8 passes through as bytes",
         {{"n", "\xc3\xa9"}},
         std::string("\x0a\x09\x0a\x01n\x12\x04\x0a\x02\xc3\xa9", 11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventData event(INFO, "CUSTOM", "", 0);
        event.addDetails(c.pairs);
        event.addProperties(c.pairs);
        EXPECT_EQ(c.bytes, event.message().eventdetails().SerializeAsString());
        EXPECT_EQ(c.bytes, event.message().eventproperties().SerializeAsString());
    }
}

// Each tag is the field number times 8 plus the wire type: 13 * 8 + 2 is 0x6a, and the timestamp,
// a varint, has 2 * 8 + 0, or 0x10. The five fields take 2 + 3 + 3 + 6 + 12 = 26 bytes.
TEST(EventDataEntries, WholeEventOnTheWire) {
    EventData event(INFO, "T", "S", 5);
    event.addProperties({{"k", "v"}});
    // timestamp (2), type (3), summary (4), notificationSeverity (13), eventProperties (15).
    const std::string expected(
        "\x10\x05"
        "\x1a\x01T"
        "\x22\x01S"
        "\x6a\x04INFO"
        "\x7a\x0a\x0a\x08\x0a\x01k\x12\x03\x0a\x01v",
        26);
    EXPECT_EQ(expected, event.message().SerializeAsString());
}

TEST(EventDataEntries, AddingAppendsAndAnEmptyMapChangesNothing) {
    EventData event(INFO, "CUSTOM", "", 0);
    // An empty map must not create the submessage, or the event would carry an empty field on the
    // wire.
    event.addDetails({});
    event.addProperties({});
    EXPECT_FALSE(event.message().has_eventdetails());
    EXPECT_FALSE(event.message().has_eventproperties());

    // Key order holds within one map only. Entries of a later call go behind the earlier ones, so
    // "z" stays ahead of "a".
    event.addDetails({{"z", "1"}});
    event.addDetails({{"a", "2"}});
    ASSERT_EQ(2, event.message().eventdetails().entry_size());
    EXPECT_EQ("z", event.message().eventdetails().entry(0).key());
    EXPECT_EQ("a", event.message().eventdetails().entry(1).key());
    EXPECT_FALSE(event.message().has_eventproperties());
}

}  // namespace
}  // namespace agent
}  // namespace vln
