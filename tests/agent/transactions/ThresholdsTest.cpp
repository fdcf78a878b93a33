/*
 * Checks how response times become slow, very slow and stall thresholds, and how requests are
 * classified against them. Samples gather in a current minute; calculating the thresholds folds
 * that minute into the learned statistics and starts a new one. The transaction's thresholds put
 * the controller's configuration on top, which can fix a value, change a multiplier or switch
 * stalls off. Samples are to be added before the calculation that should see them. Two tests run
 * adders or readers on several threads and look for lost samples and for half-applied changes.
 */
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TransactionMonitor.pb.h"
#include "agent/metrics/BusinessTransactionRuntime.h"
#include "agent/transactions/AverageAggregator.h"
#include "agent/transactions/TransactionThresholds.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/RunConcurrently.h"

namespace vln {
namespace agent {
namespace {

using com::orrisant::ee::dto::pb::BTRequestThresholds;
using com::orrisant::ee::dto::pb::RequestThreshold;
using Minutes = std::vector<std::vector<std::int64_t>>;

// Expected thresholds in milliseconds, in a form that the tables can write as three numbers.
struct Triple {
    std::int64_t slow;
    std::int64_t verySlow;
    std::int64_t stall;
};

// Uses EXPECT, so a wrong slow value does not hide the other two. Callers set a scoped trace,
// since a failure is reported at these lines and not at the case that caused it.
void expectThresholds(const Triple& expected, const ResponseTimeThresholds& actual) {
    EXPECT_EQ(expected.slow, actual.slow);
    EXPECT_EQ(expected.verySlow, actual.verySlow);
    EXPECT_EQ(expected.stall, actual.stall);
}

// The thresholds after each minute of samples.
std::vector<ResponseTimeThresholds> learn(AverageAggregator& aggregator, const Minutes& minutes) {
    // Has one entry for each minute, an empty minute included, because the thresholds are
    // calculated even when no sample came. Callers may take back() as long as they pass at least
    // one minute.
    std::vector<ResponseTimeThresholds> results;
    for (const auto& minute : minutes) {
        for (const std::int64_t sample : minute) {
            aggregator.addSample(sample);
        }
        results.push_back(aggregator.calculateThresholds());
    }
    return results;
}

Minutes repeated(int count, const std::vector<std::int64_t>& minute) { return Minutes(count, minute); }

// With the usual settings, slow is the average plus 200 and very slow the average plus three times
// 200 during the first thirty minutes. For 100 and 300 the average is 200, giving 400 and 800.
// From the second folded minute on, the stall is the average plus 300 deviations: 200 + 300 * 100
// = 30200. Until then it stays at 1800000.
TEST(AverageAggregatorTest, LearnsThresholdsFromTheMinutesResponseTimes) {
    struct Case {
        std::string name;
        std::function<void(AverageAggregator&)> configure;
        Minutes minutes;
        Triple last;
    };
    const auto none = [](AverageAggregator&) {};
    // 10, 10, 10 and 410: average 110, deviation sqrt(30000).
    const double deviation = std::sqrt(30000.0);
    // Two equal samples make a minute that is folded, since a single one would be carried over,
    // and that has no deviation.
    Minutes plainThenSmoothed = repeated(10, {100, 100});
    plainThenSmoothed.push_back({400, 400});
    // Ten plain minutes of 100, then one of 400 smoothed in with the factor; no deviation.
    const auto smoothedWith = [](double factor) -> Triple {
        // For a factor of 2/31 this is about 119.35, so the expected thresholds are 319, 719 and
        // 119. For 2/61 it is about 109.84, giving 310, 710 and 110.
        const double average = factor * 400 + (1 - factor) * 100;
        return {std::lround(200 + average), std::lround(600 + average), std::lround(average)};
    };
    // A duration of n minutes gives the factor 2 / (n + 1), with n at least 30, so a duration of 5
    // behaves like 30. In the two cases of 0 and 1000, average and deviation are both 500. Thirty
    // minutes give 500 + 200 = 700 and 500 + 600 = 1100. From the thirty-first on, three
    // deviations, 1500, take the place of the 200: slow is 500 + 1500 = 2000 and very slow 500 + 3
    // * 1500 = 5000.
    const std::vector<Case> cases = {
        {"no minute folded yet", none, {{}}, {300, 400, 1800000}},
        {"one minute of 100 and 300", none, {{100, 300}}, {400, 800, 1800000}},
        {"a second equal minute learns the stall", none, {{100, 300}, {100, 300}}, {400, 800, 30200}},
        {"a lone request carries over into the next minute", none, {{50}, {350}}, {400, 800, 1800000}},
        {"an empty minute keeps what was learned", none, {{100, 300}, {100, 300}, {}}, {400, 800, 30200}},
        {"percentages instead of deviations",
         [](AverageAggregator& a) {
             a.setSlowPercentage(25);
             a.setVerySlowPercentage(150);
         },
         {{100, 300}},
         {250, 500, 1800000}},
        {"a wide deviation", none, {{10, 10, 10, 410}}, {310, 710, 1800000}},
        {"a wide deviation takes the larger stall",
         none,
         {{10, 10, 10, 410}, {10, 10, 10, 410}},
         {310, 710, std::lround(deviation * 300 + 110)}},
        {"smoothing after ten plain minutes", none, plainThenSmoothed, smoothedWith(2.0 / 31)},
        {"a moving average over 60 minutes smooths more slowly",
         [](AverageAggregator& a) { a.setMovingAverageDuration(60); }, plainThenSmoothed, smoothedWith(2.0 / 61)},
        {"a moving average over fewer than 30 minutes runs over 30",
         [](AverageAggregator& a) { a.setMovingAverageDuration(5); }, plainThenSmoothed, smoothedWith(2.0 / 31)},
        {"thirty minutes keep the 200 ms base", none, repeated(30, {0, 1000}), {700, 1100, 150500}},
        {"the thirty-first minute widens by the deviation", none, repeated(31, {0, 1000}), {2000, 5000, 150500}},
        {"a stall multiplier of 0 puts the stall at the average",
         [](AverageAggregator& a) { a.setStallMultiplier(0); },
         {{100, 300}, {100, 300}},
         {400, 800, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::CapturingLogger log;
        AverageAggregator aggregator(log);
        // The settings have to be in place before the first minute is folded.
        c.configure(aggregator);
        // Just the thresholds after the last minute are compared; the earlier minutes serve to
        // build up the statistics.
        expectThresholds(c.last, learn(aggregator, c.minutes).back());
    }
}

// The result of updateStatistics tells whether there are statistics to use, not whether this
// minute was folded: it is false for a first lone request, and true later even for an empty
// minute.
TEST(AverageAggregatorTest, AMinuteWithFewerThanTwoRequestsIsNotFolded) {
    test::CapturingLogger log;
    AverageAggregator aggregator(log);
    EXPECT_EQ(0.0, aggregator.average());
    aggregator.addSample(50);
    EXPECT_FALSE(aggregator.updateStatistics());
    // Compares the complete list of messages, so a further log line would fail the test too.
    EXPECT_EQ((std::vector<std::string>{"Skip updating statistics, completed transaction count=1"}), log.messages());
    EXPECT_EQ(50.0, aggregator.average()) << "the request stays for the next minute";
    aggregator.addSample(150);
    // The 50 kept from the skipped minute counts along with the new 150: (50 + 150) / 2 = 100.
    EXPECT_EQ(100.0, aggregator.average());
    EXPECT_TRUE(aggregator.updateStatistics());
    // Folding empties the current minute, and an empty minute has an average of 0.
    EXPECT_EQ(0.0, aggregator.average());
    EXPECT_TRUE(aggregator.updateStatistics()) << "an earlier minute was folded";
}

// Two of the largest 64-bit values do not fit into a signed 64-bit sum, whose overflow is
// undefined in C++. No resulting number is checked, just that the minute is folded.
TEST(AverageAggregatorTest, ExtremeResponseTimesStayDefined) {
    test::CapturingLogger log;
    AverageAggregator aggregator(log);
    aggregator.addSample(std::numeric_limits<std::int64_t>::max());
    aggregator.addSample(std::numeric_limits<std::int64_t>::max());
    aggregator.addSample(std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(aggregator.updateStatistics());
}

// The current minute as its log lines show it; the minute carried over counts in it.
TEST(AverageAggregatorTest, PrintsTheCurrentMinute) {
    struct Case {
        std::string name;
        Minutes minutes;
        std::string printed;
    };
    // Fewer than two samples print their number alone. The average is cut to whole milliseconds
    // while the variance uses the exact one: 10 and 11 print 10, yet the variance around 10.5 is
    // 0.25. In the carried-over case, 50, 150 and 10 average 70, and (400 + 6400 + 3600) / 3 is
    // 3466.67.
    const std::vector<Case> cases = {
        {"no sample", {{}}, "num 0"},
        {"one sample", {{50}}, "num 1"},
        {"the average of whole milliseconds", {{10, 11}}, "num 2 min 10 avg 10 max 11 var 0.25"},
        {"three samples", {{300, 100, 200}}, "num 3 min 100 avg 200 max 300 var 6666.67"},
        {"a carried-over sample with this minute's", {{50}, {150, 10}}, "num 3 min 10 avg 70 max 150 var 3466.67"},
        {"a folded minute starts anew", {{100, 300}, {}}, "num 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::CapturingLogger log;
        AverageAggregator aggregator(log);
        for (std::size_t minute = 0; minute < c.minutes.size(); ++minute) {
            // Folds between minutes, not after the last one, so that the last minute is still
            // there to be printed. The case of a folded minute adds an empty second minute to get
            // the fold.
            if (minute != 0) {
                aggregator.updateStatistics();
            }
            for (const std::int64_t sample : c.minutes[minute]) {
                aggregator.addSample(sample);
            }
        }
        std::ostringstream printed;
        printed << aggregator;
        EXPECT_EQ(c.printed, printed.str());
    }
}

// Threads ending requests at once add their samples without a common lock; the minute they
// make together must be the minute of the same samples added one after another, none lost,
// and a reader of the average meanwhile sees only averages of samples added.
TEST(AverageAggregatorTest, SamplesOfManyThreadsFoldAsTheSameSamplesOfOneThread) {
    // Thread 0 reads the average and the other seven add samples, so a minute has 7 * 300 = 2100
    // samples.
    constexpr int kThreads = 8;
    constexpr int kSamplesPerThread = 300;
    // Thread t's i-th sample; threads differ, so a lost or doubled sample moves the average.
    const auto sampleOf = [](int thread, int i) -> std::int64_t { return 100 * thread + i % 7; };
    test::CapturingLogger log;
    AverageAggregator together(log);
    AverageAggregator alone(log);
    std::vector<ResponseTimeThresholds> learnedTogether;
    std::vector<ResponseTimeThresholds> learnedAlone;
    // Two minutes are needed because the stall is not learned before the second one; with a single
    // minute both sides would show the default there.
    for (int minute = 0; minute < 2; ++minute) {
        // Starts at the number of adding threads and tells the reader when to stop.
        std::atomic<int> addersLeft{kThreads - 1};
        test::runConcurrently(kThreads, [&](int thread) {
            if (thread == 0) {
                // Reads at least once, even if the adders have finished before this thread gets
                // going.
                do {
                    const double average = together.average();
                    // The smallest sample is 100 * 1 + 0 and the largest 100 * 7 + 6 = 706, so an
                    // average of added samples lies between them. 0 is allowed because the minute
                    // may still be empty.
                    EXPECT_TRUE(average == 0 || (average >= 100 && average <= 706)) << average;
                } while (addersLeft.load() != 0);
                return;
            }
            for (int i = 0; i < kSamplesPerThread; ++i) {
                together.addSample(sampleOf(thread, i));
            }
            --addersLeft;
        });
        // Adds the same samples in a fixed order on this thread; starting at 1 leaves out the
        // reader's number, which added none.
        for (int thread = 1; thread < kThreads; ++thread) {
            for (int i = 0; i < kSamplesPerThread; ++i) {
                alone.addSample(sampleOf(thread, i));
            }
        }
        // Exact equality is possible because the samples are small whole numbers, whose sum does
        // not depend on the order of adding.
        EXPECT_EQ(alone.average(), together.average());
        learnedTogether.push_back(together.calculateThresholds());
        learnedAlone.push_back(alone.calculateThresholds());
    }
    for (std::size_t minute = 0; minute < learnedAlone.size(); ++minute) {
        SCOPED_TRACE(minute);
        const ResponseTimeThresholds& expected = learnedAlone[minute];
        expectThresholds({expected.slow, expected.verySlow, expected.stall}, learnedTogether[minute]);
    }
    EXPECT_NE(AverageAggregator::kDefaultStall, learnedTogether.back().stall) << "the second minute learns the stall";
}

// Classification against the thresholds learned from one minute of 100 and 300 ms, or set
// by the controller.
struct ClassificationCase {
    std::string name;
    // Changes an otherwise empty configuration, so a part it does not touch is left unset and the
    // usual rules apply to it.
    std::function<void(BTRequestThresholds&)> configure;
    Minutes minutes;
    // Response times with the status they must get, mostly a threshold itself and the value 1 ms
    // above it.
    std::vector<std::pair<std::int64_t, BusinessTransactionRuntime>> expected;
};

// Takes the values for the three evaluation types side by side; the type decides which of them
// counts, and the others can stay 0.
RequestThreshold requestThreshold(const std::string& type, std::int32_t staticMillis = 0, std::int32_t percentage = 0,
                                  float deviations = 0) {
    RequestThreshold threshold;
    threshold.set_evaluationtype(type);
    threshold.set_staticthresholdinmillis(staticMillis);
    threshold.set_percentagethreshold(percentage);
    threshold.set_standarddeviationthreshold(deviations);
    return threshold;
}

// A threshold still belongs to the milder status, and the next millisecond to the harsher one. The
// slow threshold is looked at first, then very slow, then stall. So with a static slow threshold
// of 1000 and a learned very slow one of 800, 1000 is normal and 1001 goes straight to very slow.
TEST(TransactionThresholdsTest, ClassifiesRequestsAtTheEdges) {
    using R = BusinessTransactionRuntime;
    const auto none = [](BTRequestThresholds&) {};
    // The multiplier 2.9 is cut to 2, giving a very slow threshold of 200 + 2 * 200 = 600. One
    // that is not a number gives 200, below the slow threshold of 400, so 401 is very slow at
    // once. The value 1e20 is clamped to 2147483647, and 200 + 2147483647 * 200 = 429496729600;
    // beyond it the stall threshold is long passed too, so the status jumps to stall.
    const std::vector<ClassificationCase> cases = {
        {"defaults before any minute was folded",
         none,
         {{}},
         {{300, R::NORMAL},
          {301, R::SLOW},
          {400, R::SLOW},
          {401, R::VERY_SLOW},
          {1800000, R::VERY_SLOW},
          {1800001, R::STALL}}},
        {"learned from 100 and 300",
         none,
         {{100, 300}},
         {{400, R::NORMAL}, {401, R::SLOW}, {800, R::SLOW}, {801, R::VERY_SLOW}, {1800001, R::STALL}}},
        {"static slow threshold kept",
         [](BTRequestThresholds& t) { *t.mutable_startingnodeslowthreshold() = requestThreshold("STATIC", 1000); },
         {{100, 300}},
         {{1000, R::NORMAL}, {1001, R::VERY_SLOW}}},
        {"static slow threshold of 0 keeps every request normal",
         [](BTRequestThresholds& t) { *t.mutable_startingnodeslowthreshold() = requestThreshold("STATIC", 0); },
         {{100, 300}},
         {{1800001, R::NORMAL}}},
        {"an unknown evaluation type is learned",
         [](BTRequestThresholds& t) { *t.mutable_startingnodeslowthreshold() = requestThreshold("GUESS", 1000); },
         {{100, 300}},
         {{400, R::NORMAL}, {401, R::SLOW}}},
        {"percentage deviations",
         [](BTRequestThresholds& t) {
             *t.mutable_startingnodeslowthreshold() = requestThreshold("PERCENTAGE_DEVIATION", 0, 25);
             *t.mutable_startingnodeextremelyslowthreshold() = requestThreshold("PERCENTAGE_DEVIATION", 0, 150);
         },
         {{100, 300}},
         {{250, R::NORMAL}, {251, R::SLOW}, {500, R::SLOW}, {501, R::VERY_SLOW}}},
        {"standard deviations truncated to whole multipliers",
         [](BTRequestThresholds& t) {
             *t.mutable_startingnodeextremelyslowthreshold() = requestThreshold("STANDARD_DEVIATION", 0, 0, 2.9f);
         },
         {{100, 300}},
         {{600, R::SLOW}, {601, R::VERY_SLOW}}},
        {"a multiplier that is not a number counts as 0",
         [](BTRequestThresholds& t) {
             *t.mutable_startingnodeextremelyslowthreshold() =
                 requestThreshold("STANDARD_DEVIATION", 0, 0, std::numeric_limits<float>::quiet_NaN());
         },
         {{100, 300}},
         {{400, R::NORMAL}, {401, R::VERY_SLOW}}},
        {"a multiplier beyond 32 bits is clamped",
         [](BTRequestThresholds& t) {
             *t.mutable_startingnodeextremelyslowthreshold() = requestThreshold("STANDARD_DEVIATION", 0, 0, 1e20f);
         },
         {{100, 300}},
         {{429496729600, R::SLOW}, {429496729601, R::STALL}}},
        {"an absolute stall of 0 seconds switches stalls off",
         [](BTRequestThresholds& t) {
             // Being absolute with 0 seconds takes the stall check away, which is why even the
             // largest 64-bit time is merely very slow.
             t.mutable_stallconfig()->set_absolute(true);
             t.mutable_stallconfig()->set_absolutetimeinsecs(0);
         },
         {{100, 300}, {100, 300}},
         {{801, R::VERY_SLOW}, {std::numeric_limits<std::int64_t>::max(), R::VERY_SLOW}}},
        {"an absolute stall in seconds keeps the usual multiplier",
         [](BTRequestThresholds& t) {
             t.mutable_stallconfig()->set_absolute(true);
             t.mutable_stallconfig()->set_absolutetimeinsecs(5);
             // The edge stays at 200 + 300 * 100 = 30200, so this 7 has no influence while the
             // stall is absolute. In the next case, where it is relative, a multiplier of 10 moves
             // the edge to 200 + 10 * 100 = 1200.
             t.mutable_stallconfig()->set_btslaviolationmultiplier(7);
         },
         {{100, 300}, {100, 300}},
         {{30200, R::VERY_SLOW}, {30201, R::STALL}}},
        {"a relative stall uses the controller's multiplier",
         [](BTRequestThresholds& t) { t.mutable_stallconfig()->set_btslaviolationmultiplier(10); },
         {{100, 300}, {100, 300}},
         {{1200, R::VERY_SLOW}, {1201, R::STALL}}},
    };
    for (const ClassificationCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::CapturingLogger log;
        TransactionThresholds thresholds(log);
        BTRequestThresholds configuration;
        c.configure(configuration);
        // The configuration comes before the samples, so the percentages and multipliers are in
        // force when the minute is calculated.
        thresholds.update(configuration);
        for (const auto& minute : c.minutes) {
            for (const std::int64_t sample : minute) {
                thresholds.addSample(sample);
            }
            // Runs for an empty minute as well; that is how the first case gets the defaults of
            // 300, 400 and 1800000.
            thresholds.calculateThresholds();
        }
        for (const auto& expected : c.expected) {
            // Compares the texts of the statuses, so a failure shows names instead of numbers.
            EXPECT_STREQ(runtimeStatusText(expected.second),
                         runtimeStatusText(thresholds.runtimeStatus(expected.first)))
                << expected.first << " ms";
        }
    }
}

// Before the first update or calculation the slow threshold is 0, which means there is none, so
// even the longest time is normal.
TEST(TransactionThresholdsTest, EveryRequestIsNormalUntilThresholdsAreSet) {
    test::CapturingLogger log;
    TransactionThresholds thresholds(log);
    EXPECT_EQ(BusinessTransactionRuntime::NORMAL, thresholds.runtimeStatus(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(0, thresholds.slowThreshold());
}

// Moves from a static slow threshold and switched-off stalls back to learning. The samples are
// added while the static value holds, and still go into the statistics.
TEST(TransactionThresholdsTest, ALaterConfigurationChangesKindsAtOnceAndValuesAtTheNextMinute) {
    test::CapturingLogger log;
    TransactionThresholds thresholds(log);
    BTRequestThresholds fixed;
    *fixed.mutable_startingnodeslowthreshold() = requestThreshold("STATIC", 1000);
    fixed.mutable_stallconfig()->set_absolute(true);
    thresholds.update(fixed);
    thresholds.addSample(100);
    thresholds.addSample(300);
    thresholds.calculateThresholds();
    EXPECT_EQ(1000, thresholds.slowThreshold());

    thresholds.update(BTRequestThresholds());
    EXPECT_EQ(1000, thresholds.slowThreshold()) << "the value stays until the next minute";
    // Above the very slow threshold of 800 learned from 100 and 300, but not yet a stall, because
    // the stall threshold too waits for the next calculation.
    EXPECT_EQ(BusinessTransactionRuntime::VERY_SLOW, thresholds.runtimeStatus(1800001));
    thresholds.calculateThresholds();
    // No sample was added since, so this comes from the minute folded under the earlier
    // configuration: its average of 200 plus 200.
    EXPECT_EQ(400, thresholds.slowThreshold());
    // One folded minute does not teach a stall yet, so the default of 1800000 applies and 1800001
    // is just beyond it.
    EXPECT_EQ(BusinessTransactionRuntime::STALL, thresholds.runtimeStatus(1800001)) << "stalls are on again";
}

// Requests are classified on their own threads while the controller changes the thresholds:
// each must see one whole set. Against 100/200 ms, 500 ms is very slow; against 1000/2000 ms
// it is normal; only a slow threshold of one set with the very slow one of the other calls it
// slow.
TEST(TransactionThresholdsTest, ClassificationSeesEveryChangeWhole) {
    // An even number, so the last change has an odd index and leaves the high pair in place for
    // the checks at the end.
    constexpr int kChanges = 2000;
    test::CapturingLogger log;
    TransactionThresholds thresholds(log);
    // Both values are static, so an update puts them in force without any minute being calculated.
    const auto fixed = [](std::int32_t slow, std::int32_t verySlow) {
        BTRequestThresholds configuration;
        *configuration.mutable_startingnodeslowthreshold() = requestThreshold("STATIC", slow);
        *configuration.mutable_startingnodeextremelyslowthreshold() = requestThreshold("STATIC", verySlow);
        return configuration;
    };
    const BTRequestThresholds low = fixed(100, 200);
    const BTRequestThresholds high = fixed(1000, 2000);
    std::atomic<bool> changing{true};
    // Counted and checked after the threads instead of failing inside the loop; it is atomic
    // because three threads may raise it.
    std::atomic<int> halfSeen{0};
    test::runConcurrently(4, [&](int thread) {
        if (thread == 0) {
            for (int i = 0; i < kChanges; ++i) {
                thresholds.update(i % 2 == 0 ? low : high);
            }
            // Ends the loops of the three classifying threads, which would otherwise go on
            // forever.
            changing = false;
            return;
        }
        while (changing.load()) {
            // Slow for 500 ms takes the 100 of the low pair with the 2000 of the high one. Before
            // the first change there are no thresholds, so the status is normal and does not
            // count.
            if (thresholds.runtimeStatus(500) == BusinessTransactionRuntime::SLOW) {
                ++halfSeen;
            }
        }
    });
    EXPECT_EQ(0, halfSeen.load());
    EXPECT_EQ(BusinessTransactionRuntime::NORMAL, thresholds.runtimeStatus(500)) << "the last change holds";
    EXPECT_EQ(1000, thresholds.slowThreshold());
}

TEST(BusinessTransactionRuntimeTest, StatusesHaveTheirTexts) {
    EXPECT_STREQ("NORMAL", runtimeStatusText(BusinessTransactionRuntime::NORMAL));
    EXPECT_STREQ("SLOW", runtimeStatusText(BusinessTransactionRuntime::SLOW));
    EXPECT_STREQ("VERY_SLOW", runtimeStatusText(BusinessTransactionRuntime::VERY_SLOW));
    EXPECT_STREQ("STALL", runtimeStatusText(BusinessTransactionRuntime::STALL));
    // Values on either side of the known statuses give an empty text, not a null pointer, so
    // callers can use the result as a string.
    EXPECT_STREQ("", runtimeStatusText(static_cast<BusinessTransactionRuntime>(4)));
    EXPECT_STREQ("", runtimeStatusText(static_cast<BusinessTransactionRuntime>(-1)));
}

}  // namespace
}  // namespace agent
}  // namespace vln
