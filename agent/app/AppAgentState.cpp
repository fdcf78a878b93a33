/*
 * Builds the application agent's state, which owns the registries, managers and scheduler that the
 * rest of the agent reaches through it. Construction wires the members to each other and then
 * starts the scheduler, and destruction stops it first. Metric collection and the registration
 * check fan out over the registries. New naming rules are stored first and then compared with
 * customPocoRules, a map from rule name to update stamp, and the delegate is told when that map is
 * rebuilt.
 */
#include "agent/core/AppAgentState.h"

#include <utility>

#include <boost/format.hpp>

#include "Config.pb.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/backends/FederationManager.h"
#include "agent/backends/SelfResolutionManager.h"
#include "agent/core/AppAgentDelegate.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/OSInfo.h"
#include "agent/core/OperationsManager.h"
#include "agent/core/OverflowReporter.h"
#include "agent/core/Scheduler.h"
#include "agent/http/AWSInstanceIdSource.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/metrics/InfoPointRegistry.h"
#include "agent/metrics/MetricRegistry.h"
#include "agent/metrics/TopSummaryStatsCollector.h"
#include "agent/snapshots/DiagnosticRegistry.h"
#include "agent/snapshots/ErrorRegistry.h"
#include "agent/snapshots/OitRegistry.h"
#include "agent/snapshots/SensitiveDataFilterManager.h"
#include "agent/snapshots/SnapshotManager.h"
#include "agent/transactions/AnalyticsCollector.h"
#include "agent/transactions/EumManager.h"
#include "agent/transactions/context/ExitCallFactory.h"
#include "agent/transactions/registry/BusinessTransactionFactory.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"

namespace vln {
namespace agent {

// Compared by content with a rule's txentrypointtype, so the match is exact and case-sensitive.
const char* const POCO_ENTRY_POINT = "POCO";

namespace {

using velanor::pb::Config::Rule;
using velanor::pb::Config::RuleArr;
using velanor::pb::Config::TxMatchRule;

const char* const kSnapshotsDisabled = "All snapshots are disabled.";
const char* const kInstrumentingProcess = "Instrumenting process %1% with working directory %2%";
const char* const kRunningOnOS = "Running on OS: %1% (version %2%), CPU architecture %%%3%";
const char* const kStackTraceAdds = "Using a controller version that supports stack trace ADDs.";
const char* const kNoStackTraceAdds =
    "Using a controller version which does not support stack trace ADDs. Stack traces will be sent as error ADDs.";
const char* const kParsedNamingRules =
    "Successfully parsed naming configuration, with the following rules in order of priority:";
const char* const kRuleSummary = "Rule %1%: %2% (%3%)";
const char* const kRawRule = "Raw rule protobuf data: {%1%}";
const char* const kSeveralActions = "Rule %1% has %2% actions; only the first one will be used for naming";

bool isCustom(const Rule& rule) { return rule.txmatchrule().type() == TxMatchRule::CUSTOM; }

// Protobuf getters return default values for an unset submessage, so the chain needs no presence
// checks. The type is tested first because txcustomrule matters just for custom rules.
bool isCustomPocoRule(const Rule& rule) {
    return isCustom(rule) && rule.txmatchrule().txcustomrule().txentrypointtype() == POCO_ENTRY_POINT;
}

// The host information is gathered once per state; the cloud lookup needs the transport.
std::unique_ptr<platform::OSInfo> gatherHostInformation(Logger& logger, const AppAgentConfig& config) {
    // This source is a local that dies on return, so OSInfo must finish with it during
    // construction and not keep a reference.
    const http::AWSInstanceIdSource cloudInstanceIdSource(logger);
    return std::make_unique<platform::OSInfo>(logger, config.cloudInstanceIdLookup,
                                              config.cloudInstanceIdLookupTimeoutMs, cloudInstanceIdSource);
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list. The
// snapshot manager must therefore be declared before the diagnostic registry, and the
// self-resolution manager before the backend registry, because those pointers are dereferenced
// here. Members given *this receive a state that is still being built, so their constructors must
// not use members declared after them.
AppAgentState::AppAgentState(const AppAgentInfo& info, const AppAgentConfig& config, Logger& logger,
                             const AppAgentDelegate& delegate, bool analyticsEndpointConfigured, bool analyticsEnabled,
                             const TimeSource& time)
    : AgentState(std::make_unique<http::AppAgentControllerSession>(logger, time.clock), logger,
                 config.maxEventsPerTimewindow, time.clock),
      appAgentInfo(info),
      appAgentConfig(config),
      scheduler(time.makeScheduler(false)),
      controllerCompatibilities(info.agentType.data()),
      errorRegistry(std::make_unique<ErrorRegistry>(logger)),
      operationsManager(std::make_unique<OperationsManager>(logger)),
      sensitiveDataFilterManager(std::make_unique<SensitiveDataFilterManager>(logger)),
      osInfo(gatherHostInformation(logger, config)),
      snapshotManager(std::make_unique<SnapshotManager>(*this)),
      diagnosticRegistry(std::make_unique<DiagnosticRegistry>(*this, *metricRegistry, *snapshotManager)),
      topSummaryStatsCollector(std::make_unique<TopSummaryStatsCollector>(*this)),
      selfResolutionManager(std::make_unique<SelfResolutionManager>(logger)),
      businessTransactionRegistry(std::make_unique<BusinessTransactionRegistry>(*this, delegate)),
      backendRegistry(std::make_unique<BackendRegistry>(*this, *selfResolutionManager)),
      businessTransactionFactory(std::make_unique<BusinessTransactionFactory>()),
      exitCallFactory(std::make_unique<ExitCallFactory>(logger)),
      federationManager(std::make_unique<FederationManager>(*this)),
      oitRegistry(std::make_unique<OitRegistry>(*this)),
      infoPointRegistry(std::make_unique<InfoPointRegistry>(*this)),
      analyticsEndpointConfigured(analyticsEndpointConfigured),
      analyticsEnabled(analyticsEnabled),
      eumManager(std::make_unique<EumManager>(*this)),
      analyticsCollector(std::make_unique<AnalyticsCollector>(*this)) {
    // Started once all members exist, so that a timer cannot reach a member that is not built yet.
    scheduler->start();

    if (config.snapshotsDisabled) {
        VLN_LOG(logger, ENV_CHANNEL, LogLevel::INFO) << kSnapshotsDisabled;
    }
    VLN_LOG(logger, ENV_CHANNEL, LogLevel::INFO)
        << boost::format(kInstrumentingProcess) % osInfo->processId % osInfo->workingDirectory;
    VLN_LOG(logger, ENV_CHANNEL, LogLevel::INFO)
        << boost::format(kRunningOnOS) % osInfo->osName % osInfo->osVersion % osInfo->osArch;
}

// No timer of a member may fire while the members are destroyed.
AppAgentState::~AppAgentState() { scheduler->stop(); }

// The same list is passed to each registry in turn. A registry added to the state with metrics of
// its own needs a call here, or its containers are not collected.
void AppAgentState::collectMetricContainers(std::list<metrics::MetricContainer*>& containers) const {
    businessTransactionRegistry->collectMetricContainers(containers);
    backendRegistry->collectMetricContainers(containers);
    diagnosticRegistry->collectMetricContainers(containers);
    metricRegistry->collectMetricContainers(containers);
    infoPointRegistry->collectMetricContainers(containers);
}

// Every state's first registration is asked for, even with nothing to register.
bool AppAgentState::isObjectRegistrationRequestNeeded() const {
    // The chain stops at the first true operand, so until objectsRegisteredOnce is set no registry
    // is asked.
    return !objectsRegisteredOnce || businessTransactionRegistry->hasUnRegisteredBusinessTransactions() ||
           backendRegistry->hasUnRegisteredBackends() || selfResolutionManager->hasQueuedBackendIds() ||
           federationManager->hasUnRegisteredMetadatas() || federationManager->hasFederatedUnresolvedBackends() ||
           diagnosticRegistry->hasUnRegisteredDiagnostics();
}

// The downcast is unchecked and holds because the constructor passes an AppAgentControllerSession
// to the base class. A session of another type there would make it undefined behaviour.
http::AppAgentControllerSession& AppAgentState::appAgentSession() const {
    return static_cast<http::AppAgentControllerSession&>(*session);
}

void AppAgentState::updateControllerCompatibleFeatures(const ControllerVersion& version) {
    // The update comes first because the log line below reports what the new version supports.
    controllerCompatibilities.update(version);
    VLN_LOG(logger, AGENT_CHANNEL, LogLevel::INFO)
        << (controllerCompatibilities.supportApplicationDiagnosticStackTraces() ? kStackTraceAdds : kNoStackTraceAdds);
}

// The bookkeeping runs on the list once it is current, so that a delegate told of changed
// rules already finds them.
void AppAgentState::setNamingRules(std::unique_ptr<RuleArr> rules, const AppAgentDelegate& delegate) {
    const std::shared_ptr<const RuleArr> current = namingRules.setNamingRules(std::move(rules));
    VLN_LOG(logger, AGENT_CHANNEL, LogLevel::DEBUG) << kParsedNamingRules;
    // Never destroyed: an answer applied by the exit-time term may come after the static objects
    // built since the first one are gone.
    static const RuleArr* const kNoRules = new RuleArr;
    // A null list is treated as one without rules. If the map still has 2 entries, 0 differs from
    // 2, so the map is emptied and the delegate told; if the map is empty too, nothing happens.
    const RuleArr& list = current ? *current : *kNoRules;

    // The count catches removed rules, which isCustomPocoRuleUpdated cannot see. With A and B
    // known and only an unchanged A in the new list, that check finds nothing, but 1 differs from
    // 2 and the map is rebuilt.
    std::size_t pocoRuleCount = 0;
    for (const Rule& rule : list.rules()) {
        pocoRuleCount += isCustomPocoRule(rule) ? 1 : 0;
    }
    // Two rules of one name count twice but take one entry: such a list is rebuilt every time.
    if (pocoRuleCount != customPocoRules.size() || isCustomPocoRuleUpdated(list)) {
        updateCustomPocoRulesMap(list, delegate);
    }
}

// Looks from the new list into the map, so it finds new names and changed stamps but not removals.
bool AppAgentState::isCustomPocoRuleUpdated(const RuleArr& rules) const {
    for (const Rule& rule : rules.rules()) {
        if (!isCustomPocoRule(rule)) {
            continue;
        }
        const auto known = customPocoRules.find(rule.summary().name());
        // Any difference in the stamp counts, not just a later one: a known 5 against a new 3 also
        // returns true.
        if (known == customPocoRules.end() || known->second != rule.summary().updatedon()) {
            return true;
        }
    }
    return false;
}

// Builds a fresh map instead of editing the old one, so names missing from the new list drop out.
// All rules are logged on the way, but just custom POCO rules enter the map.
void AppAgentState::updateCustomPocoRulesMap(const RuleArr& rules, const AppAgentDelegate& delegate) {
    std::unordered_map<std::string, std::int64_t> updated;
    for (const Rule& rule : rules.rules()) {
        const auto& summary = rule.summary();
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kRuleSummary) % summary.id() % summary.name() % summary.description();
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kRawRule) % rule.ShortDebugString();
        if (!isCustom(rule)) {
            continue;
        }
        const auto& customRule = rule.txmatchrule().txcustomrule();
        // Checked before the entry point type, so the warning covers custom rules of all types,
        // not just POCO ones.
        if (customRule.actions_size() > 1) {
            VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN)
                << boost::format(kSeveralActions) % summary.name() % customRule.actions_size();
        }
        if (customRule.txentrypointtype() == POCO_ENTRY_POINT) {
            // emplace keeps the first entry for a name: a rule A stamped 5 followed by another A
            // stamped 7 leaves 5 in the map.
            updated.emplace(summary.name(), summary.updatedon());
        }
    }
    // The map is replaced before the delegate is called, so a delegate that reads it, or sets
    // rules again, meets the new entries.
    customPocoRules = std::move(updated);
    delegate.customPocoRulesUpdated();
}

}  // namespace agent
}  // namespace vln
