/*
 * Checks how a diagnostic derives its name and text from its key and type, and how its predicates
 * combine the registration state with the record the controller returned. The fixture builds each
 * diagnostic, setters move it, and the predicates are read back. A last test covers how
 * occurrences of an error are counted while their details are kept apart.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/metrics/MetricRegistry.h"
#include "agent/snapshots/DiagnosticCount.h"
#include "agent/snapshots/DiagnosticData.h"
#include "tests/support/TestAgentState.h"

namespace vln {
namespace agent {
namespace {

using velanor::pb::Agent::Objects::ERROR;
using velanor::pb::Agent::Objects::STACK_TRACE;
using velanor::pb::Agent::Objects::THREAD_TASK;
using velanor::pb::Agent::Objects::TRACKED_OBJECT;

class DiagnosticDataTest : public ::testing::Test {
protected:
    std::unique_ptr<DiagnosticData> make(std::string key, std::string name, std::string text, DiagnosticType type,
                                         bool isStackTraceError = false) {
        // The null stack trace leaves key, name, text and type as the only inputs to the defaults.
        return std::make_unique<DiagnosticData>(*state_.metricRegistry, std::move(key), std::move(name),
                                                std::move(text), nullptr, type, isStackTraceError);
    }

    test::TestAgentState state_;
};

TEST_F(DiagnosticDataTest, EmptyNamesAndTextsTakeTheDefaultsOfTheirType) {
    struct Case {
        std::string key;
        std::string name;
        DiagnosticType type;
        bool isStackTraceError;
        std::string expectedName;
        std::string expectedText;
    };
    // A stack trace's key is cut after its colon, so "Timeout:3370007629" gives "Timeout:" as name
    // and text. An ERROR gets no default text and its name loses a trailing colon, unless the name
    // was given explicitly to a stack trace error: "Disk full:" keeps its colon with the flag set
    // and loses it without.
    const std::vector<Case> cases = {
        {"Timeout:3370007629", "", STACK_TRACE, false, "Timeout:", "Timeout:"},
        {"task", "", THREAD_TASK, false, "task", "task"},
        {"Timeout:", "", ERROR, true, "Timeout", ""},
        {"Timeout", "", ERROR, false, "Timeout", ""},
        {"Disk full", "Disk full:", ERROR, false, "Disk full", ""},
        {":::", ":::", ERROR, false, ":", ""},
        {"Disk full:", "Disk full:", ERROR, true, "Disk full:", ""},
        {"Widget", "", TRACKED_OBJECT, false, "Widget", ""},
    };
    for (const Case& c : cases) {
        const auto diagnostic = make(c.key, c.name, "", c.type, c.isStackTraceError);
        EXPECT_EQ(c.key, diagnostic->key());
        EXPECT_EQ(c.expectedName, diagnostic->name()) << c.key;
        EXPECT_EQ(c.expectedText, diagnostic->text()) << c.key;
        EXPECT_TRUE(diagnostic->unregistered());
        EXPECT_FALSE(diagnostic->isProcessed());
    }
}

TEST_F(DiagnosticDataTest, TextIsFilledOnlyWhileEmpty) {
    const auto diagnostic = make("E", "E", "", ERROR);
    diagnostic->setTextIfEmpty("first");
    diagnostic->setTextIfEmpty("second");
    EXPECT_EQ("first", diagnostic->text());
}

// The limit is held in the record's id and not in the state, so the diagnostic still reads as
// queued while it already counts as processed.
TEST_F(DiagnosticDataTest, ControllerLimitedRecordLeavesTheStateButCountsAsBlacklistedAndProcessed) {
    const auto diagnostic = make("E", "E", "t", ERROR);
    diagnostic->setQueuedForRegistration();
    diagnostic->setControllerLimited();
    EXPECT_TRUE(diagnostic->queuedForRegistration());
    EXPECT_EQ(DiagnosticData::kControllerLimitedId, diagnostic->registeredId());
    EXPECT_TRUE(diagnostic->controllerLimited());
    EXPECT_TRUE(diagnostic->blacklisted());
    EXPECT_TRUE(diagnostic->isProcessed());
}

TEST_F(DiagnosticDataTest, PredicatesFollowStateAndRecord) {
    const auto diagnostic = make("E", "E", "t", ERROR);
    diagnostic->setSentToControllerForRegistration();
    EXPECT_FALSE(diagnostic->isProcessed());
    // Blacklisted here comes from the state alone, as no record was set; below, an id of -1 gives
    // the same answer through the record.
    diagnostic->setUnacknowledged();
    EXPECT_TRUE(diagnostic->blacklisted());
    EXPECT_TRUE(diagnostic->isProcessed());
    EXPECT_FALSE(diagnostic->controllerLimited());

    DiagnosticData::RegisteredData refused;
    refused.set_id(-1);
    refused.set_name("E");
    const auto other = make("F", "F", "t", ERROR);
    other->setRegisteredData(refused);
    EXPECT_TRUE(other->blacklisted());
    EXPECT_FALSE(other->controllerLimited());

    // Both limits end processing without blacklisting. A new diagnostic per pass keeps one limit's
    // state out of the other's check.
    for (auto limit : {&DiagnosticData::setAgentLimited, &DiagnosticData::setBlacklistLimited}) {
        const auto limited = make("G", "G", "t", ERROR);
        ((*limited).*limit)();
        EXPECT_TRUE(limited->isProcessed());
        EXPECT_FALSE(limited->blacklisted());
    }
}

TEST(DiagnosticCountTest, KeepsEachDistinctDetailOnceAndCountsEveryOccurrence) {
    DiagnosticCount count;
    count.addErrorDetail("n", "refused", "t");
    count.addErrorDetail("n", "refused", "t");
    EXPECT_EQ(2U, count.count);
    ASSERT_EQ(1U, count.errorDetails.size());

    // Name, message and text all take part in the comparison, and case matters: three calls that
    // each change one field raise the count from 2 to 5 and the details from 1 to 4, kept in the
    // order added.
    count.addErrorDetail("n", "Refused", "t");
    count.addErrorDetail("", "refused", "t");
    count.addErrorDetail("n", "refused", "");
    EXPECT_EQ(5U, count.count);
    ASSERT_EQ(4U, count.errorDetails.size());
    EXPECT_EQ("Refused", count.errorDetails[1].message);
    EXPECT_EQ("", count.errorDetails[2].detailName);
    EXPECT_EQ("", count.errorDetails[3].detailText);
}

}  // namespace
}  // namespace agent
}  // namespace vln
