// The configuration request sent through the real transport to the controller stand-in: the
// node's registration, the later polls, and what an answer does to the agent state.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <unistd.h>

#include "AppAgentConfigRequest.pb.h"
#include "Config.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "ErrorMonitor.pb.h"
#include "agent/app/AgentConfigRequest.h"
#include "agent/app/AppAgent.h"
#include "agent/backends/Backend.h"
#include "agent/backends/BackendConfigList.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/backends/ExitCallProperties.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/core/OSInfo.h"
#include "agent/core/OperationsManager.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/SlotSending.h"
#include "agent/snapshots/ErrorRegistry.h"
#include "agent/snapshots/SensitiveDataFilterManager.h"
#include "agent/snapshots/SnapshotManager.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"
#include "tests/agent/http/AppAgentOverLoopback.h"
#include "tests/support/DataGathererRecords.h"

namespace vln {
namespace test {
namespace {

using agent::AppAgentState;
using agent::http::AgentConfigRequest;
using velanor::pb::Agent::AgentConfigResponse;
using Body = velanor::pb::Agent::AgentConfigRequest;
using namespace std::chrono_literals;

// Becomes the instance id once a registration is accepted, so later requests go to the path with
// 77 in it.
constexpr std::int64_t kMachineId = 77;

std::string configPath(const std::string& instanceId) {
    return "/controller/instance/" + instanceId + "/applicationConfiguration_PB_2";
}

// The smallest accepted answer: success and no section at all. Tests poll with it to see what
// stays in force when the controller leaves something out.
AgentConfigResponse accepted() {
    AgentConfigResponse response;
    response.set_issuccess(true);
    return response;
}

// The controller's answer to a node's first request.
AgentConfigResponse registration() {
    // The four ids differ (77, 3, 5, 9), so that one stored in the place of another shows in the
    // assertions.
    AgentConfigResponse response = accepted();
    response.set_machineid(kMachineId);
    response.set_applicationid(3);
    response.set_componentid(5);
    response.set_componentnodeid(9);
    response.set_accountkey("acct-key");
    response.set_accountguid("account-guid");
    response.set_controllerguid("controller-guid");
    response.set_controllerversion("21-5-0-100");
    return response;
}

// Appends without looking for the name: adding "disable-agent" twice gives two pairs in that
// order, which the test of the agent's switch relies on.
void addNodeProperty(AgentConfigResponse& response, const std::string& name, const std::string& value) {
    auto* pair = response.mutable_nodeproperties()->add_namevaluepairs();
    pair->set_name(name);
    pair->set_value(value);
}

// Each name serves as the rule's id as well. The result is used in two ways: its rules are copied
// into the naming section, or the whole message is serialized into an undeclared field.
velanor::pb::Config::RuleArr rules(const std::vector<std::string>& names) {
    velanor::pb::Config::RuleArr list;
    for (const std::string& name : names) {
        auto* summary = list.add_rules()->mutable_summary();
        summary->set_id(name);
        summary->set_type("TX_MATCH_RULE");
        summary->set_accountid("1");
        summary->set_name(name);
    }
    return list;
}

// Empty both when no rules are held and when the held list has none. The order of the answer is
// kept, so the comparisons below check it too.
std::vector<std::string> ruleNames(const AppAgentState& state) {
    std::vector<std::string> names;
    if (const auto current = state.namingRules.getNamingRules()) {
        for (const auto& rule : current->rules()) {
            names.push_back(rule.summary().name());
        }
    }
    return names;
}

// A repeated name keeps its last value only, and the order is lost. Tests that care about either
// look at the repeated field itself.
std::map<std::string, std::string> pairs(
    const google::protobuf::RepeatedPtrField<velanor::pb::Common::NameValuePair>& list) {
    std::map<std::string, std::string> result;
    for (const auto& pair : list) {
        result[pair.name()] = pair.value();
    }
    return result;
}

// The controller's rule for web calls: named by their port alone.
velanor::pb::Config::BackendConfig webCallsByPort() {
    // With PORT as the only naming property, a call to shop on 8080 is named "8080", which differs
    // from the name the default rules give it.
    velanor::pb::Config::BackendConfig rule;
    rule.set_id("1");
    rule.set_name("web calls by port");
    rule.set_priority(0);
    rule.set_backendtype("HTTP");
    rule.set_isenabled(true);
    rule.set_iscorrelationenabled(true);
    *rule.add_namingconfigs() = agent::identifyingPropertyNode("PORT");
    return rule;
}

// The name the backend naming rules held give a web call to host shop on port 8080; empty while
// no rule names it.
std::string webCallName(AppAgentState& state) {
    // May create the backend in the state's registry, so this is no pure read; the tests call it
    // with the agent lock held.
    agent::ExitCallProperties call{"HTTP", "HTTP", {}, "", true};
    call.properties.addProperty("HOST", "shop");
    call.properties.addProperty("PORT", "8080");
    const std::shared_ptr<agent::Backend> backend = state.backendRegistry->getOrCreateBackend(call);
    return backend ? backend->displayName() : std::string();
}

// Drives one configuration exchange at a time: a test adjusts the parts, starts the agent, polls
// with a prepared answer, then checks the request body that was sent and the state that the answer
// left behind.
class AgentConfigRequests : public AppAgentOverLoopback {
protected:
    // These stand before startAgent, as do the changes that single tests make to the parts.
    AgentConfigRequests() {
        parts.info.uniqueHostId = "host-7";
        parts.info.metadata = {{"runtimeInfo", "native 1.2"}, {"zone", "eu-1"}};
    }

    // Asks the agent anew at each call, because a re-registration replaces the state. A test that
    // wants to watch the old one keeps its own pointer.
    std::shared_ptr<AppAgentState> state() const { return agent->appAgentState(); }

    // The poll as the agent sends it: the request built for the current state, parked in the
    // configuration slot and sent.
    Body poll(StandInResponse answer) {
        return exchange<Body>([&] {
            // One state serves the whole exchange: its instance id picks the path the answer is
            // queued on, its session holds the slot, and the request is built from it.
            std::shared_ptr<AppAgentState> current = state();
            controller.respondOnce(configPath(current->session->instanceId), std::move(answer));
            agent::http::sendInSlot(current->appAgentSession().configSlot,
                                    std::make_shared<AgentConfigRequest>(*agent, current), client);
        });
    }
    // For answers that carry a message; the overload above also takes bare statuses such as 503,
    // which bring no configuration.
    Body poll(const AgentConfigResponse& response) { return poll(StandInResponse::protobuf(response)); }

    bool slotInFlight() {
        // Takes the agent lock itself, so tests call this after their own hold has ended.
        agent::ExclusiveAgentLock hold(delegate.lock);
        return state()->appAgentSession().configSlot.inFlight();
    }
};

// Looks at the request of a node the controller does not know yet: it describes itself in full,
// while everything that only an answer can supply is absent or -1.
TEST_F(AgentConfigRequests, TheFirstRequestRegistersTheNodeWithItsHostAndProcess) {
    startAgent();

    const Body body = poll(registration());

    const RecordedRequest sent = controller.requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    // The instance id is still "0" here, since the path was chosen before the answer with machine
    // id 77 arrived.
    EXPECT_EQ(sent.target, configPath("0"));
    EXPECT_EQ(sent.header("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(body.applicationid(), -1);
    EXPECT_FALSE(body.has_nodeid());
    EXPECT_FALSE(body.has_accountkey());
    EXPECT_FALSE(body.has_exitcallinforequest());
    // Neither of the two configuration flags behind the supported features is set in this test,
    // and then the whole message is left out rather than sent with false values.
    EXPECT_FALSE(body.has_supportedfeatures());
    EXPECT_EQ(body.agenttype(), "NATIVE_SDK");
    EXPECT_EQ(body.applicationname(), "shop");
    EXPECT_EQ(body.componentname(), "checkout");
    EXPECT_EQ(body.componentnodename(), "checkout-1");
    EXPECT_EQ(body.nodeuniqueid(), "checkout-1");
    // Presence and value are checked apart: the field must be sent explicitly as false, which
    // reading the value alone could not tell from a field left out.
    EXPECT_TRUE(body.has_reusenodename());
    EXPECT_FALSE(body.reusenodename());
    EXPECT_FALSE(body.has_nodenameprefix());
    EXPECT_EQ(body.jvminfo(), "native 1.2");
    const auto metadata = pairs(body.nodemetadata());
    // The runtime information has a field of its own, checked just above, and must not be sent a
    // second time among the metadata; the other entry, zone, stays there.
    EXPECT_EQ(metadata.count("runtimeInfo"), 0u);
    EXPECT_EQ(metadata.at("zone"), "eu-1");
    const auto machine = pairs(body.machineinfo());
    // Size and order are checked on the repeated field, because the map made from it would hide a
    // duplicate or a changed order.
    ASSERT_EQ(body.machineinfo_size(), 3);
    EXPECT_EQ(body.machineinfo(0).name(), "os.name");
    EXPECT_EQ(body.machineinfo(1).name(), "os.arch");
    EXPECT_EQ(body.machineinfo(2).name(), "os.version");
    EXPECT_EQ(machine.at("os.name"), state()->osInfo->osName);
    EXPECT_EQ(body.installdir(), state()->osInfo->workingDirectory);
    EXPECT_EQ(body.processid(), std::to_string(::getpid()));
    EXPECT_EQ(pairs(body.environmentvariables()).count("PATH"), 1u);
    EXPECT_EQ(body.numberoflicenseunits(), 1);
    EXPECT_TRUE(body.initialregistrationattempt());
    EXPECT_EQ(body.uniquehostinformation(), "host-7");
    EXPECT_EQ(body.agentversion(), "21.7.4-283 compatible with 4.4.1.0");
    EXPECT_TRUE(body.fullconfigrequested());
    EXPECT_TRUE(body.supportsdevmode());
    EXPECT_TRUE(body.has_forceagentregistrationconfig());
    EXPECT_FALSE(body.forceagentregistrationconfig());
    EXPECT_EQ(body.appagentoperationstatus_size(), 0);
    EXPECT_TRUE(log->contains("Backend Config 2.0 support disabled, this agent will use legacy backend config"));
    EXPECT_TRUE(log->contains("Agent config request:\n{"));
}

TEST_F(AgentConfigRequests, TheFeaturesAskedForFollowTheAgentConfiguration) {
    // Set before the agent starts. Together the two flags make the supported-features message
    // appear, which the first request of an agent without them lacks.
    parts.config.transactionMatchPointConfigV2 = true;
    parts.config.backendConfigV2 = true;
    startAgent();

    // Only the request matters here, so the answer is a plain 503 that configures nothing.
    const Body body = poll(StandInResponse::withStatus(503));

    EXPECT_TRUE(body.supportedfeatures().transactionmatchpointconfigv2());
    EXPECT_TRUE(body.supportedfeatures().backendconfigv2());
    EXPECT_TRUE(log->contains("Backend Config 2.0 support enabled"));
}

// Values of variables named for secrets, and passwords in URLs, never leave the process nor
// reach the log, whatever the sensitive-data filters say; the filters redact what they name
// besides.
TEST_F(AgentConfigRequests, SecretEnvironmentValuesAreRedactedWhateverTheFilters) {
    // Covers several ways a name can point to a secret: key, password, token, secret, passwd and
    // auth. The mixed case of Api_Token shows that the match does not depend on upper case, and
    // the distinct values let a search of the log tell which one got out.
    const std::map<std::string, std::string> secrets = {{"VLN_SDK_CONTROLLER_ACCESS_KEY", "ak-9f8e7d"},
                                                        {"VLN_SDK_CONTROLLER_HTTP_PROXY_PASSWORD", "pw-5c4b3a"},
                                                        {"VLN_TEST_Api_Token", "tk-1a2b3c"},
                                                        {"VLN_TEST_CLIENT_SECRET", "sc-7h8i9j"},
                                                        {"VLN_TEST_DB_PASSWD", "pd-3k4l5m"},
                                                        {"VLN_TEST_AUTH_HEADER", "Bearer br-6n7o8p"}};
    for (const auto& [name, value] : secrets) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ::setenv("VLN_TEST_DATABASE_URL", "postgres://u:url-4q5r6s@db/app", 1);
    ::setenv("VLN_TEST_INTERNAL_NOTE", "note-value", 1);
    ::setenv("VLN_TEST_PLAIN", "plain-value", 1);
    // In the second row the pattern is in lower case while the variable is VLN_TEST_INTERNAL_NOTE,
    // so the filter has to match without regard to case for the note to become "****".
    const struct {
        const char* filters;
        const char* internalNote;
    } cases[] = {
        {"", "note-value"},
        // A filter for environment variables replaces the built-in ones.
        {R"({"dataFilters":[{"appliesTo":"env-vars","matchPattern":".*internal.*"}]})", "****"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filters);
        startAgent();
        // Must come before the poll, since the environment is collected and redacted when the
        // request is built.
        state()->sensitiveDataFilterManager->reset(c.filters);

        const auto environment = pairs(poll(StandInResponse::withStatus(503)).environmentvariables());

        for (const auto& [name, value] : secrets) {
            EXPECT_EQ(environment.at(name), "****") << name;
            // The request body is written to the log as well, so a value redacted only in what is
            // sent would still show up here.
            EXPECT_EQ(log->count(value), 0u) << name;
        }
        // Only the password inside the URL is replaced; the user, the host and the path stay
        // readable.
        EXPECT_EQ(environment.at("VLN_TEST_DATABASE_URL"), "postgres://u:****@db/app");
        EXPECT_EQ(log->count("url-4q5r6s"), 0u);
        EXPECT_EQ(environment.at("VLN_TEST_INTERNAL_NOTE"), c.internalNote);
        EXPECT_EQ(environment.at("VLN_TEST_PLAIN"), "plain-value");
        // Proves that variable values do reach the log in this run; without it, the zero counts
        // above would also hold if nothing had been logged.
        EXPECT_TRUE(log->contains("plain-value"));
    }
    // The variables belong to the whole process and would otherwise turn up in the requests of the
    // tests that run after this one.
    for (const auto& [name, value] : secrets) {
        ::unsetenv(name.c_str());
    }
    ::unsetenv("VLN_TEST_DATABASE_URL");
    ::unsetenv("VLN_TEST_INTERNAL_NOTE");
    ::unsetenv("VLN_TEST_PLAIN");
}

TEST_F(AgentConfigRequests, TheUniqueHostIdComesFromTheConfigurationElseTheEnvironmentElseTheHost) {
    // The fixture's configured id is cleared, since the two sources behind it are consulted only
    // when the configuration names none.
    parts.info.uniqueHostId = agent::utf8::string();
    startAgent();
    ::setenv("UNIQUE_HOST_ID", "", 1);
    // The variable is set after the agent started and removed before the next poll, so each
    // request has to read it afresh instead of keeping what held at the start.
    EXPECT_EQ(poll(StandInResponse::withStatus(503)).uniquehostinformation(), "");
    ::unsetenv("UNIQUE_HOST_ID");
    // With neither a configured id nor the variable, the request falls back to the id that the
    // state's host information gives.
    EXPECT_EQ(poll(StandInResponse::withStatus(503)).uniquehostinformation(), state()->osInfo->getUniqueHostId());
}

TEST_F(AgentConfigRequests, AnAcceptedRegistrationConfiguresTheStateAndSwitchesTheAgentOn) {
    startAgent();
    AgentConfigResponse answer = registration();
    addNodeProperty(answer, "velanor.agent.metricLimits", "700");
    // Calling the mutable accessor is enough to make the section present, though empty. The agent
    // then has error rules of its own type, whose unset flags lead to kLoggedErrorsIgnored below.
    answer.mutable_errorconfiguration();

    poll(answer);

    const std::shared_ptr<AppAgentState> registered = state();
    EXPECT_EQ(registered->agentIdentity->applicationId, 3);
    EXPECT_EQ(registered->agentIdentity->componentId, 5);
    EXPECT_EQ(registered->agentIdentity->nodeId, 9);
    EXPECT_EQ(registered->agentIdentity->accountGUID.text(), "account-guid");
    EXPECT_EQ(registered->agentIdentity->controllerGUID.text(), "controller-guid");
    EXPECT_EQ(registered->session->accountKey, "acct-key");
    // The machine id 77, kept as text: from now on it is the part of the request path that was
    // "0".
    EXPECT_EQ(registered->session->instanceId, "77");
    // The controller sent "21-5-0-100": the dashes become dots and the fourth part is dropped.
    EXPECT_EQ(registered->session->controllerVersion, "21.5.0");
    {
        // Reading the version through the agent takes proof that the lock is held, here shared;
        // the inner block ends the hold before the next poll.
        agent::SharedAgentLock held(delegate.lock);
        EXPECT_EQ(agent->getControllerVersion(held), "21.5.0");
    }
    EXPECT_TRUE(registered->controllerCompatibilities.supportApplicationDiagnosticStackTraces());
    EXPECT_TRUE(registered->controllerCompatibilities.supportCPPTypeInCallGraph());
    // Registers with a default of 5000 and gets 700 back: the value from the answer wins over the
    // default named at registration.
    EXPECT_EQ(
        registered->nodePropertiesManager->registerNodeProperty("velanor.agent.metricLimits", 5000, agent::kSwitchRange)
            .value(),
        700u);
    EXPECT_EQ(registered->errorRegistry->getLoggingIgnoreType(), agent::ErrorRegistry::kLoggedErrorsIgnored);
    EXPECT_TRUE(registered->enabled);
    EXPECT_EQ(parts.delegate.initialized, 1);
    EXPECT_TRUE(log->contains("Registration information received Node ID=9, Component ID=5, Application ID=3"));
    EXPECT_TRUE(log->contains("Connection to the Controller [version: 21.5.0] established successfully."));
    EXPECT_TRUE(log->contains("Using a controller version that supports stack trace ADDs."));
    EXPECT_TRUE(log->contains("Initial config update completed"));
    EXPECT_FALSE(slotInFlight());

    // The second answer differs from the held version only in the dropped fourth part (101 instead
    // of 100) and repeats no ids. It must neither announce the connection again nor count as a
    // second initialization.
    AgentConfigResponse again = accepted();
    again.set_controllerversion("21-5-0-101");
    const Body later = poll(again);

    EXPECT_EQ(controller.requests().at(1).target, configPath("77"));
    // Ids and account key of the first answer now identify the node, so the descriptive fields
    // that registered it are no longer sent, as the absences below show.
    EXPECT_EQ(later.nodeid(), 9);
    EXPECT_EQ(later.applicationid(), 3);
    EXPECT_EQ(later.accountkey(), "acct-key");
    // No answer has brought a stamp for exit calls so far, and -1 is sent in its place; in the
    // first request the message was missing altogether.
    EXPECT_EQ(later.exitcallinforequest().configurationtimestamp(), -1);
    EXPECT_FALSE(later.has_applicationname());
    EXPECT_EQ(later.environmentvariables_size(), 0);
    EXPECT_FALSE(later.has_agentversion());
    EXPECT_EQ(log->count("Connection to the Controller [version: "), 1u);
    EXPECT_EQ(log->count("Initial config update completed"), 1u);
    EXPECT_EQ(parts.delegate.initialized, 1);
}

// Identifiers go into every request, header and upload: an answer with an oversized one is
// refused whole, while an oversized version or property value is refused alone.
TEST_F(AgentConfigRequests, OversizedTextsOfAnAnswerAreRefused) {
    // 4 << 20 is 4194304, the size that the expected log lines name.
    const std::string huge(4 << 20, 'g');
    const struct {
        // The setters are overloaded; the declared type of this member picks the overload that
        // takes a const std::string&, so that one loop can drive all four fields.
        void (AgentConfigResponse::*set)(const std::string&);
        const char* line;
        // Whether the text is one of the identifiers whose excess refuses the whole answer; for
        // the version, only that text is dropped and the rest applies.
        bool identity;
    } cases[] = {
        {&AgentConfigResponse::set_accountguid,
         "Refused config answer: accountGUID of 4194304 bytes is longer than 256", true},
        {&AgentConfigResponse::set_controllerguid,
         "Refused config answer: controllerGUID of 4194304 bytes is longer than 256", true},
        {&AgentConfigResponse::set_accountkey, "Refused config answer: accountKey of 4194304 bytes is longer than 256",
         true},
        {&AgentConfigResponse::set_controllerversion,
         "Ignored controllerVersion of 4194304 bytes in config answer, longer than 256", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        startAgent();
        AgentConfigResponse answer = registration();
        (answer.*c.set)(huge);
        // Both property values are unacceptable, one by its length and one by its sign. In the row
        // of the version the answer as a whole is taken, so there it is the property check itself
        // that has to turn them away.
        addNodeProperty(answer, "velanor.agent.metricLimits", huge);
        addNodeProperty(answer, "max-business-transactions", "-1");

        poll(answer);

        const std::shared_ptr<AppAgentState> current = state();
        EXPECT_TRUE(log->contains(c.line));
        // A refused answer leaves the agent off with node id -1; an answer whose version alone was
        // ignored registers node 9 and switches it on.
        EXPECT_EQ(current->enabled, !c.identity);
        EXPECT_EQ(current->agentIdentity->nodeId, c.identity ? -1 : 9);
        EXPECT_LE(current->agentIdentity->accountGUID.text().size(), 256u);
        EXPECT_LE(current->agentIdentity->controllerGUID.text().size(), 256u);
        EXPECT_LE(current->session->accountKey.size(), 256u);
        EXPECT_LE(current->session->controllerVersion.size(), 256u);
        agent::NodePropertiesManager& properties = *current->nodePropertiesManager;
        // Asked with 0 as the default but answered with 5000, and 50 for the next one: the
        // properties were registered before with these values, and neither the huge text nor "-1"
        // replaced them.
        EXPECT_EQ(properties.registerNodeProperty("velanor.agent.metricLimits", 0, agent::kSwitchRange).value(), 5000u);
        EXPECT_EQ(properties.registerNodeProperty("max-business-transactions", 0, agent::kSwitchRange).value(), 50u);
    }
}

// The section is taken only when it carries its time stamp, and then replaces what was held.
TEST_F(AgentConfigRequests, HttpDataGatherersReplaceTheHeldOnesWhenTheirSectionIsStamped) {
    startAgent();
    AgentConfigResponse answer = registration();
    auto* section = answer.mutable_datagatherers();
    section->set_timestamp(1);
    auto* first = section->add_httpdatagathererconfigs();
    *first = test::httpDataGatherer(4, true, true);
    // The name q comes twice, and the later display name wins: the kept map has q as "Search" and
    // p as "Page".
    for (const auto& [name, shown] : {std::pair{"q", "Query"}, std::pair{"q", "Search"}, std::pair{"p", "Page"}}) {
        auto* parameter = first->add_requestparameters();
        parameter->set_name(name);
        parameter->set_displayname(shown);
    }
    first->add_cookienames("sid");
    first->add_headers("Accept");
    first->add_sessionkeys("cart");
    *section->add_httpdatagathererconfigs() = test::httpDataGatherer(4, false, false);
    *section->add_httpdatagathererconfigs() = test::httpDataGatherer(6, false, false, true);
    poll(answer);

    // Taken after the registration and used across the later polls: none of their answers replaces
    // the state, so the reference keeps showing the registry in use.
    const agent::BusinessTransactionRegistry& registry = *state()->businessTransactionRegistry;
    const auto kept = registry.findHttpDataGathererConfig(4);
    ASSERT_NE(kept, nullptr);
    // Two entries came with id 4, the second with its flags off and no names. What is held has the
    // flags and names of the first, so the second did not overwrite it.
    EXPECT_TRUE(kept->gatherURL);
    EXPECT_TRUE(kept->enabledForApm);
    EXPECT_FALSE(kept->enabledForAnalytics);
    EXPECT_EQ(kept->requestParameters, (std::unordered_map<std::string, std::string>{{"q", "Search"}, {"p", "Page"}}));
    EXPECT_EQ(kept->cookieNames, std::unordered_set<std::string>{"sid"});
    EXPECT_EQ(kept->headers, std::unordered_set<std::string>{"Accept"});
    EXPECT_EQ(kept->sessionKeys, std::unordered_set<std::string>{"cart"});
    const auto analyticsOnly = registry.findHttpDataGathererConfig(6);
    // An entry enabled for analytics alone is kept too; being off for APM does not drop it.
    ASSERT_NE(analyticsOnly, nullptr);
    EXPECT_FALSE(analyticsOnly->enabledForApm);
    EXPECT_TRUE(analyticsOnly->enabledForAnalytics);

    // This section has an entry but no time stamp. It is passed over as a whole: 8 is not added
    // and 4 is not removed.
    AgentConfigResponse unstamped = accepted();
    *unstamped.mutable_datagatherers()->add_httpdatagathererconfigs() = test::httpDataGatherer(8, true, true);
    poll(unstamped);
    EXPECT_NE(registry.findHttpDataGathererConfig(4), nullptr);
    EXPECT_EQ(registry.findHttpDataGathererConfig(8), nullptr);

    AgentConfigResponse replacing = accepted();
    // Now stamped, the section with 8 alone takes the place of the earlier one. Entries are not
    // merged, so 4 and 6 are gone afterwards.
    replacing.mutable_datagatherers()->set_timestamp(2);
    *replacing.mutable_datagatherers()->add_httpdatagathererconfigs() = test::httpDataGatherer(8, true, true);
    poll(replacing);
    EXPECT_EQ(registry.findHttpDataGathererConfig(4), nullptr);
    EXPECT_EQ(registry.findHttpDataGathererConfig(6), nullptr);
    EXPECT_NE(registry.findHttpDataGathererConfig(8), nullptr);
    // A configuration taken before stays whole for whoever holds it.
    EXPECT_EQ(kept->cookieNames, std::unordered_set<std::string>{"sid"});
}

TEST_F(AgentConfigRequests, AccountKeyAndMachineIdArriveTogetherAndAnAbsentOneIsCleared) {
    startAgent();
    // The steps start from key "acct-key" and instance "77", and each builds on the state that the
    // one before it left.
    poll(registration());
    const struct {
        const char* what;
        bool accountKey;
        bool machineId;
        // Traced: the key alone gives "key-2" and resets the instance to "0"; the machine id alone
        // gives "88" and empties the key; an answer with neither changes nothing, so "88" stays.
        std::string expectedKey;
        std::string expectedInstance;
    } steps[] = {
        {"only the account key", true, false, "key-2", "0"},
        {"only the machine id", false, true, "", "88"},
        {"neither", false, false, "", "88"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        AgentConfigResponse answer = accepted();
        if (step.accountKey) {
            answer.set_accountkey("key-2");
        }
        if (step.machineId) {
            answer.set_machineid(88);
        }
        // The path follows the instance id held before each answer: 77 for the first step, 0 for
        // the second, 88 for the third.
        poll(answer);
        EXPECT_EQ(state()->session->accountKey, step.expectedKey);
        EXPECT_EQ(state()->session->instanceId, step.expectedInstance);
    }
    // The key was emptied in the second step, and an empty key is left out of the request rather
    // than sent as an empty text.
    EXPECT_FALSE(poll(accepted()).has_accountkey());
}

TEST_F(AgentConfigRequests, LaterRequestsReportTheTimeStampOfEverySectionHeld) {
    startAgent();
    poll(registration());
    AgentConfigResponse sections = accepted();
    // Each section gets a stamp of its own, so a stamp reported in the wrong field of the next
    // request is noticed.
    sections.mutable_btconfigurations()->set_timestamp(101);
    sections.mutable_nonoriginatingbtconfigurations()->set_timestamp(102);
    sections.mutable_datagatherers()->set_timestamp(103);
    sections.mutable_customexitpointdefinitions()->set_timestamp(104);
    sections.mutable_memoryconfiguration()->set_timestamp(105);
    sections.mutable_accountprofile()->set_timestamp(106);
    sections.set_transactionstimestamp(107);
    sections.set_appconfigtimestamp(108);
    sections.mutable_nodeproperties()->set_timestamp(109);
    sections.set_backgroundtransactionstimestamp(110);
    // The requests come out of order; the highest stamp, 9, is the one reported, not the last, 7.
    for (std::int64_t stamp : {5, 9, 7}) {
        sections.add_processsnapshotrequests()->set_timestamp(stamp);
    }
    sections.set_analyticsenabledtransactionstimestamp(112);
    sections.set_logguidinjectionconfigtimestamp(114);
    sections.mutable_exitcallinforeponse()->set_configurationtimestamp(115);
    sections.mutable_federationfriendsconfig()->set_timestamp(116);
    // The stamps of this section and the next are kept and reported although the agent asks for
    // neither backend configuration 2.0 nor rule-based naming.
    sections.mutable_autodiscoverybackendconfigholder()->set_lastmodifiedtimestamp(117);
    sections.mutable_txmatchruleholder()->set_lastmodifiedtimestamp(118);
    sections.mutable_infopointgathererconfigurations()->set_timestamp(119);
    poll(sections);

    // Stamps that are not above 0 keep the ones held, but for the two sections whose stamp is
    // taken as it comes; the process snapshot requests' stamp only rises.
    AgentConfigResponse lower = accepted();
    // Traced: 0, -4 and -1 leave 101, 107 and 109 in place, and 3 does not lower the 9 of the
    // process snapshot requests.
    lower.mutable_btconfigurations()->set_timestamp(0);
    lower.set_transactionstimestamp(-4);
    lower.mutable_nodeproperties()->set_timestamp(-1);
    lower.add_processsnapshotrequests()->set_timestamp(3);
    lower.mutable_exitcallinforeponse()->set_configurationtimestamp(-6);
    lower.mutable_txmatchruleholder()->set_lastmodifiedtimestamp(0);
    // A request is built before its answer is applied: this one reports the stamps of the full
    // answer, and only the next one shows what the lower stamps did.
    const Body reported = poll(lower);
    const Body after = poll(accepted());

    // Both requests must agree on these fields, which shows that the answer between them changed
    // none of them.
    for (const Body* body : {&reported, &after}) {
        EXPECT_EQ(body->btslaconfigtimestamp(), 101);
        EXPECT_EQ(body->btslaconfignonoriginatingtimestamp(), 102);
        EXPECT_EQ(body->datagatherconfigtimestamp(), 103);
        EXPECT_EQ(body->customexitpointtimestamp(), 104);
        EXPECT_EQ(body->memoryconfigurationtimestamp(), 105);
        EXPECT_EQ(body->accountprofiletimestamp(), 106);
        // The one stamp 107 is reported in two fields, here and in the next.
        EXPECT_EQ(body->btconfigtimestamp(), 107);
        EXPECT_EQ(body->transactionstimestamp(), 107);
        EXPECT_EQ(body->applicationconfigtimestamp(), 108);
        EXPECT_EQ(body->nodepropertiestimestamp(), 109);
        EXPECT_EQ(body->backgroundtransactionstimestamp(), 110);
        EXPECT_EQ(body->processsnapshotsrequeststimestamp(), 9);
        EXPECT_EQ(body->analyticsenabledtransactionstimestamp(), 112);
        EXPECT_EQ(body->logguidinjectionconfigtimestamp(), 114);
        EXPECT_EQ(body->federationconfigtimestamp(), 116);
        EXPECT_EQ(body->autodiscoverybackendconfigtimestamp(), 117);
        EXPECT_EQ(body->infopointconfigtimestamp(), 119);
    }
    // The two exceptions, before and after: the exit call stamp goes from 115 to -6 as sent, and
    // the naming stamp goes from 118 to 0, upon which its field is no longer sent.
    EXPECT_EQ(reported.exitcallinforequest().configurationtimestamp(), 115);
    EXPECT_EQ(reported.transactionmatchpointconfigtimestamp(), 118);
    EXPECT_EQ(after.exitcallinforequest().configurationtimestamp(), -6);
    EXPECT_FALSE(after.has_transactionmatchpointconfigtimestamp());
}

// What each answer does to the agent's switch, in order; the names say what the controller sent.
TEST_F(AgentConfigRequests, TheControllerSwitchesTheAgentOnAndOff) {
    startAgent();
    struct Step {
        const char* what;
        AgentConfigResponse answer;
        bool enabled;
        const char* line;  // logged once by this step, or nothing new when empty
        // This count and the next are running totals over all steps so far, not the calls of one
        // step. A step that changes nothing repeats the numbers of the one before, as the second
        // "reporting stopped" does with 3 and 3.
        int initialized;
        int disabled;
    };
    auto withProperties = [](const std::vector<std::string>& values) {
        AgentConfigResponse answer = accepted();
        // One pair for each value, all under the same name, so {"false", "true"} makes an answer
        // that contradicts itself, where the last pair decides.
        for (std::string const& value : values) {
            addNodeProperty(answer, "disable-agent", value);
        }
        return answer;
    };
    auto stopping = [](bool stop) {
        AgentConfigResponse answer = accepted();
        answer.set_stopreporter(stop);
        return answer;
    };
    AgentConfigResponse first = registration();
    // Naming the property even as "false" makes this first answer log "Agent Enabled" in place of
    // "Initial config update completed", which a registration without the property logs.
    addNodeProperty(first, "disable-agent", "false");
    const std::vector<Step> steps = {
        {"first answer with the property false", first, true, "Agent Enabled", 1, 0},
        {"the property true", withProperties({"true"}), false, "Agent Disabled", 1, 1},
        {"only the exact text disables", withProperties({"TRUE"}), true, "Agent Enabled", 2, 1},
        {"the last of two decides", withProperties({"false", "true"}), false, "Agent Disabled", 2, 2},
        {"no property, reporting not stopped", accepted(), true, "Agent Enabled", 3, 2},
        {"reporting stopped", stopping(true), false, "Agent Disabled", 3, 3},
        {"reporting stopped again", stopping(true), false, "", 3, 3},
        {"reporting not stopped", stopping(false), true, "Agent Enabled", 4, 3},
        {"reporting not stopped again", stopping(false), true, "", 4, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Cleared before each poll, so the counts below belong to this step alone; the delegate's
        // totals keep growing.
        log->clear();
        poll(step.answer);
        EXPECT_EQ(state()->enabled, step.enabled);
        EXPECT_EQ(parts.delegate.initialized, step.initialized);
        EXPECT_EQ(parts.delegate.disabled, step.disabled);
        for (const char* line : {"Agent Enabled", "Agent Disabled", "Initial config update completed"}) {
            // Compared as std::string, since comparing two const char* would compare addresses. An
            // empty expected line equals none of the three, so all of them must then be missing.
            EXPECT_EQ(log->count(line), std::string(step.line) == line ? 1u : 0u) << line;
        }
    }
}

// With rule-based naming asked for, the rules come in the naming section or, from controllers
// that do not know it, in an undeclared field; a first answer without them leaves the agent off.
TEST_F(AgentConfigRequests, NamingRulesComeFromTheirSectionOrTheUndeclaredField) {
    parts.config.transactionMatchPointConfigV2 = true;
    startAgent();

    AgentConfigResponse without = registration();
    // An operation ordered in the same answer: it must not be taken when the answer is given up
    // for want of naming rules.
    without.mutable_appagentoperationinfo()->add_newoperations()->set_operationname(agent::kOperationAppAgentLogs);
    poll(without);
    EXPECT_FALSE(state()->enabled);
    EXPECT_EQ(parts.delegate.initialized, 0);
    EXPECT_TRUE(state()->operationsManager->operations().empty());
    // The answer is not refused whole: the node's identity is taken before the rules are found
    // missing, so the next poll already goes out as node 9.
    EXPECT_EQ(state()->agentIdentity->nodeId, 9);
    EXPECT_TRUE(log->contains("Ignoring initial config message as no valid naming rules were provided"));

    AgentConfigResponse undeclared = accepted();
    // Three undeclared fields with the rules in the middle, in 1001. The one ahead of them is
    // logged as unknown, the one after them is not.
    undeclared.mutable_unknown_fields()->AddVarint(1000, 1);
    undeclared.mutable_unknown_fields()->AddLengthDelimited(1001, rules({"orders"}).SerializeAsString());
    undeclared.mutable_unknown_fields()->AddVarint(1002, 1);
    poll(undeclared);
    EXPECT_EQ(ruleNames(*state()), std::vector<std::string>{"orders"});
    EXPECT_TRUE(log->contains("Unknown field with index 1000 found while parsing config response"));
    EXPECT_FALSE(log->contains("Unknown field with index 1002"));

    AgentConfigResponse section = accepted();
    section.mutable_txmatchruleholder()->set_lastmodifiedtimestamp(5);
    *section.mutable_txmatchruleholder()->mutable_txmatchrules() = rules({"carts", "users"}).rules();
    // Rules in both places at once: those of the declared section are used, and "ignored" must not
    // show up among the names.
    section.mutable_unknown_fields()->AddLengthDelimited(1001, rules({"ignored"}).SerializeAsString());
    poll(section);
    EXPECT_EQ(ruleNames(*state()), (std::vector<std::string>{"carts", "users"}));

    // Rules that do not parse count as none; the error names their size, not their bytes.
    AgentConfigResponse broken = accepted();
    // Three 0xff bytes and the eleven characters of " rule bytes" make the 14 bytes that the error
    // names.
    broken.mutable_unknown_fields()->AddLengthDelimited(1001, "\xff\xff\xff rule bytes");
    log->clear();
    poll(broken);
    EXPECT_EQ(ruleNames(*state()), (std::vector<std::string>{"carts", "users"}));
    // Collects all lines at ERROR, so the comparison also fails if a second error, for instance
    // one that shows the bytes, were logged.
    std::vector<std::string> errors;
    for (const auto& line : log->lines()) {
        if (line.level == agent::LogLevel::ERROR) {
            errors.push_back(line.message);
        }
    }
    EXPECT_EQ(errors, std::vector<std::string>{"unable to parse naming config of 14 bytes"});
    EXPECT_TRUE(log->contains("Naming configuration received from earlier config request will continue to be used"));
}

// Rules in either place keep none of their texts over the bound: the rule goes whole.
TEST_F(AgentConfigRequests, ANamingRuleWithAnOversizedTextIsDroppedWhereverItComes) {
    parts.config.transactionMatchPointConfigV2 = true;
    startAgent();
    // One byte over the bound of 4096 that the log lines name. The helper uses the text as both id
    // and name; the line looked for is the one about the name.
    const std::string longName(4097, 'r');

    AgentConfigResponse section = registration();
    section.mutable_txmatchruleholder()->set_lastmodifiedtimestamp(5);
    *section.mutable_txmatchruleholder()->mutable_txmatchrules() = rules({"carts", longName, "users"}).rules();
    poll(section);
    // The rules around the dropped one stay, in their order, and remain enough for the agent to
    // take the answer.
    EXPECT_EQ(ruleNames(*state()), (std::vector<std::string>{"carts", "users"}));
    EXPECT_EQ(log->count("Ignored 1 of CommonModel.ObjectSummary.name in config answer: the longest of 4097 bytes, "
                         "longer than 4096"),
              1u);

    AgentConfigResponse undeclared = accepted();
    // The serialized rules are opaque bytes while the answer itself is parsed, so their texts are
    // bounded once they are parsed on their own. That is why the log line below names the naming
    // rules of the answer as the place.
    undeclared.mutable_unknown_fields()->AddLengthDelimited(1001, rules({longName, "orders"}).SerializeAsString());
    poll(undeclared);
    EXPECT_EQ(ruleNames(*state()), std::vector<std::string>{"orders"});
    EXPECT_EQ(log->count("Ignored 1 of CommonModel.ObjectSummary.name in naming rules of config answer: the longest "
                         "of 4097 bytes, longer than 4096"),
              1u);
}

TEST_F(AgentConfigRequests, WithoutRuleBasedNamingTheNamingSectionIsNotTaken) {
    startAgent();
    AgentConfigResponse answer = registration();
    answer.mutable_txmatchruleholder()->set_lastmodifiedtimestamp(5);
    *answer.mutable_txmatchruleholder()->mutable_txmatchrules() = rules({"orders"}).rules();

    poll(answer);

    // The rules are passed over, yet the agent is switched on: only an agent that asked for
    // rule-based naming has to wait for rules.
    EXPECT_TRUE(ruleNames(*state()).empty());
    EXPECT_TRUE(state()->enabled);
}

TEST_F(AgentConfigRequests, TheErrorRulesOfAnotherAgentTypeStandInForMissingOnes) {
    startAgent();
    AgentConfigResponse answer = registration();
    // The answer has no error section of the agent's own kind. This one is used instead, and its
    // two flags lead to kLoggedErrorsMarkTransaction.
    auto* parent = answer.mutable_dotneterrorconfiguration()->mutable_parent();
    parent->set_captureloggererrorandfatalmessages(true);
    parent->set_marktransactionaserroronerrormessagelog(true);

    poll(answer);

    EXPECT_EQ(state()->errorRegistry->getLoggingIgnoreType(), agent::ErrorRegistry::kLoggedErrorsMarkTransaction);
}

// Every transaction start waits while an answer is applied: the error rules' patterns are
// compiled before, on the thread that received the answer, and installed under the lock.
TEST_F(AgentConfigRequests, TheErrorRulesAreCompiledBeforeTheAgentLock) {
    startAgent();
    AgentConfigResponse answer = registration();
    // The first pattern opens a group that it does not close, so compiling it logs a complaint.
    // That line tells when compilation happens; the second pattern is valid and tells when the
    // rules are installed.
    for (const char* text : {"([a-z]", "timeout"}) {
        auto* pattern = answer.mutable_errorconfiguration()->add_ignoreexceptionmsgpatterns();
        // The first character picks the match type: '(' makes the broken text a regular
        // expression, and "timeout" is searched for as plain text.
        pattern->set_matchtype(text[0] == '(' ? "REGEX" : "CONTAINS");
        pattern->set_matchpattern(text);
    }
    controller.respondOnce(configPath("0"), StandInResponse::protobuf(answer));
    {
        // Held across sending and arrival, so whatever this block observes was done without the
        // agent lock.
        agent::ExclusiveAgentLock hold(delegate.lock);
        std::shared_ptr<AppAgentState> current = state();
        agent::http::sendInSlot(current->appAgentSession().configSlot,
                                std::make_shared<AgentConfigRequest>(*agent, current), client);
        // Waits for the arrival, not for completion: completing needs the lock that this block
        // holds, so waiting for that here could not succeed.
        ASSERT_TRUE(delegate.waitForArrivals(1));

        EXPECT_EQ(log->count("Ill-formed Regular Expression provided: \"([a-z]\""), 1u);
        // Compiled but not yet in force: the registry still knows nothing of "timeout" while the
        // lock is held.
        EXPECT_FALSE(current->errorRegistry->isIgnoredException("read timeout"));
    }
    ASSERT_TRUE(delegate.waitForCompletions(1));

    EXPECT_TRUE(state()->errorRegistry->isIgnoredException("read timeout"));
    // Still one complaint after the installation: the patterns compiled earlier are used, not
    // compiled a second time.
    EXPECT_EQ(log->count("Ill-formed Regular Expression provided: \"([a-z]\""), 1u);
}

// A refusal carries the whole answer, account key included: only its status message is logged.
TEST_F(AgentConfigRequests, ARefusedAnswerAppliesNothingAndLogsOnlyItsStatusMessage) {
    startAgent();
    AgentConfigResponse refusal = registration();
    // Apart from this flag, the answer is a complete registration with ids, key and version, so
    // anything applied in spite of the refusal would show below.
    refusal.set_issuccess(false);
    refusal.set_statusmessage("node refused");
    // A key found nowhere else in the test, so the count of zero in the log speaks for this answer
    // alone.
    refusal.set_accountkey("acct-9z8y7x");

    poll(refusal);

    EXPECT_EQ(log->count("acct-9z8y7x"), 0u);
    EXPECT_EQ(log->count("Agent config request failed {node refused}"), 1u);
    EXPECT_EQ(state()->agentIdentity->nodeId, -1);
    EXPECT_TRUE(state()->session->accountKey.empty());
    EXPECT_FALSE(state()->enabled);
    // The slot must be free again after a refusal, or no later poll could take its place in it.
    EXPECT_FALSE(slotInFlight());
}

TEST_F(AgentConfigRequests, AnAbortedPollSendsItsSuccessor) {
    startAgent();
    // The delay keeps the first exchange open long enough to be aborted. The second answer waits
    // for the successor on the same path, since nothing was registered and the instance id is
    // still "0".
    controller.respondOnce(configPath("0"), StandInResponse::protobuf(registration()).after(10s));
    controller.respondOnce(configPath("0"), StandInResponse::protobuf(registration()));
    {
        agent::ExclusiveAgentLock hold(delegate.lock);
        std::shared_ptr<AppAgentState> current = state();
        agent::http::sendInSlot(current->appAgentSession().configSlot,
                                std::make_shared<AgentConfigRequest>(*agent, current), client);
    }
    // The abort must meet a request already under way. The lock is not held during this wait, nor
    // during the wait for completions, because applying an answer needs it.
    ASSERT_TRUE(controller.waitForRequests(1));
    {
        agent::ExclusiveAgentLock hold(delegate.lock);
        state()->appAgentSession().configSlot.pendingRequest->doAbort();
    }

    // Two completions are expected: the aborted exchange's and its successor's.
    ASSERT_TRUE(delegate.waitForCompletions(2));

    EXPECT_EQ(controller.requestCount(), 2u);
    EXPECT_EQ(log->count("Queuing new Agent config request after abort"), 1u);
    // The agent can only be on through the successor's answer, as the first exchange ended without
    // one.
    EXPECT_TRUE(state()->enabled);
    EXPECT_FALSE(slotInFlight());
}

TEST_F(AgentConfigRequests, ReRegistrationReplacesTheStateAndAppliesNothingElse) {
    startAgent();
    poll(registration());
    // Keeps the first state alive after the agent has replaced it, so that both can be examined.
    const std::shared_ptr<AppAgentState> registered = state();
    AgentConfigResponse answer = registration();
    answer.set_reregisterappagent(true);
    // The new key and the node id 99 come with the order to register again and must reach neither
    // state: the old one keeps "acct-key" and 9, the new one starts at -1.
    answer.set_accountkey("other-key");
    answer.set_componentnodeid(99);

    poll(answer);

    EXPECT_NE(state(), registered);
    EXPECT_EQ(state()->agentIdentity->nodeId, -1);
    EXPECT_FALSE(state()->enabled);
    EXPECT_EQ(registered->agentIdentity->nodeId, 9);
    EXPECT_EQ(registered->session->accountKey, "acct-key");
    // The exchange was started from the old state's slot, so that is the slot which has to be
    // released.
    EXPECT_FALSE(registered->appAgentSession().configSlot.inFlight());
    // The next request is a first one again: it carries application id -1, not the 3 the old state
    // had.
    EXPECT_EQ(poll(registration()).applicationid(), -1);
}

// A final status goes with every poll until an answer has been accepted: one lost with a
// failed or aborted exchange would never reach the controller.
TEST_F(AgentConfigRequests, AnOperationsFinalStatusIsReportedUntilAnAnswerIsAccepted) {
    startAgent();
    AgentConfigResponse answer = registration();
    auto* order = answer.mutable_appagentoperationinfo()->add_newoperations();
    order->mutable_parent()->set_id(31);
    order->set_operationname(agent::kOperationAppAgentLogs);
    poll(answer);
    // The operation has already ended by the time the first poll is over, so a final status is
    // waiting for the next request.
    ASSERT_EQ(state()->operationsManager->operations().at(31).status, agent::OperationStatus::FAILED);

    // Each body was built before its own answer came. The 503 does not count as delivery, so the
    // second request repeats the status; that one is accepted, and the third request is free of
    // it.
    const Body failed = poll(StandInResponse::withStatus(503));
    const Body accepting = poll(accepted());
    const Body next = poll(accepted());

    for (const Body* body : {&failed, &accepting}) {
        ASSERT_EQ(body->appagentoperationstatus_size(), 1);
        EXPECT_EQ(body->appagentoperationstatus(0).name(), "31");
        EXPECT_EQ(body->appagentoperationstatus(0).value(), "FAILED");
    }
    EXPECT_EQ(next.appagentoperationstatus_size(), 0);
}

// The controller's backend rules are taken only by an agent that declares backend configuration
// 2.0; otherwise each answer that changes the node's registration installs the default rules.
TEST_F(AgentConfigRequests, BackendRulesAreTheControllersUnderBackendConfigTwoElseTheDefaultsAtRegistration) {
    struct Case {
        const char* name;
        bool backendConfigV2;
        bool withRules;
        // The one line of the two below that the row expects, over both of its polls.
        const char* line;
        const char* webCallName;
    };
    const char* const received = "received backend config rules";
    const char* const generated =
        "generating backend identification rules as no backend config received from controller";
    const std::vector<Case> cases = {
        {"rules under backend configuration 2.0", true, true, received, "8080"},
        {"no rules under backend configuration 2.0", true, false, generated, "http://shop:8080"},
        {"rules without backend configuration 2.0", false, true, generated, "http://shop:8080"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        parts.config.backendConfigV2 = row.backendConfigV2;
        startAgent();
        {
            agent::ExclusiveAgentLock hold(delegate.lock);
            // No rule is installed before the first answer, so the call gets no name yet. The hold
            // ends with this block, before the poll whose answer needs the lock.
            EXPECT_EQ(webCallName(*state()), "");
        }
        AgentConfigResponse answer = registration();
        if (row.withRules) {
            answer.mutable_autodiscoverybackendconfigholder()->set_lastmodifiedtimestamp(5);
            *answer.mutable_autodiscoverybackendconfigholder()->add_backendconfigs() = webCallsByPort();
        }

        poll(answer);
        // The same registration again changes no rule.
        AgentConfigResponse again = registration();
        // Without the rules section but with the same ids: neither are the controller's rules
        // replaced by the defaults, nor are the defaults generated a second time.
        again.clear_autodiscoverybackendconfigholder();
        poll(again);

        EXPECT_EQ(log->count(row.line), 1u);
        // Exactly one installation in both polls together, so neither kind of rules follows the
        // other.
        EXPECT_EQ(log->count(received) + log->count(generated), 1u);
        // This line goes with the generated rules: a registration that installs the controller's
        // rules does not log it.
        EXPECT_EQ(log->count("Registration information received"), row.line == generated ? 1u : 0u);
        agent::ExclusiveAgentLock hold(delegate.lock);
        EXPECT_EQ(webCallName(*state()), row.webCallName);
    }
}

// An answer that leaves the quiet time between automatic diagnostic sessions out keeps the one
// held: 30 minutes until the controller names another.
TEST_F(AgentConfigRequests, TheQuietTimeAfterAutomaticSessionsChangesOnlyWithAnAnswerThatCarriesIt) {
    startAgent();
    // Takes the lock for the read alone and lets it go on return, so the polls between the reads
    // can be applied. It asks for the state each time rather than keeping one.
    auto quietMinutes = [this] {
        agent::ExclusiveAgentLock hold(delegate.lock);
        return state()->snapshotManager->slaViolationQuietMinutes;
    };

    poll(registration());
    EXPECT_EQ(quietMinutes(), 30);
    AgentConfigResponse shorter = accepted();
    shorter.set_slaquiettimeminutes(10);
    poll(shorter);
    EXPECT_EQ(quietMinutes(), 10);
    // An answer without the field keeps the 10 and does not go back to the initial 30.
    poll(accepted());
    EXPECT_EQ(quietMinutes(), 10);
}

}  // namespace
}  // namespace test
}  // namespace vln
