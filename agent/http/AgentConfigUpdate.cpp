/*
 * Carries one configuration answer of the controller into the agent's state: session, identity,
 * transactions, backend, error and naming rules, snapshots, and whether the agent is on. prepare
 * builds the transaction list update and the error rules ahead of time; apply then hands each
 * section to the registry or manager it concerns, using those prepared parts. Sections that are
 * absent mostly leave the current settings alone. The order in apply counts: the identity comes
 * first because later steps depend on whether it changed, and the switching on or off comes last.
 */
#include "agent/http/AgentConfigUpdate.h"

#include <optional>
#include <string>

#include <google/protobuf/unknown_field_set.h>
#include <boost/format.hpp>

#include "AppAgentConfigRequest.pb.h"
#include "Config.pb.h"
#include "agent/backends/BackendConfigList.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/core/AppAgentDelegate.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/ControllerVersion.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/core/OperationsManager.h"
#include "agent/http/AnswerTextBounds.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/ConfigSectionTimestamps.h"
#include "agent/metrics/InfoPointRegistry.h"
#include "agent/snapshots/DiagnosticRegistry.h"
#include "agent/snapshots/ErrorRegistry.h"
#include "agent/snapshots/SnapshotManager.h"
#include "agent/transactions/AnalyticsCollector.h"
#include "agent/transactions/EumManager.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"

namespace vln {
namespace agent {
namespace http {

namespace {

using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;
using velanor::pb::Config::RuleArr;

const char* const kControllerConnected = "Connection to the Controller [version: %1%] established successfully.";
const char* const kRegistrationReceived = "Registration information received %1%";
const char* const kBackendRulesReceived = "received backend config rules";
const char* const kGeneratingBackendRules =
    "generating backend identification rules as no backend config received from controller";
const char* const kUnknownField = "Unknown field with index %1% found while parsing config response";
const char* const kUnparsableNamingRules = "unable to parse naming config of %1% bytes";
const char* const kKeepingNamingRules =
    "Naming configuration received from earlier config request will continue to be used as no new naming rules "
    "were sent";
const char* const kNoInitialNamingRules = "Ignoring initial config message as no valid naming rules were provided";
const char* const kAgentEnabled = "Agent Enabled";
const char* const kAgentDisabled = "Agent Disabled";
const char* const kInitialConfigCompleted = "Initial config update completed";
const char* const kPassingInfoPoints = "Passing %1% info point gatherer configs to info point registry";
const char* const kAgentDisabledProperty = "disable-agent";
const char* const kTrue = "true";
const char* const kControllerVersionField = "controllerVersion";
const char* const kNamingRulesAnswerName = "naming rules of config answer";
// The undeclared field in which older controllers send the naming rules.
constexpr int kNamingRulesField = 1001;

// The error rules of the response, or those of another agent type standing in for them; null
// when it carries neither.
const ErrorRegistry::ErrorConfiguration* errorRulesOf(const velanor::pb::Agent::AgentConfigResponse& response) {
    // The agent's own error rules win when both kinds are present. The pointer returned leads into
    // the response and is good only as long as that message lives unchanged.
    if (response.has_errorconfiguration()) {
        return &response.errorconfiguration();
    }
    // A .NET section without a parent part counts as no rules at all.
    if (response.has_dotneterrorconfiguration() && response.dotneterrorconfiguration().has_parent()) {
        return &response.dotneterrorconfiguration().parent();
    }
    return nullptr;
}

}  // namespace

AgentConfigUpdate::AgentConfigUpdate(AppAgentState& state, const AppAgentDelegate& delegate,
                                     PreparedConfigAnswer& prepared)
    : Loggable(state.logger), state_(state), delegate_(delegate), prepared_(prepared) {}

PreparedConfigAnswer AgentConfigUpdate::prepare(const AppAgentState& state, const Response& response) {
    // Parts that the response does not call for stay as default-made. An answer with deletions but
    // no listed transactions therefore comes with a default listUpdate.
    PreparedConfigAnswer prepared;
    if (!response.businesstransactions().empty()) {
        prepared.listUpdate = state.businessTransactionRegistry->prepareListUpdate(response.businesstransactions());
    }
    if (const ErrorRegistry::ErrorConfiguration* rules = errorRulesOf(response)) {
        prepared.errorConfig = state.errorRegistry->prepare(*rules);
    }
    return prepared;
}

void AgentConfigUpdate::apply(const Response& response) {
    updateSession(response);
    updateDevMode(response);
    // Kept until the last step, since a changed identity decides there whether the agent is
    // started for the first time.
    const bool identityChanged = updateBackend(response);
    if (response.has_nodeproperties()) {
        state_.nodePropertiesManager->updateNodeProperties(response.nodeproperties());
    }
    updateAnalytics(response);
    deleteTransactions(response);
    updateDiagnostics(response);
    // False when the agent is not enabled and the answer has no usable naming rules. What was
    // applied up to here stays, but the remaining steps are skipped, so the agent is not switched
    // on without rules to name its transactions.
    if (!updateConfigOnSuccess(response)) {
        return;
    }
    updateEum(response);
    if (response.has_appagentoperationinfo()) {
        state_.operationsManager->addOperations(response.appagentoperationinfo());
    }
    updateInfoPoints(response);
    // Last, so that the delegate is told of a start only when rules, operations and info points of
    // this answer are in place.
    handleEnableDisable(response, identityChanged);
}

void AgentConfigUpdate::updateSession(const Response& response) {
    AppAgentControllerSession& session = state_.appAgentSession();
    if (response.has_accountkey() || response.has_machineid()) {
        session.accountKey = response.accountkey();
        session.instanceId = std::to_string(response.machineid());
    }
    // The bound is tested before the text is parsed; a version that is refused leaves the session
    // with the one it has.
    if (response.has_controllerversion() &&
        answerTextFits(kControllerVersionField, response.controllerversion(), kMaxAnswerVersionBytes, logger())) {
        const ControllerVersion version(response.controllerversion(), logger());
        // Answers repeat the version, so the log line and the feature update are limited to a
        // change. The parsed text is compared, because that is what the session stores.
        if (version.getText() != session.controllerVersion) {
            session.controllerVersion = version.getText();
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << boost::format(kControllerConnected) % version.getText();
            state_.updateControllerCompatibleFeatures(version);
        }
    }
    updateTimestampsFrom(response, session.sectionTimestamps);
}

bool AgentConfigUpdate::updateBackend(const Response& response) {
    // Must precede the backend rules: its result decides whether default rules are generated, and
    // the log line there prints the updated identity.
    const bool identityChanged = state_.agentIdentity->updateFrom(response);
    updateKnownTransactions(response);
    updateBackendRules(response, identityChanged);
    return identityChanged;
}

void AgentConfigUpdate::updateBackendRules(const Response& response, bool identityChanged) {
    // Rules sent by the controller take precedence and end the method, so that defaults do not
    // overwrite them. With backendConfigV2 off, the section is ignored and only the defaults below
    // are used.
    if (state_.appAgentConfig.backendConfigV2 && response.has_autodiscoverybackendconfigholder()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << kBackendRulesReceived;
        const auto& rules = response.autodiscoverybackendconfigholder().backendconfigs();
        state_.backendRegistry->updateBackendConfig(BackendConfigs(rules.begin(), rules.end()));
        return;
    }
    // With no rules sent and the same identity, the rules already installed stay. Generating
    // defaults on each such answer would replace rules received earlier.
    if (!identityChanged) {
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << boost::format(kRegistrationReceived) % *state_.agentIdentity;
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << kGeneratingBackendRules;
    BackendConfigs defaults;
    createDefaultBackendConfig(defaults);
    state_.backendRegistry->updateBackendConfig(defaults);
}

void AgentConfigUpdate::updateAnalytics(const Response& response) {
    AnalyticsCollector& analytics = *state_.analyticsCollector;
    // A repeated field has no presence flag: an empty list looks the same as none, and neither
    // reaches the collector.
    if (!response.analyticsenabledtransactions().empty()) {
        analytics.onAnalyticsTransactionConfig(response.analyticsenabledtransactions());
    }
    const auto& dataGatherers = response.datagatherers();
    // The time stamp is what marks the section as sent. An empty list with a time stamp is passed
    // on, so it can replace earlier gatherers; without one, nothing is touched. An absent section
    // reads as a default message without a time stamp.
    if (dataGatherers.has_timestamp()) {
        state_.businessTransactionRegistry->onHttpDataGathererConfig(dataGatherers.httpdatagathererconfigs());
        analytics.onAnalyticsHttpConfig(dataGatherers.httpdatagathererconfigs());
    }
    if (response.has_analyticsdynamicserviceconfig()) {
        analytics.onAnalyticsDynamicServiceConfig(response.analyticsdynamicserviceconfig());
    }
}

void AgentConfigUpdate::updateEum(const Response& response) {
    if (response.has_eumconfiguration()) {
        state_.eumManager->updateConfig(response.eumconfiguration());
    }
}

void AgentConfigUpdate::updateDevMode(const Response& response) {
    if (response.has_instrumentationlevel()) {
        state_.businessTransactionRegistry->updateDevMode(response.instrumentationlevel());
    }
}

void AgentConfigUpdate::updateKnownTransactions(const Response& response) {
    // An empty list means that nothing was sent, not that the known transactions are gone;
    // removals come in deletedbts.
    if (!response.businesstransactions().empty()) {
        state_.businessTransactionRegistry->onTransactionConfig(response.businesstransactions(), prepared_.listUpdate);
    }
}

void AgentConfigUpdate::deleteTransactions(const Response& response) {
    if (!response.deletedbts().empty()) {
        // Runs after onTransactionConfig in apply and works with the same listUpdate, so the
        // deletions meet the list as the additions left it.
        state_.businessTransactionRegistry->deleteBusinessTransactions(response.deletedbts(), prepared_.listUpdate);
    }
}

void AgentConfigUpdate::updateTransactionConfigurations(const Response& response) {
    BusinessTransactionRegistry& registry = *state_.businessTransactionRegistry;
    if (response.has_btconfigurations()) {
        registry.setBTConfigurations(response.btconfigurations());
    }
    if (response.has_nonoriginatingbtconfigurations()) {
        registry.setNonOriginatingBTConfigurations(response.nonoriginatingbtconfigurations());
    }
    // Passed on without a presence test, unlike the two sections above: an answer that names no
    // sessions hands over an empty value.
    registry.setDiagnosticSnapshotsRequired(response.diagnosicsessions());
}

void AgentConfigUpdate::updateDiagnostics(const Response& response) {
    if (response.has_applicationdiagnosticdatainfo()) {
        state_.diagnosticRegistry->onApplicationDiagnosticDataInfo(response.applicationdiagnosticdatainfo());
    }
}

void AgentConfigUpdate::updateInfoPoints(const Response& response) {
    if (response.has_infopointgathererconfigurations()) {
        const auto& configs = response.infopointgathererconfigurations().infopointgathererconfigs();
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kPassingInfoPoints) % configs.size();
        state_.infoPointRegistry->onInfoPointConfigsUpdated(configs);
    }
}

bool AgentConfigUpdate::updateConfigOnSuccess(const Response& response) {
    updateTransactionConfigurations(response);
    updateSnapshotManager(response);
    updateErrorRules(response);
    // Only the naming rules decide the result. The transaction, snapshot and error settings above
    // are applied even when apply stops after this call.
    return setNamingRules(response);
}

void AgentConfigUpdate::updateErrorRules(const Response& response) {
    // Looked up again even for a prepared answer: null means the response has no rules, and those
    // in force stay.
    const ErrorRegistry::ErrorConfiguration* rules = errorRulesOf(response);
    if (!rules) {
        return;
    }
    // Made here only when the response was not prepared before the lock.
    if (!prepared_.errorConfig) {
        prepared_.errorConfig = state_.errorRegistry->prepare(*rules);
    }
    // What install hands back is kept in prepared_ and so is not destroyed within this call.
    prepared_.errorConfig = state_.errorRegistry->install(std::move(prepared_.errorConfig));
}

void AgentConfigUpdate::updateSnapshotManager(const Response& response) {
    SnapshotManager& snapshots = *state_.snapshotManager;
    // Set from each answer, also when the list is empty, in contrast to the quiet time below.
    snapshots.setProcessSnapshotRequests(response.processsnapshotrequests());
    // An answer without the field keeps the quiet time: without one, automatic diagnostic
    // sessions would start again every minute.
    if (response.has_slaquiettimeminutes()) {
        snapshots.slaViolationQuietMinutes = response.slaquiettimeminutes();
    }
}

bool AgentConfigUpdate::setNamingRules(const Response& response) {
    // With this setting off, naming rules are not read at all, and true lets apply go on with the
    // rest of the answer.
    if (!state_.appAgentConfig.transactionMatchPointConfigV2) {
        return true;
    }
    std::unique_ptr<RuleArr> rules = getNamingRules(response);
    if (rules) {
        // Ownership of the rules passes to the state here; the pointer is empty afterwards.
        state_.setNamingRules(std::move(rules), delegate_);
        return true;
    }
    // An enabled agent can go on with the rules it has, so missing rules are harmless there. An
    // agent not yet enabled gets false, which stops apply.
    if (state_.enabled) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kKeepingNamingRules;
        return true;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kNoInitialNamingRules;
    return false;
}

std::unique_ptr<RuleArr> AgentConfigUpdate::getNamingRules(const Response& response) const {
    if (response.has_txmatchruleholder()) {
        // The response is const and the caller takes ownership, so the rules are copied into a
        // message of their own. The declared field wins: the undeclared one is then not looked at.
        auto rules = std::make_unique<RuleArr>();
        *rules->mutable_rules() = response.txmatchruleholder().txmatchrules();
        return rules;
    }
    const UnknownFieldSet& undeclared = response.unknown_fields();
    // The first field with the wanted number settles the result, usable or not; a second one is
    // not tried. Other undeclared fields met on the way are logged and passed over, so an answer
    // with additions is still accepted.
    for (int i = 0; i < undeclared.field_count(); ++i) {
        const UnknownField& field = undeclared.field(i);
        if (field.number() != kNamingRulesField) {
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kUnknownField) % field.number();
            continue;
        }
        // Protobuf allows length_delimited() only on a field of that type. A field 1001 sent as a
        // plain number therefore counts as no rules.
        if (field.type() != UnknownField::TYPE_LENGTH_DELIMITED) {
            return nullptr;
        }
        auto rules = std::make_unique<RuleArr>();
        // The rules come from outside: only their size goes to the log, never their bytes.
        if (!rules->ParseFromString(field.length_delimited())) {
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::ERROR)
                << boost::format(kUnparsableNamingRules) % field.length_delimited().size();
            return nullptr;
        }
        // Until the parse above the rules were a single byte field, so their texts can be bounded
        // only now.
        boundAnswerTexts(*rules, kNamingRulesAnswerName, logger());
        return rules;
    }
    return nullptr;
}

void AgentConfigUpdate::handleEnableDisable(const Response& response, bool identityChanged) {
    // Three cases: true, false, or empty when the answer does not mention the property. Only the
    // empty case leaves the decision to the identity and to stopreporter.
    std::optional<bool> disabled;
    // An absent section reads as an empty list. When the name occurs twice, the last pair counts.
    for (const auto& pair : response.nodeproperties().namevaluepairs()) {
        if (pair.name() == kAgentDisabledProperty) {
            // Only the exact text "true" disables; "TRUE" or an empty value gives false, which
            // switches the agent on.
            disabled = pair.value() == kTrue;
        }
    }
    if (disabled) {
        // An explicit property overrides both other signals. It acts each time it is sent, so the
        // delegate may be told of a state that already holds.
        switchAgent(!*disabled);
    } else if (identityChanged) {
        // The first answer for a new identity starts the agent without looking at stopreporter,
        // which is consulted once the identity stays the same.
        state_.enabled = true;
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << kInitialConfigCompleted;
        delegate_.agentInitialized();
    } else if (response.stopreporter() == state_.enabled) {
        // stopreporter has the opposite sense to enabled, so equal values mean that a switch is
        // due. With both true the agent goes off. With both false it comes on, which also starts
        // an agent whose earlier answer was stopped for lack of naming rules. Different values
        // need no action.
        switchAgent(!response.stopreporter());
    }
}

void AgentConfigUpdate::switchAgent(bool enabled) {
    // Set before the delegate is called, so that code it runs already reads the new state.
    state_.enabled = enabled;
    if (enabled) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << kAgentEnabled;
        delegate_.agentInitialized();
    } else {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << kAgentDisabled;
        delegate_.agentDisabled();
    }
}

}  // namespace http
}  // namespace agent
}  // namespace vln
