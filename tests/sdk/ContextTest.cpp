/*
 * Drives Context through its life: contexts added before init wait, init creates the logger, the
 * default agent and then the waiting contexts, later ones are created at once, and reset takes
 * everything down so that init can run again. The fixture passes in factories that make test
 * agents and a capturing logger, so the tests can see which agents were made and what was logged.
 * Lookups by handle, name and guid are checked against the same object. Log checks are possible
 * only after init, because the logger doesn't exist earlier.
 */
#include "sdk/Context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <google/protobuf/stubs/logging.h>

#include "agent/core/NullLogger.h"
#include "sdk/Backend.h"
#include "tests/sdk/RecordingHandles.h"
#include "tests/sdk/TestAgent.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace {

using sdk::AgentInfo;
using sdk::Config;
using test::CapturingLogger;
using test::TestAgent;

// Holds what init needs to create a default agent. The agent type is left out; the logged
// NATIVE_SDK shows that Context supplies it.
Config completeConfig() {
    Config config;
    config.agentInfo.app = "shop";
    config.agentInfo.tier = "web";
    config.agentInfo.node = "web-1";
    config.controllerInfo.host = "controller";
    config.controllerInfo.port = 80;
    config.controllerInfo.account = "acct";
    config.controllerInfo.accessKey = "secret-key";
    return config;
}

// The type and the entry point type are filled in because a valid AgentInfo needs them, so a test
// decides validity through the three names alone.
AgentInfo contextInfo(const std::string& app, const std::string& tier, const std::string& node) {
    AgentInfo info;
    info.app = app;
    info.tier = tier;
    info.node = node;
    info.agentType = "NATIVE_SDK";
    info.overflowEntryPointType = "WEB";
    return info;
}

class ContextTest : public ::testing::Test {
protected:
    // Context owns the logger made by the callback, and logger_ merely remembers its address. It
    // is null until the first init and dangles after reset, so it may be read again only once
    // another init has made a new logger.
    ContextTest()
        : context_(std::make_unique<agent::NullLogger>(), agents_.factory(), [this](const sdk::LoggingConfig&) {
              auto logger = std::make_unique<CapturingLogger>();
              logger_ = logger.get();
              return logger;
          }) {}

    // The casts hold because the fixture's factory makes only TestAgent objects. A null result
    // stays null, so tests can compare it.
    TestAgent* defaultAgent() { return static_cast<TestAgent*>(context_.getDefaultAgent()); }
    TestAgent* agent(const std::string& name) { return static_cast<TestAgent*>(context_.getAgent(name)); }

    // The order matters: the constructor of context_ uses agents_, and as the last member context_
    // is destroyed first, while what its callbacks refer to still exists.
    test::TestAgentFactory agents_;
    CapturingLogger* logger_ = nullptr;
    sdk::Context context_;
};

TEST_F(ContextTest, InitCreatesTheDefaultAgentOnceAndIgnoresASecondConfiguration) {
    ASSERT_TRUE(context_.init(completeConfig()));
    EXPECT_TRUE(logger_->contains("Initializing Velanor Native SDK 21.7.4-283"));
    EXPECT_TRUE(logger_->contains(
        "Platform endpoint configuration: ControllerInfo { host=controller, port=80, account=acct, ssl=false }"));
    EXPECT_TRUE(
        logger_->contains("Creating default agent tenant: AgentInfo[NATIVE_SDK] { app=shop, tier=web, node=web-1 }"));
    // Looks through every captured line, since the access key could slip into any of them.
    for (const auto& message : logger_->messages()) {
        EXPECT_EQ(message.find("secret-key"), std::string::npos) << message;
    }
    ASSERT_NE(defaultAgent(), nullptr);

    Config other = completeConfig();
    other.agentInfo.app = "other";
    // A second init reports success without doing anything: one agent was created, and it still
    // carries the first application name.
    EXPECT_TRUE(context_.init(other));
    EXPECT_EQ(*agents_.created, 1);
    EXPECT_EQ(defaultAgent()->agentInfo().app, "shop");
}

TEST_F(ContextTest, InitWithoutControllerSettingsFailsAndKeepsContextsPending) {
    // There is no agent to create yet, so the context is stored and its empty names are accepted
    // for now.
    ASSERT_TRUE(context_.addTenant("billing", contextInfo("", "", "billing-1")));
    Config incomplete = completeConfig();
    incomplete.controllerInfo.accessKey.clear();

    EXPECT_FALSE(context_.init(incomplete));
    EXPECT_TRUE(logger_->contains("Controller info or default agent info are invalid -- cannot initialize SDK"));
    EXPECT_EQ(context_.getDefaultAgent(), nullptr);

    // The failed attempt must leave the object ready for another init, with the waiting context
    // still in place.
    ASSERT_TRUE(context_.init(completeConfig()));
    ASSERT_NE(agent("billing"), nullptr);
    // Missing names of a pending context come from the default agent's.
    EXPECT_EQ(agent("billing")->agentInfo().app, "shop");
    EXPECT_EQ(agent("billing")->agentInfo().tier, "web");
    EXPECT_EQ(agent("billing")->agentInfo().node, "billing-1");
}

// A missing node name is not an error. The SDK runs without a default agent, and the factory isn't
// called.
TEST_F(ContextTest, InitWithoutNodeNameHasNoDefaultAgent) {
    Config config = completeConfig();
    config.agentInfo.node.clear();
    EXPECT_TRUE(context_.init(config));
    EXPECT_EQ(context_.getDefaultAgent(), nullptr);
    EXPECT_EQ(*agents_.created, 0);
}

TEST_F(ContextTest, FailedAgentCreationIsReportedAndFailsInit) {
    struct Case {
        std::function<void()> thrower;
        std::string message;
    };
    // One case for each kind of failure: invalid_argument has its own message, other standard
    // exceptions pass on their text, and a thrown int has no text to show.
    const std::vector<Case> cases = {
        {[] { throw std::invalid_argument("bad name"); },
         "Creating agent failed because on invalid configuration: bad name."},
        {[] { throw std::runtime_error("boom"); }, "Creating agent failed with exception: boom."},
        {[] { throw 42; }, "Creating agent failed."},
    };
    for (const auto& c : cases) {
        // Captures the case by reference, which is fine because init calls the factory within the
        // same round. As a failed init leaves Context uninitialised, the next round runs through
        // agent creation again.
        context_.setAgentFactory([&c](const sdk::ControllerInfo&, const AgentInfo&, const sdk::AgentConfig&,
                                      const sdk::LoggingConfig&, sdk::AgentInitializationWatcher&,
                                      bool) -> std::unique_ptr<sdk::IAgent> {
            c.thrower();
            return nullptr;
        });
        EXPECT_FALSE(context_.init(completeConfig()));
        EXPECT_TRUE(logger_->contains(c.message)) << c.message;
    }
}

TEST_F(ContextTest, PendingContextKeepsTheLastTextsAndExistingNamesAreRefused) {
    ASSERT_TRUE(context_.addTenant("billing", contextInfo("a", "b", "n1")));
    // Until init, adding a name again replaces the stored texts, so "c" and "n2" win over "a" and
    // "n1".
    ASSERT_TRUE(context_.addTenant("billing", contextInfo("c", "d", "n2")));
    EXPECT_TRUE(logger_ == nullptr);  // nothing visible before the SDK logger exists
    ASSERT_TRUE(context_.init(completeConfig()));
    EXPECT_EQ(agent("billing")->agentInfo().app, "c");
    EXPECT_EQ(agent("billing")->agentInfo().node, "n2");
    EXPECT_TRUE(context_.doesTenantExist("billing"));

    // Now that the agent exists, the same call is refused and doesn't change it.
    EXPECT_FALSE(context_.addTenant("billing", contextInfo("x", "y", "z")));
    EXPECT_TRUE(logger_->contains("Cannot start tenant billing: agent already exists"));
}

TEST_F(ContextTest, ContextWithIncompleteControllerOfItsOwnIsRefused) {
    ASSERT_TRUE(context_.init(completeConfig()));
    AgentInfo info = contextInfo("a", "b", "c");
    sdk::ControllerInfo own;
    // With a host alone the settings are incomplete. Context refuses them and doesn't fall back to
    // the endpoint given at init.
    own.host = "elsewhere";
    info.setControllerInfo(own);
    EXPECT_FALSE(context_.addTenant("other", info));
    EXPECT_TRUE(logger_->contains("ControllerInfo fom AgentInfo is not valid"));

    own.account = "acct2";
    own.accessKey = "key2";
    info.setControllerInfo(own);
    // The refused attempt left nothing behind, so the same name can be used.
    ASSERT_TRUE(context_.addTenant("other", info));
    EXPECT_EQ(agent("other")->controllerInfo().host, "elsewhere");
}

TEST_F(ContextTest, RemoveTenantStopsAndDestroysOnlyCreatedAgents) {
    ASSERT_TRUE(context_.init(completeConfig()));
    ASSERT_TRUE(context_.addTenant("billing", contextInfo("a", "b", "c")));
    // Removing an unknown name does nothing, and the other context must survive it.
    context_.removeTenant("unknown");
    ASSERT_NE(agent("billing"), nullptr);
    context_.removeTenant("billing");
    EXPECT_EQ(agent("billing"), nullptr);
    EXPECT_FALSE(context_.doesTenantExist("billing"));
}

// Checks text, level, channel and order of the lines written while contexts are added and removed.
TEST_F(ContextTest, AppContextLinesNameTheContextAndItsSettings) {
    ASSERT_TRUE(context_.init(completeConfig()));
    ASSERT_TRUE(context_.addTenant("billing", contextInfo("a", "b", "c")));
    context_.removeTenant("billing");
    AgentInfo own = contextInfo("a", "b", "d");
    sdk::ControllerInfo controller;
    controller.host = "elsewhere";
    controller.port = 8090;
    controller.account = "acct2";
    controller.accessKey = "key2";
    own.setControllerInfo(controller);
    ASSERT_TRUE(context_.addTenant("other", own));
    // The empty node name makes the info invalid once Context is initialised, so no agent is
    // created.
    EXPECT_FALSE(context_.addTenant("lost", contextInfo("a", "b", "")));

    const std::pair<sdk::LogLevel, std::string> expected[] = {
        {sdk::LogLevel::INFO, "Adding app context billing with default platform endpoint configuration"},
        {sdk::LogLevel::INFO, "Creating agent tenant billing with: AgentInfo[NATIVE_SDK] { app=a, tier=b, node=c }"},
        {sdk::LogLevel::DEBUG, "Stopping agent tenant: AgentInfo[NATIVE_SDK] { app=a, tier=b, node=c }"},
        {sdk::LogLevel::DEBUG, "Removing agent tenant: AgentInfo[NATIVE_SDK] { app=a, tier=b, node=c }"},
        {sdk::LogLevel::INFO,
         "Adding app context other with platform endpoint configuration ControllerInfo { "
         "host=elsewhere, port=8090, account=acct2, ssl=false }"},
        {sdk::LogLevel::ERROR,
         "Cannot start tenant lost: invalid info: AgentInfo[NATIVE_SDK] { app=a, tier=b, node= }"},
    };
    const auto lines = logger_->lines();
    auto line = lines.begin();
    for (const auto& [level, message] : expected) {
        const std::string& text = message;  // a lambda may not capture a structured binding before C++20
        // Each search starts at the previous match, so a line that exists but comes too early
        // isn't found. Unrelated lines in between are allowed.
        line = std::find_if(line, lines.end(), [&](const auto& l) { return l.message == text; });
        ASSERT_NE(line, lines.end()) << "missing or out of order: " << message;
        EXPECT_EQ(line->level, level) << message;
        EXPECT_EQ(line->channel, "Agent");
    }
}

TEST_F(ContextTest, HandleLookupAsksTheDefaultAgentFirstThenTheContexts) {
    // Only the addresses of these variables are used, as handles that a test agent can be told to
    // hold.
    int defaultHandle = 0;
    int contextHandle = 0;
    int strayHandle = 0;
    EXPECT_EQ(context_.getAgentForBusinessTransaction(&defaultHandle), nullptr);  // before init

    ASSERT_TRUE(context_.init(completeConfig()));
    ASSERT_TRUE(context_.addTenant("billing", contextInfo("a", "b", "c")));
    defaultAgent()->hold(&defaultHandle);
    agent("billing")->hold(&contextHandle);

    EXPECT_EQ(context_.getAgentForBusinessTransaction(&defaultHandle), defaultAgent());
    EXPECT_EQ(context_.getAgentForExitCall(&contextHandle), agent("billing"));
    // No agent holds this handle, so the lookup ends with null and doesn't fall back to the
    // default agent.
    EXPECT_EQ(context_.getAgentForEvent(&strayHandle), nullptr);
    EXPECT_EQ(context_.getAgentForEvent(nullptr), nullptr);
    // An empty context name stands for the default agent.
    EXPECT_EQ(context_.getAgentForContext(""), defaultAgent());
    EXPECT_EQ(context_.getAgentForContext("billing"), agent("billing"));

    // An agent taken out of reach is found no more, by handle or by name.
    context_.removeTenant("billing");
    EXPECT_EQ(context_.getAgentForExitCall(&contextHandle), nullptr);
    EXPECT_EQ(context_.getAgentForBusinessTransaction(&defaultHandle), defaultAgent());
    context_.reset();
    EXPECT_EQ(context_.getAgentForBusinessTransaction(&defaultHandle), nullptr);
    EXPECT_EQ(context_.getAgentForContext(""), nullptr);
}

TEST_F(ContextTest, WaitUntilReadyCountsOnlyLiveReadyAgents) {
    EXPECT_FALSE(context_.waitUntilReady(10));  // not initialised
    ASSERT_TRUE(context_.init(completeConfig()));
    // The default agent exists but isn't enabled yet, so neither a zero nor a short timeout may
    // report readiness.
    EXPECT_FALSE(context_.waitUntilReady(0));
    EXPECT_FALSE(context_.waitUntilReady(5));

    // The agent pointer is fetched here, before the thread starts, so the thread itself doesn't
    // use context_. The wait below with -1 has no time limit and ends only when the agent is
    // enabled.
    std::thread enabler([agent = defaultAgent()] { agent->enable(); });
    EXPECT_TRUE(context_.waitUntilReady(-1));
    // Must come before the reset, which destroys the agent the thread works on.
    enabler.join();
    EXPECT_TRUE(context_.waitUntilReady(5));

    // A new initialisation waits for its own agents, not for those that were ready before.
    context_.reset();
    ASSERT_TRUE(context_.init(completeConfig()));
    EXPECT_FALSE(context_.waitUntilReady(5));
    defaultAgent()->enable();
    EXPECT_TRUE(context_.waitUntilReady(5));
}

TEST_F(ContextTest, ResetStopsAgentsAndForgetsEverything) {
    ASSERT_TRUE(context_.init(completeConfig()));
    ASSERT_TRUE(context_.createBackend("HTTP", "payments"));
    context_.reset();
    EXPECT_EQ(context_.getDefaultAgent(), nullptr);
    EXPECT_EQ(context_.getBackend("payments"), nullptr);
    // With the logger gone, even the most severe level is not logged.
    EXPECT_FALSE(context_.shouldLog("Agent", sdk::LogLevel::FATAL));
    context_.reset();  // resetting twice changes nothing

    // A reset object can be initialised again and creates a new default agent.
    ASSERT_TRUE(context_.init(completeConfig()));
    EXPECT_NE(context_.getDefaultAgent(), nullptr);
}

// The SDK logger is deleted at reset: from then on the library's complaints must not reach it.
TEST_F(ContextTest, TheProtobufLibrarysComplaintsGoToTheSdkLoggerUntilReset) {
    ASSERT_TRUE(context_.init(completeConfig()));
    GOOGLE_LOG(WARNING) << "while initialised";
    EXPECT_TRUE(logger_->contains("while initialised"));

    context_.reset();
    ::testing::internal::CaptureStderr();
    // Protobuf has its default handler back, which writes to stderr. Capturing has to start before
    // this line.
    GOOGLE_LOG(WARNING) << "after reset";
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("after reset"), std::string::npos);
}

TEST_F(ContextTest, ABackendNameIsDeclaredOnce) {
    EXPECT_TRUE(context_.createBackend("HTTP", "payments"));
    // The name alone decides: another type doesn't make it a new backend, and the first
    // declaration stays.
    EXPECT_FALSE(context_.createBackend("DB", "payments"));
    ASSERT_NE(context_.getBackend("payments"), nullptr);
    EXPECT_EQ(context_.getBackend("payments")->subtype(), "HTTP");
}

TEST_F(ContextTest, AGuidIsStoredOnceUntilRemoved) {
    // The registry hands back the same address, so it keeps pointers to these objects and makes no
    // copies.
    test::RecordingTransaction first;
    test::RecordingTransaction second;
    EXPECT_TRUE(context_.storeBusinessTransactionInGuidRegistry(&first, "g1"));
    EXPECT_EQ(first.guid, "g1");
    // Refused even for the transaction that already holds this guid; storing it twice is not
    // treated as success.
    EXPECT_FALSE(context_.storeBusinessTransactionInGuidRegistry(&first, "g1"));
    EXPECT_FALSE(context_.storeBusinessTransactionInGuidRegistry(&second, "g1"));
    EXPECT_EQ(context_.getBusinessTransactionFromGuidRegistry("g1"), &first);
    // A refused transaction must not be given the guid, or two of them would carry the same one.
    EXPECT_EQ(second.guid, "");

    // The exit-call store is separate.
    test::RecordingExitCall exitCall;
    EXPECT_TRUE(context_.storeExitCallInGuidRegistry(&exitCall, "g1"));
    EXPECT_EQ(exitCall.guid, "g1");
    context_.removeBusinessTransactionFromGuidRegistry("g1");
    EXPECT_EQ(context_.getBusinessTransactionFromGuidRegistry("g1"), nullptr);
    // The same guid was used in both stores, and removing the transaction must leave the exit call
    // in place.
    EXPECT_EQ(context_.getExitCallFromGuidRegistry("g1"), &exitCall);
}

}  // namespace
}  // namespace vln
