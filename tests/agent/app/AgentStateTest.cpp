/*
 * Exercises the agent's state from its small value types up to the full application state:
 * identity exchange with the controller, version text, GUIDs, clock skew, scheduler lifetime,
 * controller compatibility and naming rules. The earlier tests use bare objects or a
 * TestAgentState, while the later ones build a real AppAgentState through a shared fixture.
 * Results are read from public fields, a delegate's counter and captured log lines, so exact log
 * wording is pinned as well as values. Config has to be set before the state is built, because
 * construction already acts on it: it logs, starts the scheduler and may throw.
 */
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentConfigRequest.pb.h"
#include "Config.pb.h"
#include "agent/app/AppAgentStateParts.h"
#include "agent/core/AgentRecords.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/ControllerVersion.h"
#include "agent/core/OSInfo.h"
#include "agent/core/Scheduler.h"
#include "agent/http/AgentControllerSession.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/metrics/MetricRegistry.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ManualTime.h"
#include "tests/support/TestAgentState.h"

namespace vln {
namespace agent {
namespace {

using test::CapturingLogger;
using test::TestAgentState;
namespace cfg = velanor::pb::Config;

// ---- Identity ----

TEST(AgentIdentityTest, FirstRequestOfARegistrationSendsApplicationMinusOneAndNoNode) {
    // A fresh identity holds -1 for its IDs. populateIn returns true for it and writes -1 as a
    // real value, but leaves the node ID unset.
    AgentIdentity identity;
    velanor::pb::Agent::AgentConfigRequest first;
    EXPECT_TRUE(identity.populateIn(first));
    ASSERT_TRUE(first.has_applicationid());
    EXPECT_EQ(-1, first.applicationid());
    EXPECT_FALSE(first.has_nodeid());

    identity.applicationId = 7;
    identity.nodeId = 12;
    velanor::pb::Agent::AgentConfigRequest later;
    // With application 7 and node 12 known, the result turns false and both IDs travel in the
    // request.
    EXPECT_FALSE(identity.populateIn(later));
    EXPECT_EQ(7, later.applicationid());
    EXPECT_EQ(12, later.nodeid());

    // Zero is treated differently from -1: the field is left out altogether. Presence is checked
    // rather than the value, because reading an unset field just yields a default.
    identity.applicationId = 0;
    velanor::pb::Agent::AgentConfigRequest zero;
    identity.populateIn(zero);
    EXPECT_FALSE(zero.has_applicationid());
}

TEST(AgentIdentityTest, TakesOnlyPresentFieldsThatDiffer) {
    AgentIdentity identity;
    identity.applicationId = 1;
    identity.componentId = 2;
    identity.nodeId = 3;
    identity.accountGUID = SharedText("account");
    identity.controllerGUID = SharedText("controller");

    // Every field here is present but equal to what the identity holds, so updateFrom must report
    // no change.
    velanor::pb::Agent::AgentConfigResponse same;
    same.set_applicationid(1);
    same.set_componentid(2);
    same.set_componentnodeid(3);
    same.set_accountguid("account");
    same.set_controllerguid("controller");
    EXPECT_FALSE(identity.updateFrom(same));
    // An empty response must leave the identity alone. Copying unset fields would overwrite good
    // IDs with defaults.
    EXPECT_FALSE(identity.updateFrom(velanor::pb::Agent::AgentConfigResponse()));

    // One present field that differs is enough for a true result, and the fields the response
    // lacks keep their old values.
    velanor::pb::Agent::AgentConfigResponse onlyController;
    onlyController.set_controllerguid("other");
    EXPECT_TRUE(identity.updateFrom(onlyController));
    EXPECT_EQ("other", identity.controllerGUID.text());
    EXPECT_EQ("account", identity.accountGUID.text());
    EXPECT_EQ(3, identity.nodeId);

    velanor::pb::Agent::AgentConfigResponse ids;
    ids.set_applicationid(10);
    ids.set_componentid(20);
    ids.set_componentnodeid(30);
    EXPECT_TRUE(identity.updateFrom(ids));
    // The text runs from node to application, the reverse of the order in which the IDs were set,
    // and leaves out both GUIDs.
    std::ostringstream text;
    text << identity;
    EXPECT_EQ("Node ID=30, Component ID=20, Application ID=10", text.str());
}

// ---- Version and node information ----

TEST(AgentVersionTest, PrintsAndDescribesItsCompatibility) {
    const struct {
        const char* version;
        const char* buildId;
        const char* printed;
        const char* compatibility;
    } cases[] = {
        {"", "b1", "0.0.0.0 (id: b1)", "0.0.0.0 compatible with 4.4.1.0 SHA b1"},
        {"21.7.4-283", "", "21.7.4-283 (id: )", "21.7.4-283 compatible with 4.4.1.0"},
    };
    for (const auto& c : cases) {
        const AgentVersion version(c.version, c.buildId);
        std::ostringstream text;
        text << version;
        EXPECT_EQ(c.printed, text.str());
        EXPECT_EQ(c.compatibility, version.withCompatibilityInfo());
    }
}

TEST(AppAgentInfoTest, MetadataKeepsTheFirstValueOfAName) {
    // The object is const and still accepts metadata, so anyone holding a const reference can add
    // names to it. A second value for a known name is ignored, not an error.
    const AppAgentInfo info;
    info.addMetadata("velanorHostName", "first");
    info.addMetadata("velanorHostName", "second");
    info.addMetadata("velanorContainerId", "c");
    EXPECT_EQ((std::map<utf8::string, utf8::string>{{"velanorContainerId", "c"}, {"velanorHostName", "first"}}),
              info.metadata);
}

// ---- GUIDs ----

TEST(GuidTest, VersionFourRandomUuidsInLowerCaseText) {
    TestAgentState state;
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string guid = state.generateGuid();
        // 32 hexadecimal digits plus 4 dashes make 36 characters. This is an ASSERT because the
        // checks below index fixed positions.
        ASSERT_EQ(36u, guid.size()) << guid;
        for (std::size_t position = 0; position < guid.size(); ++position) {
            const char c = guid[position];
            if (position == 8 || position == 13 || position == 18 || position == 23) {
                EXPECT_EQ('-', c) << guid;
            } else {
                EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << guid;
            }
        }
        // Position 14 is the first digit of the third group, which holds the UUID version.
        EXPECT_EQ('4', guid[14]) << guid;
        // The top two bits of this digit are the variant and must be binary 10, which leaves only
        // 8, 9, a and b.
        EXPECT_NE(std::string::npos, std::string("89ab").find(guid[19])) << guid;
        seen.insert(guid);
    }
    // A set drops duplicates, so any repeated GUID would make it smaller than 200. With 122 random
    // bits in each, a repeat would point to a broken random source and not to chance.
    EXPECT_EQ(200u, seen.size());
}

// ---- The base state ----

TEST(AgentStateTest, NewStateIsDisabledUnregisteredAndStartsFresh) {
    TestAgentState state;
    EXPECT_FALSE(state.enabled);
    EXPECT_FALSE(state.controllerInfoComplete);
    // -1 stands for an ID the controller has not yet assigned, the same value the first
    // registration request sends.
    EXPECT_EQ(-1, state.agentIdentity->applicationId);
    EXPECT_EQ(-1, state.agentIdentity->componentId);
    EXPECT_EQ(-1, state.agentIdentity->nodeId);
    EXPECT_TRUE(state.agentIdentity->accountGUID.text().empty());
    EXPECT_TRUE(state.agentIdentity->controllerGUID.text().empty());
    EXPECT_EQ("0", state.session->instanceId);
    EXPECT_EQ(0, state.getTimeSkew());
    EXPECT_EQ(TestAgentState::kStart, state.getAdjustedTimestamp());
    // The metric registry registered its limit while the state was built.
    EXPECT_TRUE(state.capturedLog().contains("Register node property velanor.agent.metricLimits: 5000"));
}

TEST(AgentStateTest, AdjustedTimestampFollowsTheControllerClock) {
    TestAgentState state;
    // The skew is signed and is added to the local time, so -5000 moves the adjusted timestamp
    // 5000 milliseconds back.
    state.setTimeSkew(-5000);
    EXPECT_EQ(-5000, state.getTimeSkew());
    EXPECT_EQ(TestAgentState::kStart - 5000, state.getAdjustedTimestamp());
}

// ---- The application agent state ----

// Records what is done to the schedulers a state makes.
class RecordingScheduler : public Scheduler {
public:
    // The vector belongs to the test and is held by reference. It has to outlive the scheduler,
    // whose destructor still writes to it.
    explicit RecordingScheduler(std::vector<std::string>& calls) : calls_(calls) {}
    ~RecordingScheduler() override { calls_.push_back("destroyed"); }

    void start() override { calls_.push_back("start"); }
    void stop() override { calls_.push_back("stop"); }
    // Timed actions are accepted and dropped, so no action ever runs and the recorded list holds
    // only lifecycle events.
    void registerTimedAction(const utf8::string&, std::chrono::nanoseconds, std::chrono::nanoseconds,
                             const std::function<void()>&) override {}
    void registerMutableTimedAction(const utf8::string&, std::chrono::nanoseconds,
                                    const std::function<void()>&) override {}
    void updateMutableTimedAction(const utf8::string&, std::chrono::nanoseconds) override {}
    bool runsOnThisThread() const override { return false; }

private:
    std::vector<std::string>& calls_;
};

class AppAgentStateTest : public ::testing::Test {
protected:
    AppAgentStateTest() {
        info.agentType = "NATIVE_SDK";
        // A value the constructor accepts. A later test raises it to 15001 to make construction
        // fail.
        config.maxEventsPerTimewindow = 100;
    }

    // The state is handed the fixture's own members. Tests keep the result in a local variable, so
    // it is destroyed before the logger, delegate and clock it was given.
    std::unique_ptr<AppAgentState> makeState() {
        return std::make_unique<AppAgentState>(appAgentStateParts(), info, config, logger, delegate, true, false,
                                               time.timeSource());
    }

    AppAgentInfo info;
    AppAgentConfig config;
    CapturingLogger logger;
    test::CountingAppAgentDelegate delegate;
    test::ManualTime time;
};

TEST_F(AppAgentStateTest, NewStateDescribesTheProcessAndStartsItsScheduler) {
    config.snapshotsDisabled = true;
    // Declared before the state so that it is destroyed after it, as the scheduler records calls
    // right up to its destruction.
    std::vector<std::string> schedulerCalls;
    // The time source pairs the manual clock with a scheduler factory. The factory notes the flag
    // it receives, so the plain "made" expected below proves the state asked for no final run.
    const TimeSource recorded{time.clock(), [&](bool finalRun) {
                                  schedulerCalls.push_back(finalRun ? "made with final run" : "made");
                                  return std::make_unique<RecordingScheduler>(schedulerCalls);
                              }};
    auto state =
        std::make_unique<AppAgentState>(appAgentStateParts(), info, config, logger, delegate, true, false, recorded);

    EXPECT_FALSE(state->enabled);
    EXPECT_FALSE(state->objectsRegisteredOnce);
    EXPECT_TRUE(state->customPocoRules.empty());
    // There is no rule list until the first setNamingRules call, so the pointer can be null and
    // must be checked before use.
    EXPECT_EQ(nullptr, state->namingRules.getNamingRules());
    EXPECT_TRUE(state->analyticsEndpointConfigured);
    EXPECT_FALSE(state->analyticsEnabled);
    EXPECT_TRUE(state->isSnapshotDisabled());
    // The accessor returns the very object that session points to, not a second session.
    EXPECT_EQ(state->session.get(), &state->appAgentSession());
    // Until a controller version has been reported, the feature counts as unsupported.
    EXPECT_FALSE(state->controllerCompatibilities.supportApplicationDiagnosticStackTraces());
    EXPECT_EQ((std::vector<std::string>{"made", "start"}), schedulerCalls);

    // Only the "env" channel is collected, since other parts of the state log during construction
    // too. The order of the lines is kept and checked.
    std::vector<std::string> env;
    for (const auto& line : logger.lines()) {
        if (line.channel == "env") {
            EXPECT_EQ(LogLevel::INFO, line.level);
            env.push_back(line.message);
        }
    }
    const std::string workingDirectory = std::filesystem::current_path().string();
    ASSERT_EQ(3u, env.size());
    EXPECT_EQ("All snapshots are disabled.", env[0]);
    EXPECT_EQ("Instrumenting process " + std::to_string(::getpid()) + " with working directory " + workingDirectory,
              env[1]);
    EXPECT_EQ("Running on OS: " + state->osInfo->osName + " (version " + state->osInfo->osVersion +
                  "), CPU architecture %" + state->osInfo->osArch,
              env[2]);

    // The scheduler stops before any member goes.
    state.reset();
    // Comparing the whole list also proves that stop came exactly once and before the destructor.
    EXPECT_EQ((std::vector<std::string>{"made", "start", "stop", "destroyed"}), schedulerCalls);
}

TEST_F(AppAgentStateTest, MembersAreBuiltOnTheStateAndRegisterWithIt) {
    const auto state = makeState();
    EXPECT_TRUE(logger.contains("Register node property velanor.agent.metricLimits: 5000"));
    // The manual clock does not advance by itself and the skew is still zero, so both readings
    // must match exactly.
    EXPECT_EQ(time.clock().wallMillis(), state->getAdjustedTimestamp());

    // The metric is added through the registry but collected through the state below, which shows
    // that the two are connected.
    void* const handle = state->metricRegistry->addMetric(
        std::make_shared<const std::string>("Custom Metrics|a"), MetricAggregatorType::SUM, MetricTimeRollupType::SUM,
        MetricClusterRollupType::COLLECTIVE, MetricHoleHandlingType::REGULAR_COUNTER);
    ASSERT_NE(nullptr, handle);
    std::list<metrics::MetricContainer*> containers;
    state->collectMetricContainers(containers);
    EXPECT_EQ(2u, containers.size()) << "the custom metric and the unmonitored backend calls";
}

TEST_F(AppAgentStateTest, AFailingMemberFailsTheWholeState) {
    config.maxEventsPerTimewindow = 15001;
    // The exception leaves through the constructor, so the caller never receives a half-built
    // state. C++ destroys the members that were already complete.
    EXPECT_THROW(makeState(), std::invalid_argument);
}

TEST_F(AppAgentStateTest, CompatibilitiesFollowTheControllerVersion) {
    const auto state = makeState();
    // The versions sit on either side of the boundary: 4-4-99 is still below 4-5-0 however high
    // its last part is. Both rows run on one state, so the second also shows that support can be
    // switched off again.
    const struct {
        const char* version;
        bool stackTraces;
        const char* line;
    } cases[] = {
        {"4-5-0", true, "Using a controller version that supports stack trace ADDs."},
        {"4-4-99", false,
         "Using a controller version which does not support stack trace ADDs. Stack traces will be sent as error "
         "ADDs."},
    };
    for (const auto& c : cases) {
        // Clearing first makes sure the expected line comes from this update and not from an
        // earlier one.
        logger.clear();
        state->updateControllerCompatibleFeatures(ControllerVersion(c.version, logger));
        EXPECT_EQ(c.stackTraces, state->controllerCompatibilities.supportApplicationDiagnosticStackTraces());
        EXPECT_TRUE(logger.contains(c.line)) << c.version;
    }
}

// ---- Custom "POCO" naming rules ----

cfg::Rule pocoRule(const std::string& name, std::int64_t updatedOn, int priority = 0) {
    cfg::Rule rule;
    rule.set_priority(priority);
    auto& summary = *rule.mutable_summary();
    summary.set_id("id-" + name);
    summary.set_type("rule");
    summary.set_accountid("account");
    summary.set_name(name);
    summary.set_updatedon(updatedOn);
    rule.mutable_txmatchrule()->set_type(cfg::TxMatchRule::CUSTOM);
    rule.mutable_txmatchrule()->mutable_txcustomrule()->set_txentrypointtype("POCO");
    return rule;
}

// Copies the rules into a new list on each call, because setNamingRules is handed ownership of it.
// The same vector can therefore be submitted again.
std::unique_ptr<cfg::RuleArr> ruleList(const std::vector<cfg::Rule>& rules) {
    auto list = std::make_unique<cfg::RuleArr>();
    for (const auto& rule : rules) {
        *list->add_rules() = rule;
    }
    return list;
}

TEST_F(AppAgentStateTest, PocoRulesAreTrackedByNameAndUpdateTime) {
    const auto state = makeState();
    // A custom rule too, but with another entry point. It stays among the three naming rules and
    // is not tracked as a POCO rule.
    cfg::Rule web = pocoRule("web", 0);
    web.mutable_txmatchrule()->mutable_txcustomrule()->set_txentrypointtype("WEB");
    const std::vector<cfg::Rule> rules = {pocoRule("a", 100), pocoRule("b", 200), web};

    state->setNamingRules(ruleList(rules), delegate);
    EXPECT_EQ(1, delegate.pocoRulesUpdated);
    EXPECT_EQ((std::unordered_map<std::string, std::int64_t>{{"a", 100}, {"b", 200}}), state->customPocoRules);
    EXPECT_EQ(3, state->namingRules.getNamingRules()->rules_size());
    EXPECT_TRUE(
        logger.contains("Successfully parsed naming configuration, with the following rules in order of priority:"));
    EXPECT_TRUE(logger.contains("Rule id-a: a ()"));

    // Equal content in a newly allocated list raises no notification, so the comparison goes by
    // name and update time, not by object.
    state->setNamingRules(ruleList(rules), delegate);
    EXPECT_EQ(1, delegate.pocoRulesUpdated);

    std::vector<cfg::Rule> changed = rules;
    // Only the update time of b moves, from 200 to 201, and that alone counts as a change.
    changed[1] = pocoRule("b", 201);
    state->setNamingRules(ruleList(changed), delegate);
    EXPECT_EQ(2, delegate.pocoRulesUpdated);
    EXPECT_EQ(201, state->customPocoRules.at("b"));

    // Removing rules is a change as well. The delegate is told once more and the tracked names are
    // emptied, though the web rule remains in the list.
    state->setNamingRules(ruleList({web}), delegate);
    EXPECT_EQ(3, delegate.pocoRulesUpdated);
    EXPECT_TRUE(state->customPocoRules.empty());
}

TEST_F(AppAgentStateTest, TwoPocoRulesOfOneNameKeepTheFirstAndRebuildEveryTime) {
    const auto state = makeState();
    // Sorted by priority first: the rule of priority 5 is the first of its name.
    const std::vector<cfg::Rule> rules = {pocoRule("same", 1, 1), pocoRule("same", 2, 5)};
    for (int call = 1; call <= 3; ++call) {
        state->setNamingRules(ruleList(rules), delegate);
        // The tracked map has room for only one of the two rules, and the delegate is notified on
        // every call even though the list never changes. With distinct names, as in the test
        // above, a repeated list stays silent.
        EXPECT_EQ(call, delegate.pocoRulesUpdated);
        EXPECT_EQ((std::unordered_map<std::string, std::int64_t>{{"same", 2}}), state->customPocoRules);
    }
}

TEST_F(AppAgentStateTest, ACustomRuleWithSeveralActionsIsWarnedAbout) {
    const auto state = makeState();
    cfg::Rule rule = pocoRule("multi", 1);
    // Two empty actions are enough, since the warning depends on how many there are and not on
    // what they contain.
    rule.mutable_txmatchrule()->mutable_txcustomrule()->add_actions();
    rule.mutable_txmatchrule()->mutable_txcustomrule()->add_actions();
    state->setNamingRules(ruleList({rule}), delegate);
    EXPECT_TRUE(logger.contains("Rule multi has 2 actions; only the first one will be used for naming"));
}

}  // namespace
}  // namespace agent
}  // namespace vln
