#include "sdk/NativeAgent.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <iterator>
#include <memory>
#include <new>
#include <ostream>
#include <vector>

#include "agent/core/Utf8String.h"
#include "agent/metrics/MetricTypes.h"
#include "sdk/CallBoundary.h"
#include "sdk/ContextualLogger.h"
#include "velanor.h"

namespace vln {
namespace sdk {

namespace {

const char* const kAgentVersion = VLN_VERSION_STRING;
const char* const kBuildId = "";
const char* const kLoggerNameSeparator = "-";

const char* const kAgentCalled = "Called %1%";
const char* const kAlreadyEnabled = "leaving enable early: already enabled";
const char* const kDroppingResponse = "Agent Stopped, dropping http response";
const char* const kSchedulerStopped = "Scheduler stopped";
const char* const kCancelledRequests = "Cancelled pending http requests";
const char* const kStopFailed = "%1%";
const char* const kUnableToRegister = "Unable to register metric with path '%1%'.";
const char* const kMetricNotFound = "Metric with path '%1%' not found in metric store";
const char* const kAgentNoEvent = "cannot get event for event handle [%1%]";
const char* const kAgentExceptionDuringLogging = "Exception during logging: ";

const char* const kUpdateConfig = "updateConfig";
const char* const kRegisterMetrics = "registerMetrics";
const char* const kRollupAndSendMetrics = "rollupAndSendMetrics";
const char* const kProcessAndSendEventData = "processAndSendEventData";
const char* const kReportOverflows = "reportOverflows";
const char* const kAggregateRuntimeStatistics = "aggregateRuntimeStatistics";
const char* const kBtPurgeChecker = "btPurgeChecker";
const char* const kUploadLogfiles = "uploadLogfiles";

constexpr std::chrono::milliseconds kFirstConfigUpdate{30};
constexpr std::chrono::seconds kMinute{60};
constexpr std::chrono::seconds kFirstMetricRegistration{10};
constexpr std::chrono::seconds kLogUploadPeriod{30};
constexpr std::chrono::seconds kFirstPurgeCheck{10};
constexpr std::chrono::seconds kPurgeCheckPeriod{5};
// After a purge pass that left abandoned transactions: long enough for the timed actions that
// fell due meanwhile to run first.
constexpr std::chrono::milliseconds kPurgeResumeDelay{10};
// The open objects let go at term between two merges of the blocks they freed.
constexpr std::size_t kReleaseBatch = 4096;
// Above the sizes the allocator keeps in exact-size lists: a request this large merges the
// small blocks freed since the last one with their free neighbours first.
constexpr std::size_t kMergingRequest = 2048;

// The allocator leaves small freed blocks unmerged until the next large request or free, and
// then merges all of them at once. After a release of millions of them that is one more pass
// through hundreds of megabytes gone cold, each merge fetching a neighbour's header; asked for
// batch by batch, each merge finds the neighbours its batch freed still in the cache. The block
// is read through a volatile pointer so that the compiler keeps the request.
void mergeFreedBlocks() {
    void* volatile block = std::malloc(kMergingRequest);
    std::free(block);
}

agent::ControllerInfo coreControllerInfo(const ControllerInfo& info) {
    agent::ControllerInfo core;
    core.host = info.host;
    core.port = info.port;
    core.useSsl = info.useSsl;
    core.account = info.account;
    core.accessKey = info.accessKey;
    core.certificateFile = info.sslCertificateFile;
    core.certificateDir = info.sslCertificateDir;
    // Proxy credentials without a proxy host mean nothing and are not passed on.
    if (!info.proxy.host.empty()) {
        auto proxy = std::make_shared<agent::ProxyInfo>();
        proxy->host = info.proxy.host;
        proxy->port = info.proxy.port;
        proxy->userName = info.proxy.username;
        proxy->password = info.proxy.password;
        core.proxy = std::move(proxy);
    }
    return core;
}

agent::AnalyticsInfo coreAnalyticsInfo(const ControllerInfo& info) {
    agent::AnalyticsInfo core;
    core.host = info.analyticsHost;
    core.port = info.analyticsPort;
    core.useSsl = info.analyticsUseSsl;
    core.enabled = info.analyticsEnabled;
    return core;
}

agent::AppAgentInfo coreAgentInfo(const AgentInfo& info) {
    agent::AppAgentInfo core;
    core.applicationName = info.app;
    core.tierName = info.tier;
    core.nodeName = info.node;
    core.agentType = info.agentType;
    core.overflowEntryPointType = info.overflowEntryPointType;
    return core;
}

agent::AppAgentConfig coreAgentConfig(const AgentConfig& config) {
    agent::AppAgentConfig core;
    core.maxEventsPerTimewindow = config.maxEventsPerTimeWindow;
    return core;
}

// The identity the context reports, without controller settings of its own.
AgentInfo identityOf(const AgentInfo& info) {
    AgentInfo identity(info);
    identity.controllerInfo.reset();
    return identity;
}

std::unique_ptr<agent::Logger> makeLogger(const AgentInfo& info, const LoggingConfig& loggingConfig) {
    const std::string name = info.app + kLoggerNameSeparator + info.tier + kLoggerNameSeparator + info.node;
    return std::make_unique<ContextualLogger>(name, loggingConfig);
}

// The public rollup values start at 1, the core's at 0.
template <typename Core, typename Public>
Core coreRollup(Public value) {
    return static_cast<Core>(static_cast<int>(value) - 1);
}

}  // namespace

NativeAgent::NativeAgent(const ControllerInfo& controllerInfo, const AgentInfo& agentInfo,
                         const AgentConfig& agentConfig, const LoggingConfig& loggingConfig,
                         AgentInitializationWatcher& readinessWatcher, bool flushMetricsOnShutdown,
                         const agent::TimeSource& time)
    : NativeAgent(controllerInfo, agentInfo, agentConfig, makeLogger(agentInfo, loggingConfig), readinessWatcher,
                  flushMetricsOnShutdown, time) {}

NativeAgent::NativeAgent(const ControllerInfo& controllerInfo, const AgentInfo& agentInfo,
                         const AgentConfig& agentConfig, std::unique_ptr<agent::Logger> logger,
                         AgentInitializationWatcher& readinessWatcher, bool flushMetricsOnShutdown,
                         const agent::TimeSource& time)
    : readinessWatcher_(readinessWatcher),
      info_(identityOf(agentInfo)),
      flushMetricsOnShutdown_(flushMetricsOnShutdown),
      logger_(*logger),
      delegate_(std::make_unique<NativeDelegate>(*this)),
      httpClient_(std::make_unique<agent::http::Client>(*delegate_, coreControllerInfo(controllerInfo),
                                                        coreAnalyticsInfo(controllerInfo), *logger)),
      appAgent_(std::make_unique<agent::AppAgent>(*delegate_, coreAgentInfo(agentInfo), coreAgentConfig(agentConfig),
                                                  *httpClient_, std::move(logger), kAgentVersion, kBuildId, time)),
      businessTransactions_(std::make_unique<agent::ConcurrentPointerSet<NativeBusinessTransaction, const void*>>()),
      exitCalls_(std::make_unique<ExitCallRegistry>()),
      customEvents_(std::make_unique<agent::ConcurrentPointerSet<NativeEvent>>()),
      scheduler_(time.makeScheduler(flushMetricsOnShutdown)) {
    writeMessage(*this, LogLevel::TRACE, kAgentCalled, "NativeAgent");
    configure(agentConfig);
    start();
}

NativeAgent::~NativeAgent() {
    stop();
    letGoOpenTransactions();
}

// Nothing of a transaction still open now would reach the controller: the last uploads have
// run. Stopping each in the core (metrics, snapshot, analytics record) made a term with a
// hundred thousand open take seconds, and so did taking each out of every registry one by one
// (a look-up in cold memory each) and freeing what it held in the registries' order, which
// sends the allocator all over the memory they fill, to coalesce each free block with
// neighbours it has to fetch. So every registry lets go of all at once, and the objects go in
// the order of their addresses, one pass through the memory, each beside the one freed before.
void NativeAgent::letGoOpenTransactions() {
    // The handle objects hold the core's contexts and exit calls, which go with the last of them.
    std::vector<std::shared_ptr<const void>> held;
    businessTransactions_->takeAll(held);
    exitCalls_->takeAll(held);
    std::sort(held.begin(), held.end());
    std::size_t released = 0;
    for (std::shared_ptr<const void>& object : held) {
        object.reset();
        if (++released % kReleaseBatch == 0) {
            mergeFreedBlocks();
        }
    }
}

void NativeAgent::configure(const AgentConfig& agentConfig) {
    if (agentConfig.sensitiveDataFilters.empty()) {
        return;
    }
    agent::ExclusiveAgentLock held(agentLock_);
    appAgent_->addAppAgentSensitiveDataFilters(agentConfig.sensitiveDataFilters, held);
}

void NativeAgent::start() {
    registerExclusiveAction(kUpdateConfig, kFirstConfigUpdate, kMinute,
                            [this](agent::AgentLockExclusive lock) { appAgent_->updateConfig(lock); });
    scheduler_->start();
}

void NativeAgent::enable() {
    writeMessage(*this, LogLevel::TRACE, kAgentCalled, "enable");
    if (enabled_) {
        writeMessage(*this, LogLevel::TRACE, kAlreadyEnabled);
        return;
    }
    enabled_ = true;
    initializeTimers();
    readinessWatcher_.agentReady(this);
}

void NativeAgent::initializeTimers() {
    // On a whole minute the delay can come out a little below 0: run at once then.
    const std::chrono::milliseconds firstRollup(
        std::max<std::int64_t>(0, appAgent_->getInitialMetricDataRequestDelay()));
    registerExclusiveAction(kRegisterMetrics, kFirstMetricRegistration, kMinute,
                            [this](agent::AgentLockExclusive lock) { appAgent_->registerMetrics(lock); });
    registerExclusiveAction(kRollupAndSendMetrics, firstRollup, kMinute,
                            [this](agent::AgentLockExclusive lock) { appAgent_->rollupAndSendMetrics(lock); });
    registerExclusiveAction(kProcessAndSendEventData, kMinute, kMinute,
                            [this](agent::AgentLockExclusive lock) { appAgent_->processAndSendEventData(lock); });
    registerExclusiveAction("updatePeriodicSnapshotTimers", std::chrono::seconds{0}, kMinute,
                            [this](agent::AgentLockExclusive lock) { appAgent_->updatePeriodicSnapshotTimers(lock); });
    // The SDK's refusals are the context's, which has no thread of its own to report them.
    registerExclusiveAction(kReportOverflows, kMinute, kMinute, [this](agent::AgentLockExclusive lock) {
        appAgent_->reportOverflows(lock);
        getGlobalContext().writeHeldBackRefusals();
    });
    registerExclusiveAction(kAggregateRuntimeStatistics, kMinute, kMinute,
                            [this](agent::AgentLockExclusive lock) { appAgent_->aggregateRuntimeStatistics(lock); });
    registerExclusiveAction(kUploadLogfiles, kLogUploadPeriod, kLogUploadPeriod,
                            [this](agent::AgentLockExclusive lock) { appAgent_->uploadLogfiles(lock); });
    registerExclusiveAction("processAndSendTopSummaryStats", std::chrono::seconds{0}, std::chrono::minutes{5},
                            [this](agent::AgentLockExclusive lock) { appAgent_->processAndSendTopSummaryStats(lock); });
    registerExclusiveAction("processAndSendSnapshots", std::chrono::seconds{0}, std::chrono::seconds{5},
                            [this](agent::AgentLockExclusive lock) { appAgent_->processAndSendSnapshots(lock); });
    registerExclusiveAction("sendAnalyticsData", std::chrono::seconds{30}, std::chrono::seconds{30},
                            [this](agent::AgentLockExclusive lock) { appAgent_->sendAnalyticsData(lock); });
    registerExclusiveAction("registerObjects", std::chrono::seconds{5}, std::chrono::seconds{10},
                            [this](agent::AgentLockExclusive lock) { appAgent_->registerObjects(lock); });
    // Without the lock: the purge has the delegate drop transactions, which takes it shared. A
    // pass is bounded and arms the next itself, before it runs so that a pass that fails still
    // has a next one, and again, sooner, when it left some: a large purge goes on between the
    // other actions instead of holding up the polls and uploads.
    scheduler_->registerMutableTimedAction(kBtPurgeChecker, kFirstPurgeCheck, [this] {
        scheduler_->updateMutableTimedAction(kBtPurgeChecker, kPurgeCheckPeriod);
        if (appAgent_->btPurgeChecker()) {
            scheduler_->updateMutableTimedAction(kBtPurgeChecker, kPurgeResumeDelay);
        }
    });
}

void NativeAgent::registerExclusiveAction(const char* name, std::chrono::nanoseconds delay,
                                          std::chrono::nanoseconds period, const ExclusiveWork& work) {
    scheduler_->registerTimedAction(name, delay, period, [this, work] { runExclusive(work); });
}

void NativeAgent::runExclusive(const ExclusiveWork& work) {
    agent::ExclusiveAgentLock held(agentLock_);
    work(held);
    if (customMetricsOutdated_) {
        restoreCustomMetrics(held);
    }
}

void NativeAgent::responseReceived(const std::shared_ptr<agent::http::ResponsePayload>& payload) {
    runExclusive([this, &payload](agent::AgentLockExclusive) {
        if (stopped_) {
            writeMessage(*this, LogLevel::DEBUG, kDroppingResponse);
            return;
        }
        payload->onComplete();
    });
}

void NativeAgent::stop() {
    {
        agent::ExclusiveAgentLock held(agentLock_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
    }
    scheduler_->stop();
    // The states' timers run without the agent lock, and a request may hold its state past the
    // agent: a firing under way ends here, while the logger and the delegate it uses are there.
    appAgent_->stopStateTimers();
    writeMessage(*this, LogLevel::INFO, kSchedulerStopped);
    // No completion runs any more, so the core's state stays as it is while the requests end.
    try {
        if (flushMetricsOnShutdown_) {
            appAgent_->waitForHttpRequests();
        } else {
            appAgent_->cancelHttpRequests();
            writeMessage(*this, LogLevel::INFO, kCancelledRequests);
        }
        // A re-registration leaves the exchanges of the replaced state running with nobody
        // holding their handles; they end here, while the agent they report to still exists.
        httpClient_->abortAllExchanges();
    } catch (const std::exception& e) {
        writeMessage(*this, LogLevel::ERROR, kStopFailed, e.what());
    }
}

bool NativeAgent::hasEvent(vln_event_handle handle) const {
    return customEvents_->contains(static_cast<const NativeEvent*>(handle));
}

void NativeAgent::addCustomMetric(const std::string& path, vln_time_rollup_type timeRollup,
                                  vln_cluster_rollup_type clusterRollup, vln_hole_handling_type holeHandling) {
    writeMessage(*this, LogLevel::TRACE, kAgentCalled, "addCustomMetric");
    // The one copy of the path, which the core's registry shares.
    CustomMetric declared{std::make_shared<const std::string>(path), nullptr, timeRollup, clusterRollup, holeHandling};
    agent::ExclusiveAgentLock held(agentLock_);
    void* handle = addCoreMetric(declared, held);
    if (handle == nullptr) {
        writeMessage(*this, LogLevel::WARN, kUnableToRegister, path);
        return;
    }
    const auto found = customMetrics_.find(path);
    if (found != customMetrics_.end()) {
        // A path declared again keeps its metric, as first declared, and with it the core's handle.
        if (found->second.handle == handle) {
            return;
        }
        customMetrics_.erase(found);
    }
    declared.handle = handle;
    // The key views the entry's own path, so the entry goes in whole, never assigned over.
    const std::string_view key = *declared.path;
    customMetrics_.emplace(key, std::move(declared));
}

void NativeAgent::reportMetric(const std::string& path, std::int64_t value) const {
    writeMessage(*this, LogLevel::TRACE, kAgentCalled, "reportMetric");
    agent::SharedAgentLock held(agentLock_);
    const auto found = customMetrics_.find(path);
    if (found == customMetrics_.end()) {
        writeMessage(*this, LogLevel::WARN, kMetricNotFound, path);
        return;
    }
    appAgent_->reportMetric(found->second.handle, value, held);
}

void* NativeAgent::addCoreMetric(const CustomMetric& metric, agent::AgentLockExclusive lock) {
    return appAgent_->addCustomMetric(metric.path, agent::MetricAggregatorType::AVERAGE,
                                      coreRollup<agent::MetricTimeRollupType>(metric.timeRollup),
                                      coreRollup<agent::MetricClusterRollupType>(metric.clusterRollup),
                                      coreRollup<agent::MetricHoleHandlingType>(metric.holeHandling), lock);
}

// A new registration starts with an empty metric registry: without this, every handle kept
// here would belong to the old state and every later report would be dropped.
void NativeAgent::restoreCustomMetrics(agent::AgentLockExclusive lock) {
    customMetricsOutdated_ = false;
    for (auto entry = customMetrics_.begin(); entry != customMetrics_.end();) {
        void* handle = addCoreMetric(entry->second, lock);
        if (handle == nullptr) {
            writeMessage(*this, LogLevel::WARN, kUnableToRegister, *entry->second.path);
            entry = customMetrics_.erase(entry);
            continue;
        }
        entry->second.handle = handle;
        ++entry;
    }
}

vln_event_handle NativeAgent::startCustomEvent(const std::string& severity, const std::string& subType,
                                               const std::string& summary) {
    writeMessage(*this, LogLevel::TRACE, kAgentCalled, "startCustomEvent");
    agent::ExclusiveAgentLock held(agentLock_);
    return customEvents_->add([&]() -> NativeEvent* {
        NativeEvent* event = new (std::nothrow) NativeEvent(*appAgent_);
        if (event != nullptr) {
            event->addSeverity(severity);
            event->addSubType(subType);
            event->addSummary(summary);
        }
        return event;
    });
}

bool NativeAgent::addEventProperty(vln_event_handle handle, const std::string& name, const std::string& value) {
    return changeEvent("addEventProperty", handle, [&](NativeEvent& event) { event.addProperty(name, value); });
}

bool NativeAgent::addEventDetail(vln_event_handle handle, const std::string& name, const std::string& value) {
    return changeEvent("addEventDetail", handle, [&](NativeEvent& event) { event.addDetail(name, value); });
}

bool NativeAgent::changeEvent(const char* operation, vln_event_handle handle,
                              const std::function<void(NativeEvent&)>& change) {
    writeMessage(*this, LogLevel::TRACE, kAgentCalled, operation);
    const std::shared_ptr<NativeEvent> event = customEvents_->lock(static_cast<const NativeEvent*>(handle));
    if (!event) {
        writeMessage(*this, LogLevel::ERROR, kAgentNoEvent, static_cast<const void*>(handle));
        return false;
    }
    agent::ExclusiveAgentLock held(agentLock_);
    change(*event);
    return true;
}

bool NativeAgent::stopCustomEvent(vln_event_handle handle) {
    writeMessage(*this, LogLevel::TRACE, kAgentCalled, "stopCustomEvent");
    const std::shared_ptr<NativeEvent> event = customEvents_->lock(static_cast<const NativeEvent*>(handle));
    if (!event) {
        writeMessage(*this, LogLevel::ERROR, kAgentNoEvent, static_cast<const void*>(handle));
        return false;
    }
    agent::ExclusiveAgentLock held(agentLock_);
    // The handle ends here whatever the core makes of the event, also when its texts are refused.
    try {
        const bool reported = event->reportEvent(held);
        customEvents_->remove(event.get());
        return reported;
    } catch (...) {
        customEvents_->remove(event.get());
        throw;
    }
}

void NativeAgent::log(const std::string& channel, LogLevel level, const std::string& message) const {
    logger_.log(channel, agent::DEFAULT_LOG_COMPONENT_NAME, level, message);
}

void NativeAgent::handleException(const char* text) const {
    std::clog << kAgentExceptionDuringLogging << text << std::endl;
}

AgentFactory nativeAgentFactory(const agent::TimeSource& time) {
    return [&time](const ControllerInfo& controllerInfo, const AgentInfo& agentInfo, const AgentConfig& agentConfig,
                   const LoggingConfig& loggingConfig, AgentInitializationWatcher& readinessWatcher,
                   bool flushMetricsOnShutdown) -> std::unique_ptr<IAgent> {
        return std::make_unique<NativeAgent>(controllerInfo, agentInfo, agentConfig, loggingConfig, readinessWatcher,
                                             flushMetricsOnShutdown, time);
    };
}

}  // namespace sdk
}  // namespace vln
