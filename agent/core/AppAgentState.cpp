/*
 * Builds and tears down the application's share of a registration state, and keeps its custom POCO
 * naming rules in step with the controller's list. The constructor builds the members, many of
 * them through the parts it is given, and then starts the scheduler, which the destructor stops
 * before any member goes. A new rule list enters through setNamingRules, which installs it and
 * compares its POCO rules with customPocoRules, a map from rule name to update stamp. Only when
 * they differ is the map rebuilt and the delegate told.
 */
#include "agent/core/AppAgentState.h"

#include <utility>

#include <boost/format.hpp>

#include "Config.pb.h"
#include "agent/core/AppAgentDelegate.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/OSInfo.h"
#include "agent/core/OperationsManager.h"
#include "agent/core/OverflowReporter.h"
#include "agent/core/Scheduler.h"

namespace vln {
namespace agent {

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

// Protobuf reads an unset sub-message as its default instance, so a rule without these parts needs
// no presence check before the chained calls.
bool isCustomPocoRule(const Rule& rule) {
    return isCustom(rule) && rule.txmatchrule().txcustomrule().txentrypointtype() == POCO_ENTRY_POINT;
}

}  // namespace

// The base is built first, which is why session can be used here. The other members follow in the
// order the class declares them, not the order of this list, so a part that receives *this sees a
// partly built state and may use only what is declared before its own member. The parts are kept
// in parts_ because later calls go through them too.
AppAgentState::AppAgentState(const Parts& parts, const AppAgentInfo& info, const AppAgentConfig& config, Logger& logger,
                             const AppAgentDelegate& delegate, bool analyticsEndpointConfigured, bool analyticsEnabled,
                             const TimeSource& time)
    : AgentState(parts, logger, config.maxEventsPerTimewindow, time.clock),
      parts_(parts),
      appAgentSession_(parts.appAgentSession(*session)),
      appAgentInfo(info),
      appAgentConfig(config),
      scheduler(time.makeScheduler(false)),
      controllerCompatibilities(info.agentType.data()),
      errorRegistry(parts.errorRegistry(logger)),
      operationsManager(std::make_unique<OperationsManager>(logger)),
      sensitiveDataFilterManager(parts.sensitiveDataFilterManager(logger)),
      osInfo(parts.osInfo(logger, config)),
      snapshotManager(parts.snapshotManager(*this)),
      diagnosticRegistry(parts.diagnosticRegistry(*this)),
      topSummaryStatsCollector(parts.topSummaryStatsCollector(*this)),
      selfResolutionManager(parts.selfResolutionManager(logger)),
      businessTransactionRegistry(parts.businessTransactionRegistry(*this, delegate)),
      backendRegistry(parts.backendRegistry(*this)),
      businessTransactionFactory(parts.businessTransactionFactory()),
      exitCallFactory(parts.exitCallFactory(logger)),
      federationManager(parts.federationManager(*this)),
      oitRegistry(parts.oitRegistry(*this)),
      infoPointRegistry(parts.infoPointRegistry(*this)),
      analyticsEndpointConfigured(analyticsEndpointConfigured),
      analyticsEnabled(analyticsEnabled),
      eumManager(parts.eumManager(*this)),
      analyticsCollector(parts.analyticsCollector(*this)) {
    // Started only now, so that timers find every member built. It also matters when a member's
    // construction throws: the destructor, with its stop(), does not run for a half-built object,
    // and the scheduler has not been started by then.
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

void AppAgentState::collectMetricContainers(std::list<metrics::MetricContainer*>& containers) const {
    parts_.collectMetricContainers(*this, containers);
}

// Every state's first registration is asked for, even with nothing to register.
bool AppAgentState::isObjectRegistrationRequestNeeded() const {
    // The parts are asked only once objectsRegisteredOnce is set; before that the answer is true
    // without looking.
    return !objectsRegisteredOnce || parts_.holdsUnregisteredObjects(*this);
}

http::AppAgentControllerSession& AppAgentState::appAgentSession() const { return appAgentSession_; }

void AppAgentState::updateControllerCompatibleFeatures(const ControllerVersion& version) {
    // Must precede the log line, which reads the feature flag this call refreshes.
    controllerCompatibilities.update(version);
    VLN_LOG(logger, AGENT_CHANNEL, LogLevel::INFO)
        << (controllerCompatibilities.supportApplicationDiagnosticStackTraces() ? kStackTraceAdds : kNoStackTraceAdds);
}

// The bookkeeping runs on the list once it is current, so that a delegate told of changed
// rules already finds them.
void AppAgentState::setNamingRules(std::unique_ptr<RuleArr> rules, const AppAgentDelegate& delegate) {
    // The local shared pointer keeps the list alive while the code below refers into it. The
    // argument is moved from here, so only the returned list may be used afterwards.
    const std::shared_ptr<const RuleArr> current = namingRules.setNamingRules(std::move(rules));
    VLN_LOG(logger, AGENT_CHANNEL, LogLevel::DEBUG) << kParsedNamingRules;
    // Never destroyed: an answer applied by the exit-time term may come after the static objects
    // built since the first one are gone.
    static const RuleArr* const kNoRules = new RuleArr;
    // No current list reads as an empty one, so rules known from before count as removed: two in
    // the map against none here leads to a rebuild that empties the map.
    const RuleArr& list = current ? *current : *kNoRules;

    // The count catches removals, which the check by name cannot see because it walks only the new
    // list. With A and B known and only an unchanged A received, 1 differs from 2. If B is
    // replaced by C the counts match, and the lookup of C finds the change.
    std::size_t pocoRuleCount = 0;
    for (const Rule& rule : list.rules()) {
        pocoRuleCount += isCustomPocoRule(rule) ? 1 : 0;
    }
    // Two rules of one name count twice but take one entry: such a list is rebuilt every time.
    if (pocoRuleCount != customPocoRules.size() || isCustomPocoRuleUpdated(list)) {
        updateCustomPocoRulesMap(list, delegate);
    }
}

// Tells whether a custom POCO rule of the list is unknown by name or carries another update stamp
// than the one stored. Any difference counts, not only a later stamp: 100 stored and 90 received
// is a change.
bool AppAgentState::isCustomPocoRuleUpdated(const RuleArr& rules) const {
    for (const Rule& rule : rules.rules()) {
        if (!isCustomPocoRule(rule)) {
            continue;
        }
        const auto known = customPocoRules.find(rule.summary().name());
        if (known == customPocoRules.end() || known->second != rule.summary().updatedon()) {
            return true;
        }
    }
    return false;
}

// Walks the whole list, so rules of other kinds are logged as well, but only when the POCO rules
// have changed. The new map is built aside: if something throws on the way, the old map stays and
// the next list is compared with it.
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
        // This only warns; the rule is still recorded below if it is a POCO rule.
        if (customRule.actions_size() > 1) {
            VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN)
                << boost::format(kSeveralActions) % summary.name() % customRule.actions_size();
        }
        if (customRule.txentrypointtype() == POCO_ENTRY_POINT) {
            // Of two rules with one name the first stays: stamps 100 and 200 for A leave A at 100.
            updated.emplace(summary.name(), summary.updatedon());
        }
    }
    customPocoRules = std::move(updated);
    // Called even when the new map is empty, which is how a host learns that the last POCO rule
    // has gone.
    delegate.customPocoRulesUpdated();
}

}  // namespace agent
}  // namespace vln
