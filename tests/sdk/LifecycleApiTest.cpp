// Start-up and shutdown through the C interface, observed in the SDK's own log file.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "agent/concurrency/ForkGate.h"
#include "sdk/Context.h"
#include "sdk/PublicConfig.h"
#include "tests/sdk/TestAgent.h"
#include "tests/support/TempDirectory.h"
#include "velanor.h"

namespace vln {
namespace {

// Drives the SDK's C interface with test agents and judges it by return codes, the agents held in
// the global context and the text of a log file in a temporary directory. The fixture fills one
// complete configuration before each test, and tests adjust or replace it before calling init. The
// log is read only after termination, so the tests collect it once their calls are done. The
// global context is shared by the whole process, which is why the factory is installed again and
// the SDK terminated around each test.
const char* const kSecretAccessKey = "very-secret-key";

class LifecycleApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        sdk::getGlobalContext().setAgentFactory(agents_.factory());
        config_ = vln_config_init();
        vln_config_set_app_name(config_, "shop");
        vln_config_set_tier_name(config_, "web");
        vln_config_set_node_name(config_, "web-1");
        vln_config_set_controller_host(config_, "controller.example");
        vln_config_set_controller_account(config_, "acct");
        vln_config_set_controller_access_key(config_, kSecretAccessKey);
        // A directory per fixture object keeps the lines of one test out of the log searched by
        // another.
        vln_config_set_logging_log_dir(config_, directory_.path().c_str());
        // Some tests look for DEBUG lines, which a stricter minimum level would keep out of the
        // log.
        vln_config_set_logging_min_level(config_, VLN_LOG_LEVEL_TRACE);
    }

    // Also runs when an ASSERT leaves a test early. After terminateAndReadLog it is a second
    // termination in a row, which the SDK has to accept.
    void TearDown() override { vln_sdk_term(); }

    // The SDK log after termination, which flushes and closes it.
    std::string terminateAndReadLog() {
        vln_sdk_term();
        // A file that cannot be opened yields an empty string, so a check that some text is absent
        // only means something beside one that finds other text.
        std::ifstream file(directory_.path() + "/sdk.0.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    test::TempDirectory directory_;
    test::TestAgentFactory agents_;
    vln_config* config_ = nullptr;
};

TEST_F(LifecycleApiTest, InitWritesTheSdkLogWithoutSecretsAndCanRunAgainAfterTerm) {
    vln_config_set_controller_http_proxy_host(config_, "proxy.example");
    vln_config_set_controller_http_proxy_password(config_, "proxy-secret");
    ASSERT_EQ(vln_sdk_init(config_), 0);
    ASSERT_NE(*agents_.last, nullptr);

    const std::string log = terminateAndReadLog();
    EXPECT_NE(log.find("Initializing Velanor Native SDK 21.7.4-283"), std::string::npos) << log;
    // The test sets neither port nor ssl, so 80 and false are defaults. The expected text stops
    // after the proxy host, leaving the remaining proxy fields open.
    EXPECT_NE(log.find("Platform endpoint configuration: ControllerInfo { host=controller.example, port=80, "
                       "account=acct, ssl=false, ProxyInfo { host=proxy.example"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Creating default agent tenant: AgentInfo[NATIVE_SDK] { app=shop, tier=web, node=web-1 }"),
              std::string::npos);
    EXPECT_NE(log.find("Terminating Velanor Native SDK"), std::string::npos);
    EXPECT_EQ(log.find(kSecretAccessKey), std::string::npos);
    EXPECT_EQ(log.find("proxy-secret"), std::string::npos);

    // The same configuration is used again, so termination must leave it usable. The count covers
    // both runs: one agent each, two in total.
    EXPECT_EQ(vln_sdk_init(config_), 0);
    EXPECT_EQ(*agents_.created, 2);
}

TEST_F(LifecycleApiTest, RefusedConfigurationsReturnFailureWithTheirMessages) {
    ASSERT_EQ(vln_sdk_init(config_), 0);  // installs the SDK logger so refusals are visible
    vln_config unmarked;
    // Written explicitly so that the refusal does not depend on what the stack happened to hold.
    unmarked.initialized = 0;
    vln_config* incomplete = vln_config_init();
    vln_config_set_logging_log_dir(incomplete, directory_.path().c_str());

    EXPECT_EQ(vln_sdk_init(nullptr), -1);
    EXPECT_EQ(vln_sdk_init(&unmarked), -1);
    EXPECT_EQ(vln_sdk_init(incomplete), -1);

    const std::string log = terminateAndReadLog();
    // The first two calls give one message each and the incomplete configuration gives three, so a
    // single init has to report every missing field, in this order.
    const std::vector<std::string> expected = {
        "vln_sdk_init: E_INVALID_ARG: null config",
        "vln_sdk_init: E_INVALID_ARG: invalid config -- did you call vln_config_init before setting config?",
        "vln_sdk_init: E_INVALID_ARG: Missing/empty required field: controller.host",
        "vln_sdk_init: E_INVALID_ARG: Missing/empty required field: controller.account",
        "vln_sdk_init: E_INVALID_ARG: Missing/empty required field: controller.access_key",
    };
    // Each search starts where the previous match began, which enforces the order. The match
    // itself is not skipped, so two equal entries here would both be satisfied by one log line.
    std::size_t position = 0;
    for (const auto& line : expected) {
        const auto found = log.find(line, position);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        position = found;
    }
}

TEST_F(LifecycleApiTest, InitWaitGivesUpAfterItsTimeOutAndEndsWhenAgentsAreReady) {
    vln_config_set_init_timeout_ms(config_, 30);
    ASSERT_EQ(vln_sdk_init(config_), 0);
    std::string log = terminateAndReadLog();
    EXPECT_NE(log.find("Waiting for agents to be ready"), std::string::npos);
    EXPECT_NE(log.find("Waited 30ms, but not every agent was ready -- proceeding, but some BTs may be skipped"),
              std::string::npos);

    // An agent that completes its first exchange while vln_sdk_init waits releases the wait.
    vln_config_set_init_timeout_ms(config_, -1);
    sdk::getGlobalContext().setAgentFactory([](const sdk::ControllerInfo& controllerInfo, const sdk::AgentInfo& info,
                                               const sdk::AgentConfig&, const sdk::LoggingConfig&,
                                               sdk::AgentInitializationWatcher& watcher, bool) {
        auto agent = std::make_unique<test::TestAgent>(controllerInfo, info, watcher);
        // Moving the unique_ptr hands over ownership without relocating the agent, so the raw
        // pointer still points to it. Enabling on another thread lets the factory return, so
        // readiness can arrive during the wait.
        std::thread([raw = agent.get()] { raw->enable(); }).detach();
        return std::unique_ptr<sdk::IAgent>(std::move(agent));
    });
    ASSERT_EQ(vln_sdk_init(config_), 0);
    // The text now covers both runs. "Waiting" does not contain "Waited", so the lines that
    // announce a wait do not disturb the comparison.
    log = terminateAndReadLog();
    // The log file is appended to: the only "Waited" line is the first run's.
    EXPECT_EQ(log.find("Waited"), log.rfind("Waited"));
}

// A child whose fork gave up on a thread inside the logging core (here the forking thread itself
// was inside, as when a signal handler forked) may have inherited the core's locks held: it starts
// its agent all the same, with its SDK log off, and opens no log file. It reports by its exit
// status: 1 when init failed or made no agent, 2 when it wrote a log.
TEST_F(LifecycleApiTest, AChildWhoseForkGaveUpOnTheLogStartsItsAgentWithTheLogOff) {
    const pid_t child = fork();
    if (child == 0) {
        // The default action of SIGALRM ends the process, so a child stuck on a lock fails the
        // WIFEXITED check instead of blocking waitpid forever.
        alarm(60);
        {
            // The gate object keeps this thread inside while the same thread closes for a fork, so
            // the close cannot succeed by waiting. The scope ends before init, so the agent starts
            // with the thread outside again.
            const agent::ForkGate interrupted;
            agent::ForkGate::closeForFork();
            agent::ForkGate::openInChild();
        }
        sdk::getGlobalContext().setAgentFactory(agents_.factory());
        vln_config_set_init_timeout_ms(config_, 0);
        const bool started = vln_sdk_init(config_) == 0 && *agents_.last != nullptr;
        vln_sdk_term();
        const bool logged = std::ifstream(directory_.path() + "/sdk.0.log").is_open();
        // _exit skips destructors and exit handlers, so the child neither runs the remaining tests
        // nor cleans up the fixture the parent still uses. A failed start takes precedence over a
        // written log.
        _exit(!started ? 1 : logged ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status is only meaningful after a normal exit, not after a signal.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LifecycleApiTest, AppContextsAddedBeforeInitAreCreatedByIt) {
    vln_context_config* contextConfig = vln_context_config_init("billing");
    vln_context_config_set_node_name(contextConfig, "billing-1");
    EXPECT_EQ(vln_sdk_add_app_context(contextConfig), 0);
    // Adding only records the context at this point; its agent appears during init.
    EXPECT_EQ(sdk::getGlobalContext().getAgent("billing"), nullptr);

    ASSERT_EQ(vln_sdk_init(config_), 0);
    const sdk::IAgent* billing = sdk::getGlobalContext().getAgent("billing");
    ASSERT_NE(billing, nullptr);
    // No app name was set for this context, so it takes "shop" from the main configuration, while
    // the node name is its own.
    EXPECT_EQ(billing->agentInfo().app, "shop");
    EXPECT_EQ(billing->agentInfo().node, "billing-1");

    // A name that already has an agent gets no configuration to add.
    EXPECT_EQ(vln_context_config_init("billing"), nullptr);

    // Without a node name the context is refused, unlike an empty app or tier name, which falls
    // back to a default.
    vln_context_config* nameless = vln_context_config_init("noname");
    EXPECT_EQ(vln_sdk_add_app_context(nameless), -1);

    vln_sdk_remove_app_context(nullptr);
    vln_sdk_remove_app_context("unknown");
    vln_sdk_remove_app_context("billing");
    EXPECT_EQ(sdk::getGlobalContext().getAgent("billing"), nullptr);

    const std::string log = terminateAndReadLog();
    EXPECT_NE(log.find("vln_sdk_add_app_context: E_INVALID_ARG: empty node name for agent noname"), std::string::npos);
}

TEST_F(LifecycleApiTest, EachEmptyNameOfAnAppContextGetsItsOwnNote) {
    struct Case {
        const char* context;
        const char* app;
        const char* tier;
        bool appNote;
        bool tierNote;
    };
    const Case cases[] = {
        {"both-set", "a", "t", false, false},
        {"no-app", "", "t", true, false},
        {"no-tier", "a", "", false, true},
        {"no-names", "", "", true, true},
    };
    ASSERT_EQ(vln_sdk_init(config_), 0);
    for (const Case& c : cases) {
        vln_context_config* contextConfig = vln_context_config_init(c.context);
        vln_context_config_set_app_name(contextConfig, c.app);
        vln_context_config_set_tier_name(contextConfig, c.tier);
        vln_context_config_set_node_name(contextConfig, "n");
        EXPECT_EQ(vln_sdk_add_app_context(contextConfig), 0) << c.context;
    }

    const std::string log = terminateAndReadLog();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.context);
        // The context name and the newline tie a note to one case, since all four cases write to
        // the same log.
        const std::string agent = std::string(" default values will be used for agent ") + c.context + "\n";
        // Comparing with the flag checks both directions: "no-app" must have the app note and must
        // lack the tier note.
        EXPECT_EQ(log.find("|DEBUG|Agent| vln_sdk_add_app_context: empty app name," + agent) != std::string::npos,
                  c.appNote);
        EXPECT_EQ(log.find("|DEBUG|Agent| vln_sdk_add_app_context: empty tier name," + agent) != std::string::npos,
                  c.tierNote);
    }
}

}  // namespace
}  // namespace vln
