/*
 * Exercises the snapshot decisions SnapshotInfo makes for one business transaction: error
 * snapshots limited per minute, periodic snapshots counted in ticks, and diagnostic sessions with
 * a quota and a duration. Time passes only when a test says so, through completedOneMinute,
 * updatePeriodicSnapshotTimer or the manual clock, and these are independent of each other. Most
 * tests set a collection policy, add a session and then ask for decisions, reporting each snapshot
 * they start. Refusals and session changes are also checked through the captured log lines.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentConfigRequest.pb.h"
#include "agent/snapshots/SnapshotInfo.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ManualClock.h"

namespace vln {
namespace agent {
namespace {

using CollectionPolicy = SnapshotPolicy::CollectionPolicy;
using velanor::pb::Agent::DiagnosticSession;

// The count is the session's quota of snapshots per minute. The GUID identifies the session:
// adding one whose GUID is already running changes nothing.
DiagnosticSession session(const std::string& guid, std::int32_t perMinute) {
    DiagnosticSession result;
    result.set_btid(7);
    result.set_sessionguid(guid);
    result.set_count(perMinute);
    return result;
}

// Members are initialised in declaration order, so logger and clock must stay above refusalLines
// and info, which are built from them.
class SnapshotInfoTest : public ::testing::Test {
protected:
    void usePolicy(const CollectionPolicy& policy) { info.policy().updatePolicy(policy); }

    // Decisions of one minute: how many of the starts get a diagnostic snapshot.
    int diagnosticSnapshotsOf(int starts) {
        int taken = 0;
        for (int i = 0; i < starts; ++i) {
            // Plays the part of a request: ask first, and report the start only when the answer is
            // yes. The reported starts are what use up the session's quota.
            if (info.isDiagnosticSnapshotRequired()) {
                info.startedSnapshot();
                ++taken;
            }
        }
        return taken;
    }

    test::CapturingLogger logger;
    test::ManualClock clock;
    RepeatedLineLimit refusalLines{clock};
    SnapshotInfo info{logger};
};

TEST_F(SnapshotInfoTest, TwoErrorSnapshotsAMinuteThenTheThirdIsRefusedUntilTheMinuteRolls) {
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(info.startErrorSnapshot(refusalLines));
    }
    EXPECT_FALSE(info.startErrorSnapshot(refusalLines));
    EXPECT_EQ(logger.count("Per bt error snapshot limit hit, curr/max 2 2"), 1u);

    // Giving one back frees one place within the same minute: 2 taken less 1 returned lets one
    // more start through, and the next is refused again.
    info.returnErrorSnapshot();
    EXPECT_TRUE(info.startErrorSnapshot(refusalLines));
    EXPECT_FALSE(info.startErrorSnapshot(refusalLines));

    // The roll has already put the count at 0 when the snapshot comes back. A count of -1 would
    // let a third start through, which the last check here would catch.
    info.completedOneMinute();
    info.returnErrorSnapshot();
    EXPECT_TRUE(info.startErrorSnapshot(refusalLines)) << "a snapshot given back after the roll leaves the count at 0";
    EXPECT_TRUE(info.startErrorSnapshot(refusalLines));
    EXPECT_FALSE(info.startErrorSnapshot(refusalLines));
}

// Every error of a busy transaction after the minute's second snapshot is refused: its line
// comes a few times a minute, and the first of a later minute counts those held back.
TEST_F(SnapshotInfoTest, RefusalsAreLoggedAFewTimesAMinuteWithOneCountOfTheHeldBack) {
    constexpr int kRefused = 1000;
    for (int minute = 0; minute < 2; ++minute) {
        ASSERT_TRUE(info.startErrorSnapshot(refusalLines));
        ASSERT_TRUE(info.startErrorSnapshot(refusalLines));
        for (int i = 0; i < kRefused; ++i) {
            ASSERT_FALSE(info.startErrorSnapshot(refusalLines));
        }
        // Two separate minutes have to move: this call renews the transaction's two snapshots,
        // while the clock renews the number of lines that refusalLines lets through.
        info.completedOneMinute();
        clock.advance(std::chrono::minutes(1));
    }
    const std::size_t written = RepeatedLineLimit::kDefaultLinesPerMinute;
    EXPECT_EQ(logger.count("Per bt error snapshot limit hit, curr/max 2 2"), 2 * written);
    // Each minute writes its full share of refusal lines. The one extra message is the total held
    // back in the first minute, written when the second minute's first refusal arrives. The second
    // minute's own total is not written, because no refusal follows it.
    EXPECT_EQ(logger.messages().size(), 2 * written + 1);
    // The total names the line by its unfilled pattern, with %1% and %2% in place of the numbers.
    EXPECT_EQ(logger.count("Held back " + std::to_string(kRefused - written) +
                           " lines like \"Per bt error snapshot limit hit, curr/max %1% %2%\" since the last one"),
              1u);
}

TEST_F(SnapshotInfoTest, ThreadsAskingAtOnceTakeExactlyTheMinutesTwoErrorSnapshots) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> taken{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                // Threads spin until all of them have been created, so that their calls overlap.
                // Without the gate, early threads could finish before later ones exist and the
                // race would hardly be tried.
                while (!go.load()) {
                }
                if (info.startErrorSnapshot(refusalLines)) {
                    ++taken;
                }
            });
        }
        go = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
        // Checked only after every join: the count is final then, and a failing ASSERT leaves the
        // function without destroying a thread that is still joinable.
        ASSERT_EQ(taken.load(), 2) << "round " << round;
        // Renews the two places, so each round starts from a count of 0.
        info.completedOneMinute();
    }
}

TEST_F(SnapshotInfoTest, PeriodicSnapshotIsDueAfterTheConfiguredTicksAndOnlyOnce) {
    CollectionPolicy policy;
    policy.set_collectsnapshotforeverynminutesenabled(true);
    policy.set_minutefrequency(3);
    usePolicy(policy);

    // With a frequency of 3, neither zero nor two ticks are enough. The fourth tick below goes one
    // past what is needed, and the surplus is not carried over to a second snapshot.
    EXPECT_FALSE(info.isPeriodicSnapshotRequired());
    info.updatePeriodicSnapshotTimer();
    info.updatePeriodicSnapshotTimer();
    EXPECT_FALSE(info.isPeriodicSnapshotRequired());
    info.updatePeriodicSnapshotTimer();
    // Ticks without a start accumulate; one start takes the snapshot and restarts the count.
    info.updatePeriodicSnapshotTimer();
    EXPECT_TRUE(info.isPeriodicSnapshotRequired());
    EXPECT_FALSE(info.isPeriodicSnapshotRequired());

    // Two ticks are gathered, then one passes while collection is off. Had the two survived, the
    // single tick after switching on again would make three and a snapshot would be due.
    info.updatePeriodicSnapshotTimer();
    info.updatePeriodicSnapshotTimer();
    policy.set_collectsnapshotforeverynminutesenabled(false);
    usePolicy(policy);
    info.updatePeriodicSnapshotTimer();
    policy.set_collectsnapshotforeverynminutesenabled(true);
    usePolicy(policy);
    info.updatePeriodicSnapshotTimer();
    // Switching off reset the count: one tick since is not enough.
    EXPECT_FALSE(info.isPeriodicSnapshotRequired());
}

// The smallest useful interval: one tick is enough, yet a second start within the same minute
// still gets nothing.
TEST_F(SnapshotInfoTest, EveryMinuteTickMakesTheNextStartPeriodicWithAFrequencyOfOne) {
    CollectionPolicy policy;
    policy.set_collectsnapshotforeverynminutesenabled(true);
    policy.set_minutefrequency(1);
    usePolicy(policy);
    for (int minute = 0; minute < 3; ++minute) {
        info.updatePeriodicSnapshotTimer();
        EXPECT_TRUE(info.isPeriodicSnapshotRequired());
        EXPECT_FALSE(info.isPeriodicSnapshotRequired());
    }
}

TEST_F(SnapshotInfoTest, OnDemandSessionTakesItsQuotaEachMinuteUntilItsDurationEnds) {
    CollectionPolicy policy;
    policy.set_collectingondemandsnapshots(true);
    // The duration comes from the policy and the quota from the session: 5 minutes at 2 snapshots
    // each, however many starts ask.
    policy.set_ondemandsnapshotcollectiondurationinminutes(5);
    usePolicy(policy);
    info.addOnDemandSession(session("g-1", 2));
    EXPECT_EQ(info.sessionType(), SnapshotInfo::ON_DEMAND);
    EXPECT_EQ(info.getDiagnosticSessionSummaryMessage(), "[Manual Diagnostic Session]");
    EXPECT_TRUE(logger.contains("Diagnostic session g-1 type 0 requires 2 snapshots per minute"));

    for (int minute = 0; minute < 5; ++minute) {
        EXPECT_EQ(diagnosticSnapshotsOf(4), 2) << "minute " << minute;
        info.completedOneMinute();
    }
    // After the fifth roll the session is over, so the same four starts get nothing, and both its
    // type and its GUID are cleared.
    EXPECT_EQ(diagnosticSnapshotsOf(4), 0);
    EXPECT_EQ(info.sessionType(), SnapshotInfo::NONE);
    EXPECT_EQ(info.sessionGuid(), "");
    EXPECT_TRUE(logger.contains("resetting session g-1"));
}

TEST_F(SnapshotInfoTest, OnDemandSessionEndsAtOnceWhenThePolicyCollectsNone) {
    // The policy is left at its defaults here, so the session's quota of 2 never comes into play.
    info.addOnDemandSession(session("g-1", 2));
    EXPECT_FALSE(info.isDiagnosticSnapshotRequired());
    EXPECT_EQ(info.sessionType(), SnapshotInfo::NONE);
}

TEST_F(SnapshotInfoTest, TheRunningSessionIsKeptWithItsCountsAndAnotherReplacesIt) {
    CollectionPolicy policy;
    policy.set_collectingondemandsnapshots(true);
    policy.set_ondemandsnapshotcollectiondurationinminutes(10);
    policy.set_onslaviolationsnapshotcollectiondurationinminutes(10);
    usePolicy(policy);
    info.addAutomaticSession(session("auto", 3), "slow");
    EXPECT_EQ(diagnosticSnapshotsOf(2), 2);

    // The same GUID again, with a larger quota and another message. Both are ignored: the quota
    // stays at 3, and with 2 already taken just 1 of the next 5 starts gets a snapshot.
    info.addAutomaticSession(session("auto", 9), "other");
    EXPECT_TRUE(logger.contains("Ignoring diagnostic session update, session autoalready running"));
    EXPECT_EQ(info.getDiagnosticSessionSummaryMessage(), "slow");
    EXPECT_EQ(diagnosticSnapshotsOf(5), 1);

    // A new GUID restarts the minute's count, whatever the kind.
    info.addOnDemandSession(session("manual", 2));
    EXPECT_EQ(info.sessionType(), SnapshotInfo::ON_DEMAND);
    // Three snapshots were already taken in this minute, which would exceed the new quota of 2 if
    // the count were carried over.
    EXPECT_EQ(diagnosticSnapshotsOf(5), 2);
}

// Whether DEBUG lines are written or not, a running session has its quota of snapshots and none
// is due without one; the quota's DEBUG line is written at every decision while DEBUG is on.
TEST(SnapshotInfoLevelTest, TheSessionDecidesAtEveryLevelAndTheQuotaLineFollowsTheLevel) {
    // Both quotaLines and taken are totals over four decisions. TRACE includes DEBUG, so it gives
    // one quota line per decision, 4 in all, even without a session; INFO gives none.
    struct Case {
        LogLevel level;
        bool withSession;
        int taken;
        std::size_t quotaLines;
    };
    const std::vector<Case> cases = {
        {LogLevel::TRACE, true, 2, 4},
        {LogLevel::TRACE, false, 0, 4},
        {LogLevel::INFO, true, 2, 0},
        {LogLevel::INFO, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << (c.withSession ? " with" : " without") << " session");
        // The level is fixed when the logger is built and the lines are counted from zero, so each
        // case needs its own logger and SnapshotInfo instead of the fixture's.
        test::CapturingLogger logger(c.level);
        SnapshotInfo info(logger);
        CollectionPolicy policy;
        policy.set_collectingondemandsnapshots(true);
        policy.set_ondemandsnapshotcollectiondurationinminutes(10);
        info.policy().updatePolicy(policy);
        if (c.withSession) {
            info.addOnDemandSession(session("g-1", 2));
        }
        int taken = 0;
        for (int i = 0; i < 4; ++i) {
            if (info.isDiagnosticSnapshotRequired()) {
                info.startedSnapshot();
                ++taken;
            }
        }
        EXPECT_EQ(c.taken, taken);
        EXPECT_EQ(c.quotaLines, logger.count("lastMinuteSnapshotCount"));
    }
}

TEST_F(SnapshotInfoTest, WithoutASessionNothingIsDueAndNothingIsCounted) {
    EXPECT_FALSE(info.isDiagnosticSnapshotRequired());
    // Reports a start while no session is running; the quota of 1 given to the session below must
    // still be whole.
    info.startedSnapshot();
    CollectionPolicy policy;
    policy.set_onslaviolationsnapshotcollectiondurationinminutes(5);
    usePolicy(policy);
    info.addAutomaticSession(session("a", 1), "x");
    // The earlier start outside a session did not use up this minute's one snapshot.
    EXPECT_EQ(diagnosticSnapshotsOf(3), 1);
}

TEST_F(SnapshotInfoTest, AutomaticSessionsNeedCollectionOnNoSessionAndThePassedQuietTime) {
    // The three obstacles are met one after another: automatic collection switched off, a session
    // already running, and the quiet time after an automatic session.
    EXPECT_FALSE(info.canStartSLAViolationDiagnosticSession());
    EXPECT_TRUE(logger.contains("Automatic collection disabled for business transaction"));

    CollectionPolicy policy;
    policy.set_automaticcollectionenabled(true);
    policy.set_collectingondemandsnapshots(true);
    policy.set_ondemandsnapshotcollectiondurationinminutes(1);
    usePolicy(policy);
    EXPECT_TRUE(info.canStartSLAViolationDiagnosticSession());

    info.addOnDemandSession(session("manual", 1));
    EXPECT_FALSE(info.canStartSLAViolationDiagnosticSession());
    EXPECT_TRUE(logger.contains("Skip automatic diagnostic session as session manual is in progress"));
    // Clears the manual session, so that from here on only the quiet time can cause a refusal.
    info.resetSession();

    // Starts a quiet time of 30 minutes. Each pass rolls a minute before asking, so the asks after
    // rolls 1 to 30 are refused and the one after roll 31 succeeds, which gives 30 refusals.
    info.startSLAViolationDiagnosticSession(30);
    int refused = 0;
    for (;;) {
        info.completedOneMinute();
        if (info.canStartSLAViolationDiagnosticSession()) {
            break;
        }
        ++refused;
    }
    EXPECT_EQ(refused, 30);
    EXPECT_TRUE(logger.contains("Skip automatic diagnostic session as quiet time is in progress 30 30"));
}

}  // namespace
}  // namespace agent
}  // namespace vln
