/*
 * Follows errors and stack traces from a processed diagnostic and its count into the request
 * snapshot. applyProcessedDiagnostic writes the summary and stack trace records straight away and
 * gathers the rest in a DiagnosticErrorDetails; populateRSD then writes the error ids, up to a
 * limit, and the name and text pairs. Ids and pairs can therefore be checked only after that
 * second call, which must get the same snapshot and details object.
 */
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/snapshots/DiagnosticCount.h"
#include "agent/snapshots/DiagnosticData.h"
#include "agent/snapshots/DiagnosticErrorDetails.h"
#include "tests/support/TestAgentState.h"

namespace vln {
namespace agent {
namespace {

using velanor::pb::Agent::Objects::ERROR;
using velanor::pb::Agent::Objects::STACK_TRACE;
using RSD = DiagnosticErrorDetails::RequestSegmentData;

// The limit used by write(); the test of the limit itself passes its own values to populateRSD.
const std::uint64_t kErrorIdsLimit = 40;

class DiagnosticErrorDetailsTest : public ::testing::Test {
protected:
    // Gives a diagnostic that already has its controller record, so the id alone decides whether
    // it is registered (12), refused (-1) or controller limited. The empty name makes the
    // diagnostic derive one from its key. The returned reference stays valid as made_ grows,
    // because the vector moves only the owning pointers.
    DiagnosticData& diagnostic(const std::string& key, DiagnosticType type, bool isStackTraceError, std::int64_t id,
                               std::unique_ptr<StackTrace> trace = nullptr) {
        made_.push_back(std::make_unique<DiagnosticData>(*state_.metricRegistry, key, "", key, std::move(trace), type,
                                                         isStackTraceError));
        DiagnosticData::RegisteredData record;
        record.set_id(id);
        record.set_name(key);
        made_.back()->setRegisteredData(record);
        return *made_.back();
    }

    // Goes through addErrorDetail, so equal details merge into one while the count still rises.
    // The reported name and trace of a detail are not passed on; a test that needs them calls
    // addErrorDetail itself.
    static DiagnosticCount countOf(const std::vector<ErrorDetail>& details) {
        DiagnosticCount count;
        for (const ErrorDetail& detail : details) {
            count.addErrorDetail(detail.detailName, detail.message, detail.detailText);
        }
        return count;
    }

    // The error details of the written snapshot, by name.
    static std::map<std::string, std::string> pairsOf(RSD const& rsd) {
        std::map<std::string, std::string> pairs;
        for (const auto& pair : rsd.errordetails()) {
            // A repeated name would overwrite the earlier text, so the map shows neither
            // duplicates nor the order of writing.
            pairs[pair.name()] = pair.value();
        }
        return pairs;
    }

    // The flags are the caller's word and are not derived from the diagnostics: partial adds a
    // transaction property about omitted errors, controllerLimit adds a marker to the summary.
    void write(bool partial = false, bool controllerLimit = false) {
        details_.populateRSD(rsd_, kErrorIdsLimit, partial, controllerLimit, state_.capturedLog());
    }

    // Declared before made_ so that it is destroyed after the diagnostics, which were built with
    // its metric registry.
    test::TestAgentState state_;
    std::vector<std::unique_ptr<DiagnosticData>> made_;
    RSD rsd_;
    DiagnosticErrorDetails details_;
};

TEST_F(DiagnosticErrorDetailsTest, RegisteredErrorGivesItsIdAndOnePairPerDetail) {
    applyProcessedDiagnostic(rsd_, diagnostic("Timeout", ERROR, false, 12),
                             countOf({{"", "connection refused", ""}, {"db", "closed", ""}}), details_, true);
    write();
    EXPECT_TRUE(rsd_.erroroccured());
    EXPECT_EQ("ERROR", rsd_.userexperience());
    EXPECT_EQ(std::vector<std::int64_t>{12}, std::vector<std::int64_t>(rsd_.errorids().begin(), rsd_.errorids().end()));
    // A detail without a name takes the error's name for its pair, while "db" keeps its own. The
    // summary uses the error's name for both and joins the details of one error with a space.
    EXPECT_EQ((std::map<std::string, std::string>{{"Timeout", "connection refused"}, {"db", "closed"}}), pairsOf(rsd_));
    EXPECT_EQ("Timeout : connection refused Timeout : closed", rsd_.summary());
}

TEST_F(DiagnosticErrorDetailsTest, SummaryUsesTheDetailTextAndJoinsErrorsWithADash) {
    rsd_.set_summary("earlier");
    applyProcessedDiagnostic(rsd_, diagnostic("Timeout", ERROR, false, 1), countOf({{"", "refused", "took 5 s"}}),
                             details_, true);
    // The detail text replaces the whole "Timeout : refused" form, and the dash separates it from
    // what the summary already held.
    EXPECT_EQ("earlier - took 5 s", rsd_.summary());

    // An empty count adds nothing, not even the dash. With a detail, a stack trace error reads
    // "Crash: boom", without the space that other errors have before the colon.
    applyProcessedDiagnostic(rsd_, diagnostic("Crash:", ERROR, true, 2), countOf({}), details_, true);
    EXPECT_EQ("earlier - took 5 s", rsd_.summary());
    applyProcessedDiagnostic(rsd_, diagnostic("Crash:", ERROR, true, 3), countOf({{"", "boom", ""}}), details_, true);
    EXPECT_EQ("earlier - took 5 s - Crash: boom", rsd_.summary());
}

TEST_F(DiagnosticErrorDetailsTest, ErrorIdsBeyondTheLimitAreOnlyLogged) {
    struct Case {
        int errors;
        std::uint64_t limit;
        std::size_t written;
        std::string line;
    };
    // Ids start at 101, so 45 errors under a limit of 40 write 101 to 140 and name 141 to 145 in a
    // single log line. Exactly 40 errors log nothing, and a limit of 0 writes no id and names them
    // all.
    const std::vector<Case> cases = {
        {45, 40, 40, "Per-RSD error IDs limit 40 exceeded. Omitted IDs 141, 142, 143, 144, 145"},
        {40, 40, 40, ""},
        {2, 0, 0, "Per-RSD error IDs limit 0 exceeded. Omitted IDs 101, 102"},
    };
    for (const Case& c : cases) {
        RSD rsd;
        DiagnosticErrorDetails details;
        for (int i = 1; i <= c.errors; ++i) {
            applyProcessedDiagnostic(rsd, diagnostic("E" + std::to_string(i), ERROR, false, 100 + i),
                                     countOf({{"", "m", ""}}), details, true);
        }
        // Drops what earlier cases logged, so the count below sees only this case's line.
        state_.capturedLog().clear();
        details.populateRSD(rsd, c.limit, false, false, state_.capturedLog());
        ASSERT_EQ(c.written, static_cast<std::size_t>(rsd.errorids_size()));
        // With a limit of 0 there is no first or last id to index.
        if (c.written > 0) {
            EXPECT_EQ(101, rsd.errorids(0));
            EXPECT_EQ(static_cast<std::int64_t>(100 + c.written), rsd.errorids(rsd.errorids_size() - 1));
        }
        EXPECT_EQ(c.line.empty() ? 0U : 1U, state_.capturedLog().count("Per-RSD error IDs limit"));
        if (!c.line.empty()) {
            EXPECT_TRUE(state_.capturedLog().contains(c.line)) << c.line;
        }
    }
}

// Both details lack a name and would share "Timeout", so each gets a number in front; a name with
// a single text stays unnumbered, as in the first test.
TEST_F(DiagnosticErrorDetailsTest, SeveralTextsOfOneNameAreNumbered) {
    applyProcessedDiagnostic(rsd_, diagnostic("Timeout", ERROR, false, 1),
                             countOf({{"", "first", ""}, {"", "second", ""}}), details_, true);
    write();
    EXPECT_EQ((std::map<std::string, std::string>{{"1. Timeout", "first"}, {"2. Timeout", "second"}}), pairsOf(rsd_));
}

TEST_F(DiagnosticErrorDetailsTest, StackTraceBecomesRecordsOrTextsByWhatTheControllerTakes) {
    const auto count = countOf({{"", "refused", ""}, {"", "closed", ""}});
    DiagnosticData& trace =
        diagnostic("Timeout:3370007629", STACK_TRACE, false, 7,
                   std::make_unique<StackTrace>(std::vector<StackTraceElement>{{"A", "b", "c", 1}}));
    // With the last argument true, each detail becomes its own stack trace record carrying the
    // diagnostic's id, and the summary stays empty.
    applyProcessedDiagnostic(rsd_, trace, count, details_, true);
    ASSERT_EQ(2, rsd_.stacktraces_size());
    EXPECT_EQ(7, rsd_.stacktraces(0).applicationdiagnosticdataid());
    EXPECT_EQ("refused", rsd_.stacktraces(0).exceptionmessage());
    EXPECT_EQ("closed", rsd_.stacktraces(1).exceptionmessage());
    EXPECT_EQ("", rsd_.summary());

    RSD old;
    DiagnosticErrorDetails oldDetails;
    // With the last argument false, no record is written; each message instead names a pair whose
    // text is the rendered trace, and it reaches the snapshot only through populateRSD.
    applyProcessedDiagnostic(old, trace, count, oldDetails, false);
    oldDetails.populateRSD(old, 40, false, false, state_.capturedLog());
    EXPECT_EQ(0, old.stacktraces_size());
    EXPECT_EQ((std::map<std::string, std::string>{{"refused", "    at A.b c:1\n"}, {"closed", "    at A.b c:1\n"}}),
              pairsOf(old));
}

// Although records are accepted here, a controller-limited trace is written as a text pair. No
// trace was given, so a placeholder line follows the message, and the pair's name drops the key's
// colon. The summary holds only the limit's marker, since a stack trace adds nothing to it.
TEST_F(DiagnosticErrorDetailsTest, ControllerLimitedTraceIsNamedByItsErrorAndWritesNoId) {
    applyProcessedDiagnostic(rsd_, diagnostic("Timeout:", STACK_TRACE, false, DiagnosticData::kControllerLimitedId),
                             countOf({{"", "refused", ""}}), details_, true);
    write(false, true);
    EXPECT_EQ(0, rsd_.errorids_size());
    EXPECT_EQ((std::map<std::string, std::string>{{"Timeout", "Timeout: refused\n[Stack trace not available]"}}),
              pairsOf(rsd_));
    EXPECT_EQ("\n[Controller Error Limit Reached]", rsd_.summary());
}

// Past the controller's limit an error is counted under the limit's one entry, which keeps the
// name and trace the application reported: its text reads as a controller-limited trace's does.
TEST_F(DiagnosticErrorDetailsTest, AnErrorUnderTheControllersLimitReadsAsItsNameSeparatorMessageAndTrace) {
    const std::string trace = "    at A.b c:1\n";
    const struct {
        const char* limitKey;
        DiagnosticType type;
        ErrorDetail::Reported reported;
        const char* text;
    } cases[] = {
        {"Controller registration limit reached", ERROR, {"Crash", trace}, "Crash: refused\n    at A.b c:1\n"},
        {"Controller registration limit reached:0", STACK_TRACE, {"Crash", trace}, "Crash: refused\n    at A.b c:1\n"},
        {"Controller registration limit reached:0",
         STACK_TRACE,
         {"Crash", ""},
         "Crash: refused\n[Stack trace not available]"},
        {"Controller registration limit reached:0", STACK_TRACE, {"Crash:", trace}, "Crash: refused\n    at A.b c:1\n"},
    };
    // The limit's own key must not show in the result: the pair is named by the reported "Crash"
    // whichever type the limit entry has. A reported "Crash:" gives the same text as "Crash", so
    // the colon is not doubled, and an empty reported trace brings the placeholder line.
    for (const auto& c : cases) {
        DiagnosticData& limit = diagnostic(c.limitKey, c.type, false, DiagnosticData::kControllerLimitedId);
        DiagnosticCount count;
        count.addErrorDetail("", "refused", "", c.reported);
        RSD rsd;
        DiagnosticErrorDetails details;
        applyProcessedDiagnostic(rsd, limit, count, details, true);
        details.populateRSD(rsd, kErrorIdsLimit, false, true, state_.capturedLog());
        EXPECT_EQ((std::map<std::string, std::string>{{"Crash", c.text}}), pairsOf(rsd))
            << c.limitKey << " reported as " << c.reported.name;
        EXPECT_EQ(0, rsd.errorids_size());
    }
}

// An id of -1 still sets the error flag and fills the summary, but leaves no id and no pair. The
// transaction property comes from the partial flag passed to write().
TEST_F(DiagnosticErrorDetailsTest, RefusedErrorMarksTheSnapshotButAddsNeitherIdNorText) {
    applyProcessedDiagnostic(rsd_, diagnostic("Timeout", ERROR, false, -1), countOf({{"", "refused", ""}}), details_,
                             true);
    write(true);
    EXPECT_TRUE(rsd_.erroroccured());
    EXPECT_EQ("Timeout : refused", rsd_.summary());
    EXPECT_EQ(0, rsd_.errorids_size());
    EXPECT_EQ(0, rsd_.errordetails_size());
    ASSERT_EQ(1, rsd_.transactionproperties_size());
    EXPECT_EQ("Additional Error Info", rsd_.transactionproperties(0).name());
    EXPECT_EQ("Error ADD registration limit exceeded. Some error information may be omitted.",
              rsd_.transactionproperties(0).value());
}

}  // namespace
}  // namespace agent
}  // namespace vln
