/*
 * Checks that a diagnostic's metrics depend on the id the answer gives it: errors are uploaded
 * under a path holding that id, and reports made before the id are lost. Each test builds a
 * diagnostic against the fixture's metric registry, hands it an answer and looks at the pending
 * paths and the rollup. Paths that are expected to carry values are accepted before the rollup is
 * read.
 */
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/metrics/MetricRegistry.h"
#include "agent/snapshots/DiagnosticData.h"
#include "agent/snapshots/DiagnosticMetric.h"
#include "tests/support/MetricUploads.h"
#include "tests/support/TestAgentState.h"

namespace vln {
namespace agent {
namespace metrics {
namespace {

using velanor::pb::Agent::Objects::ERROR;
using velanor::pb::Agent::Objects::TRACKED_OBJECT;

// The 321 is the id the tests pass to answer(), so the two must change together.
const std::string kErrorPrefix = "BTM|Application Diagnostic Data|Error:321|";

class DiagnosticMetricTest : public ::testing::Test {
protected:
    DiagnosticMetricTest() { state_.enabled = true; }

    std::unique_ptr<DiagnosticData> make(DiagnosticType type) {
        return std::make_unique<DiagnosticData>(*state_.metricRegistry, "Timeout", "", "", nullptr, type, false);
    }

    static void answer(DiagnosticData& diagnostic, std::int64_t id) {
        DiagnosticData::RegisteredData record;
        record.set_id(id);
        record.set_name(diagnostic.key());
        diagnostic.setRegisteredData(record);
    }

    // Stays ahead of uploads_, whose initialiser dereferences state_.metricRegistry, because
    // members are built in declaration order.
    test::TestAgentState state_;
    test::MetricUploads uploads_{*state_.metricRegistry};
};

TEST_F(DiagnosticMetricTest, RegisteredErrorSendsItsOccurrencesUnderItsId) {
    const auto error = make(ERROR);
    answer(*error, 321);
    error->metrics().reportErrors(1);
    error->metrics().reportErrors(1);
    ASSERT_EQ(std::vector<std::string>{kErrorPrefix + "Errors per Minute"}, uploads_.pendingPaths());
    uploads_.acceptAll(kErrorPrefix);

    // Two reports of 1 make 2, and reading them starts the count again, hence the 0 in the second
    // rollup.
    EXPECT_EQ((std::map<std::string, test::UploadedMetric>{{"Errors per Minute", test::uploadedTotal(2)}}),
              uploads_.rollup(error->metrics()));
    // A registered metric is sent for its first minutes even without errors.
    EXPECT_EQ((std::map<std::string, test::UploadedMetric>{{"Errors per Minute", test::uploadedTotal(0)}}),
              uploads_.rollup(error->metrics()));
}

TEST_F(DiagnosticMetricTest, ErrorsBeforeTheIdAreNeitherRegisteredNorSent) {
    const auto error = make(ERROR);
    error->metrics().reportErrors(5);
    EXPECT_TRUE(uploads_.pendingPaths().empty());

    // The five earlier reports are gone by now, so the rollup below holds 1 and not 6.
    answer(*error, 321);
    error->metrics().reportErrors(1);
    ASSERT_EQ(1U, uploads_.pendingPaths().size());
    uploads_.acceptAll(kErrorPrefix);
    EXPECT_EQ(test::uploadedTotal(1), uploads_.rollup(error->metrics()).at("Errors per Minute"));
}

TEST_F(DiagnosticMetricTest, DiagnosticsWithoutAPositiveIdNeverRegister) {
    // Zero and -1 are refused like the limit marker; a new diagnostic per id keeps the rounds
    // apart.
    for (const std::int64_t id : {DiagnosticData::kControllerLimitedId, std::int64_t{-1}, std::int64_t{0}}) {
        const auto error = make(ERROR);
        answer(*error, id);
        error->metrics().reportErrors(1);
        EXPECT_TRUE(uploads_.pendingPaths().empty()) << id;
        EXPECT_TRUE(uploads_.rollup(error->metrics()).empty()) << id;
    }
}

TEST_F(DiagnosticMetricTest, TrackedObjectContainerRegistersAndSendsNothing) {
    const auto tracked = make(TRACKED_OBJECT);
    // Even a positive id gives this type no path.
    answer(*tracked, 55);
    EXPECT_NE(nullptr, dynamic_cast<TrackedObjectMetrics*>(&tracked->metrics()));
    EXPECT_TRUE(uploads_.pendingPaths().empty());
    EXPECT_TRUE(uploads_.rollup(tracked->metrics()).empty());
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace vln
