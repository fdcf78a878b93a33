/*
 * Checks the answers a SnapshotPolicy gives from the collection policy installed in it, and its
 * per-call decision whether to take a snapshot. Small builders make a CollectionPolicy with one
 * feature filled in, policyWith installs it when there is one, and answersOf reads the nine query
 * results into an Answers that expectAnswers compares. The table tests give each case a new logger
 * and policy object, so no case depends on an earlier one. The later tests cover the lines written
 * to the log, replacement and copying of the policy, and readers that run while the policy is
 * being replaced.
 */
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/snapshots/SnapshotPolicy.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace agent {
namespace {

using CollectionPolicy = SnapshotPolicy::CollectionPolicy;
using test::CapturingLogger;

// The frequency is stored even when enabled is false, so a test can show that the switch wins:
// occurrenceEvery(5, false) is expected to answer -1, not 5.
CollectionPolicy occurrenceEvery(std::int32_t nth, bool enabled = true) {
    CollectionPolicy policy;
    policy.set_occurancesnapshotcollectionenabled(enabled);
    policy.set_nthoccurance(nth);
    return policy;
}

CollectionPolicy periodicEvery(std::int32_t minutes, bool enabled = true) {
    CollectionPolicy policy;
    policy.set_collectsnapshotforeverynminutesenabled(enabled);
    policy.set_minutefrequency(minutes);
    return policy;
}

CollectionPolicy onDemandFor(std::int32_t minutes, bool collecting = true) {
    CollectionPolicy policy;
    policy.set_collectingondemandsnapshots(collecting);
    policy.set_ondemandsnapshotcollectiondurationinminutes(minutes);
    // The remaining time is set one below the duration so that the two can be told apart:
    // onDemandFor(4) has a duration of 4, and the logged text must say 3.
    policy.set_ondemandsnapshotcollectionremainingdurationinminutes(minutes - 1);
    return policy;
}

// Only the switch depends on enabled. The four settings are filled in both cases, because their
// queries are expected to answer 20, 10, 4 and 2 even with collection off.
CollectionPolicy automatic(bool enabled) {
    CollectionPolicy policy;
    policy.set_automaticcollectionenabled(enabled);
    policy.set_automaticslowvolumepercentagethreshold(20);
    policy.set_automaticerrorvolumepercentagethreshold(10);
    policy.set_onslaviolationsnapshotcollectiondurationinminutes(4);
    policy.set_numberofsnapshotstocollectonslaviolation(2);
    return policy;
}

// A transaction's policy object with the controller's policy installed, when there is one.
std::unique_ptr<SnapshotPolicy> policyWith(const Logger& logger, const std::optional<CollectionPolicy>& config) {
    // Without a config updatePolicy is not called at all. That is a different state from an
    // installed empty policy: the two frequencies then answer 0 in place of -1.
    auto policy = std::make_unique<SnapshotPolicy>(logger);
    if (config) {
        policy->updatePolicy(*config);
    }
    return policy;
}

// Filled by position in the tables and in answersOf, so the order of the fields matters. Several
// neighbours share a type, and swapping two of them would still compile while comparing the wrong
// values.
struct Answers {
    bool occurrenceEnabled;
    std::int32_t occurrenceFrequency;
    std::int32_t periodicFrequency;
    std::int32_t onDemandDuration;
    bool automaticEnabled;
    std::int32_t slowThreshold;
    std::int32_t errorThreshold;
    std::int32_t slaDuration;
    std::int32_t slaPerMinute;
};

Answers answersOf(const SnapshotPolicy& policy) {
    return {policy.occurrenceSnapshotsEnabled(),
            policy.occurrenceSnapshotFrequency(),
            policy.periodicSnapshotFrequency(),
            policy.onDemandSnapshotDuration(),
            policy.automaticCollectionEnabled(),
            policy.automaticSlowVolumePercentageThreshold(),
            policy.automaticErrorVolumePercentageThreshold(),
            policy.onSLAViolationSnapshotCollectionDurationInMinutes(),
            policy.OnSLAViolationSnapshotCollectionPerMinute()};
}

// Uses EXPECT and not ASSERT, so one run shows every field that differs.
void expectAnswers(const Answers& expected, const Answers& actual) {
    EXPECT_EQ(expected.occurrenceEnabled, actual.occurrenceEnabled);
    EXPECT_EQ(expected.occurrenceFrequency, actual.occurrenceFrequency);
    EXPECT_EQ(expected.periodicFrequency, actual.periodicFrequency);
    EXPECT_EQ(expected.onDemandDuration, actual.onDemandDuration);
    EXPECT_EQ(expected.automaticEnabled, actual.automaticEnabled);
    EXPECT_EQ(expected.slowThreshold, actual.slowThreshold);
    EXPECT_EQ(expected.errorThreshold, actual.errorThreshold);
    EXPECT_EQ(expected.slaDuration, actual.slaDuration);
    EXPECT_EQ(expected.slaPerMinute, actual.slaPerMinute);
}

struct QueryCase {
    std::string name;
    std::optional<CollectionPolicy> policy;
    Answers expected;
};

// A frequency has two ways of saying no: 0 before any policy is installed, and -1 once a policy is
// there but the feature is off. The on demand duration answers 0 in both states.
TEST(SnapshotPolicyTest, QueriesAnswerFromTheCurrentPolicy) {
    // occurrenceEnabled, occurrenceFrequency, periodic, onDemand, automaticEnabled, slow, error,
    // slaDuration, slaPerMinute
    const std::vector<QueryCase> cases = {
        {"no policy yet", std::nullopt, {false, 0, 0, 0, false, 0, 0, 0, 0}},
        {"empty policy: features off", CollectionPolicy(), {false, -1, -1, 0, false, 0, 0, 0, 0}},
        {"occurrence every 5th", occurrenceEvery(5), {true, 5, -1, 0, false, 0, 0, 0, 0}},
        {"occurrence off, frequency set", occurrenceEvery(5, false), {false, -1, -1, 0, false, 0, 0, 0, 0}},
        {"periodic every 3 min", periodicEvery(3), {false, -1, 3, 0, false, 0, 0, 0, 0}},
        {"periodic off, frequency set", periodicEvery(3, false), {false, -1, -1, 0, false, 0, 0, 0, 0}},
        {"on demand for 7 min", onDemandFor(7), {false, -1, -1, 7, false, 0, 0, 0, 0}},
        {"not collecting on demand", onDemandFor(7, false), {false, -1, -1, 0, false, 0, 0, 0, 0}},
        {"automatic on", automatic(true), {false, -1, -1, 0, true, 20, 10, 4, 2}},
        {"automatic off keeps its settings", automatic(false), {false, -1, -1, 0, false, 20, 10, 4, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLogger logger;
        // The temporary policy object lives until the end of this full expression, and answersOf
        // returns plain values, so nothing refers to the object afterwards.
        expectAnswers(c.expected, answersOf(*policyWith(logger, c.policy)));
    }
}

struct OccurrenceCase {
    std::string name;
    std::optional<CollectionPolicy> policy;
    std::uint32_t callCount;
    bool expected;
};

// A snapshot is due when the count is a non-zero multiple of the frequency: with 5, counts 5 and
// 10 qualify, 4 and 6 do not, and 0 is refused although 0 % 5 is 0. A frequency of -1 read as
// unsigned is 4294967295, so count 1 leaves a remainder of 1, and kMaxCount is the one non-zero
// count that is a multiple.
TEST(SnapshotPolicyTest, OccurrenceDecision) {
    constexpr std::uint32_t kMaxCount = 0xFFFFFFFFu;
    const std::vector<OccurrenceCase> cases = {
        {"no policy", std::nullopt, 5, false},
        {"every call, count 0", occurrenceEvery(1), 0, false},
        {"every call, first", occurrenceEvery(1), 1, true},
        {"every call, second", occurrenceEvery(1), 2, true},
        {"every call, largest count", occurrenceEvery(1), kMaxCount, true},
        {"every 5th, 4th call", occurrenceEvery(5), 4, false},
        {"every 5th, 5th call", occurrenceEvery(5), 5, true},
        {"every 5th, 6th call", occurrenceEvery(5), 6, false},
        {"every 5th, 10th call", occurrenceEvery(5), 10, true},
        {"every 5th, count 0", occurrenceEvery(5), 0, false},
        {"switched off", occurrenceEvery(1, false), 1, false},
        {"frequency 0 never divides", occurrenceEvery(0), 3, false},
        {"negative frequency reads unsigned, small count", occurrenceEvery(-1), 1, false},
        {"negative frequency reads unsigned, its multiple", occurrenceEvery(-1), kMaxCount, true},
        {"other features on only", automatic(true), 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLogger logger;
        EXPECT_EQ(c.expected, policyWith(logger, c.policy)->isSnapshotRequired(c.callCount));
    }
}

TEST(SnapshotPolicyTest, OccurrenceSnapshotIsLogged) {
    CapturingLogger logger;
    SnapshotPolicy policy(logger);
    policy.updatePolicy(occurrenceEvery(5));

    // Count 10 is a multiple of 5 and 11 is not. The single line expected below shows that the
    // refused call writes nothing.
    ASSERT_TRUE(policy.isSnapshotRequired(10));
    ASSERT_FALSE(policy.isSnapshotRequired(11));

    const auto lines = logger.lines();
    // Has to be an ASSERT: the checks after it index lines[0], which would be out of range on an
    // empty result.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("agent", lines[0].channel);
    EXPECT_EQ("unnamed", lines[0].component);
    EXPECT_EQ(LogLevel::DEBUG, lines[0].level);
    EXPECT_EQ("taking snapshot at occurrence 10", lines[0].message);
}

TEST(SnapshotPolicyTest, OnDemandCollectionIsReportedWithoutChangingTheDecision) {
    CapturingLogger logger;
    SnapshotPolicy policy(logger);
    CollectionPolicy onDemandOnly = onDemandFor(4);
    policy.updatePolicy(onDemandOnly);

    // On demand collection alone does not make the decision true. It only adds a line, built from
    // the remaining minutes, 3, and not from the duration, 4.
    EXPECT_FALSE(policy.isSnapshotRequired(1));
    EXPECT_EQ(std::vector<std::string>{"on demand snapshots will continue for 3 minutes"}, logger.messages());

    // Removes the earlier line, so an empty list after the next decision means that this decision
    // wrote nothing.
    logger.clear();
    policy.updatePolicy(onDemandFor(4, false));
    EXPECT_FALSE(policy.isSnapshotRequired(1));
    EXPECT_TRUE(logger.messages().empty());
}

TEST(SnapshotPolicyTest, NothingIsFormattedWhenDebugIsFilteredOut) {
    CapturingLogger logger(LogLevel::INFO);
    SnapshotPolicy policy(logger);
    // Both features are on because each has a DEBUG line of its own. At INFO neither may reach the
    // captured lines, while the decision still has to be true.
    CollectionPolicy both = onDemandFor(4);
    both.set_occurancesnapshotcollectionenabled(true);
    both.set_nthoccurance(1);
    policy.updatePolicy(both);

    EXPECT_TRUE(policy.isSnapshotRequired(1));
    EXPECT_TRUE(logger.lines().empty());
}

TEST(SnapshotPolicyTest, UpdateReplacesThePolicyWhole) {
    CapturingLogger logger;
    SnapshotPolicy policy(logger);
    CollectionPolicy first = periodicEvery(3);
    // The first policy also has occurrence snapshots on at 2. If that part survived the update,
    // the frequency would read 2 and count 2 would call for a snapshot.
    first.set_occurancesnapshotcollectionenabled(true);
    first.set_nthoccurance(2);
    policy.updatePolicy(first);
    ASSERT_EQ(3, policy.periodicSnapshotFrequency());

    policy.updatePolicy(automatic(true));

    expectAnswers({false, -1, -1, 0, true, 20, 10, 4, 2}, answersOf(policy));
    EXPECT_FALSE(policy.isSnapshotRequired(2));
}

TEST(SnapshotPolicyTest, KeepsItsOwnCopyOfThePolicy) {
    CapturingLogger logger;
    SnapshotPolicy policy(logger);
    CollectionPolicy given = occurrenceEvery(5);
    policy.updatePolicy(given);

    // Changes the caller's object after the update. If the policy shared it, the frequency would
    // now read -1, as the switch is off, and count 5 would be refused.
    given.set_nthoccurance(7);
    given.set_occurancesnapshotcollectionenabled(false);

    EXPECT_EQ(5, policy.occurrenceSnapshotFrequency());
    EXPECT_TRUE(policy.isSnapshotRequired(5));
}

// Transaction threads decide while the configuration thread keeps swapping the policy; each
// answer must come from one whole policy and no reader may touch a destroyed copy.
TEST(SnapshotPolicyTest, ReadersSeeWholePoliciesWhileTheyAreReplaced) {
    // At INFO the DEBUG line of each positive decision stays out of the capture, which would
    // otherwise grow for as long as the readers spin.
    CapturingLogger logger(LogLevel::INFO);
    SnapshotPolicy policy(logger);
    const CollectionPolicy everyCall = occurrenceEvery(1);
    // Same frequency, other switch: a reader can rightly get 1 or -1 and nothing else.
    const CollectionPolicy never = occurrenceEvery(1, false);
    // Has to come before the threads start: with no policy installed the frequency answers 0,
    // which the readers would count as wrong.
    policy.updatePolicy(everyCall);

    std::atomic<bool> stop{false};
    std::atomic<int> wrongAnswers{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::int32_t frequency = policy.occurrenceSnapshotFrequency();
                if (frequency != 1 && frequency != -1) {
                    ++wrongAnswers;
                }
                // The result is dropped because either answer can be right here, depending on
                // which policy is current. The call is there to run the decision path against the
                // updates.
                policy.isSnapshotRequired(1);
            }
        });
    }
    for (int i = 0; i < 5000; ++i) {
        // Even rounds install never and odd rounds everyCall. The last round is 4999, which is
        // odd, so the frequency read at the end must be 1.
        policy.updatePolicy(i % 2 == 0 ? never : everyCall);
    }
    // Set before the joins, since the readers loop until they see it. The joins then end their use
    // of the locals they capture by reference.
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }

    EXPECT_EQ(0, wrongAnswers.load());
    EXPECT_EQ(1, policy.occurrenceSnapshotFrequency());
}

}  // namespace
}  // namespace agent
}  // namespace vln
