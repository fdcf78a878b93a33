/*
 * Decides which finished transactions get an analytics record and gathers the contents of those
 * records. The onAnalytics methods store the controller's switches, transaction ids and HTTP
 * gatherers; parseHttpRequestData uses the gatherers to pick values out of a request. When a
 * stopped request is recorded, its timing, errors, exit calls, HTTP data and user data are
 * collected from its context and handed to records_, which renders and buffers them until
 * reportTransactions drains it. Access to the buffer goes through recordsMutex_, while the
 * configuration relies on the agent lock.
 */
#include "agent/transactions/AnalyticsCollector.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/backends/Backend.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/context/ExitCall.h"

namespace vln {
namespace agent {

namespace {

const char* const kRequestKind = "REQUEST";
const char* const kParameterKind = "PARAMETER";
const char* const kCookieKind = "COOKIE";
const char* const kHeaderKind = "HEADER";
const char* const kUrlName = "url";

const char* const kParsedParameter = "parsed %1% as %2%: %3%";
const char* const kParsedValue = "parsed %1%: %2%";

const char* const kErrorExperience = "ERROR";
const char* const kApplicationEntity = "APPLICATION";
const char* const kComponentEntity = "APPLICATION_COMPONENT";
const char* const kBackendEntity = "BACKEND";
const char* const kNoCustomDefinition = "0";
const char* const kUtcSuffix = "Z";

// Who an exit call went to: the tier or application its backend resolved to, else the backend.
void setTargetEntity(const ExitCall& exitCall, AnalyticsCollectorInterface::ExitCallInfo& info) {
    // Without a backend, or with one that has neither id, info keeps the entity fields it came
    // with.
    const std::shared_ptr<Backend>& backend = exitCall.backend();
    if (!backend) {
        return;
    }
    // A resolved component id takes precedence over the backend's own id.
    if (backend->hasApplicationComponentId()) {
        const std::int64_t id = backend->applicationComponentId();
        info.toEntityId = std::to_string(id);
        // The id is the component id field in both cases; only the type differs. Id 7 with a
        // destination application gives "7" as APPLICATION, id 7 without one gives
        // APPLICATION_COMPONENT, and id 0 is a component in either case.
        info.toEntityType = id != 0 && backend->hasDestinationApplicationId() ? kApplicationEntity : kComponentEntity;
    } else if (backend->hasBackendId()) {
        info.toEntityId = std::to_string(backend->backendId());
        info.toEntityType = kBackendEntity;
    }
}

}  // namespace

// Adds the microseconds to a fixed 1970 epoch, built once on first use. 1000000 gives
// "1970-01-01T00:00:01Z"; 1500000 gives the same second with a six-digit fraction before the "Z".
std::string analyticsTimestamp(std::int64_t microsSinceEpoch) {
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return boost::posix_time::to_iso_extended_string(epoch + boost::posix_time::microseconds(microsSinceEpoch)) +
           kUtcSuffix;
}

AnalyticsCollector::AnalyticsCollector(const AppAgentState& state)
    : Loggable(state.logger), state_(state), records_(state.analyticsEnabled, state.appAgentConfig.analyticsConfig) {}

void AnalyticsCollector::onAnalyticsDynamicServiceConfig(
    const com::orrisant::ee::dto::pb::AnalyticsDynamicServiceConfig& config) {
    records_.setEnabled(config.enabled());
}

void AnalyticsCollector::onAnalyticsTransactionConfig(
    const google::protobuf::RepeatedField<google::protobuf::int64>& btIds) {
    // The new set replaces the old one, so an empty list stops recording for all transactions.
    analyticsEnabledBtIds_ = std::unordered_set<std::int64_t>(btIds.begin(), btIds.end());
}

void AnalyticsCollector::onAnalyticsHttpConfig(
    const google::protobuf::RepeatedPtrField<com::orrisant::ee::dto::pb::HTTPRequestDataGathererConfig>& configs) {
    // Needed before the loop because emplace does not overwrite: an id left from the previous
    // configuration would keep its old gatherer.
    httpDataConfigs_.clear();
    for (const auto& config : configs) {
        // Gatherers not meant for analytics are left out here, so parseHttpRequestData simply
        // fails to find their ids.
        if (!config.has_parent() || !config.parent().enabledforanalytics()) {
            continue;
        }
        // The gatherer's id sits four parent messages up from the configuration.
        httpDataConfigs_.emplace(config.parent().parent().parent().parent().id(), HttpDataConfig(config));
    }
}

bool AnalyticsCollector::isEnabled() const { return records_.isEnabled(); }

bool AnalyticsCollector::isBtAnalyticsEnabled(std::int64_t btId) const {
    // Three independent conditions, all required. Only the switches of records_ are read, so
    // recordsMutex_ is not taken.
    return records_.isEnabled() && state_.analyticsEndpointConfigured && analyticsEnabledBtIds_.count(btId) != 0;
}

AnalyticsCollector::HttpData AnalyticsCollector::parseHttpRequestData(const std::vector<std::int64_t>& dataGathererIds,
                                                                      const RequestDataFunction& lookup) const {
    HttpData data;
    for (const std::int64_t id : dataGathererIds) {
        const auto found = httpDataConfigs_.find(id);
        // A transaction may name gatherers that have no analytics configuration; they contribute
        // nothing and the rest still apply.
        if (found == httpDataConfigs_.end()) {
            continue;
        }
        const HttpDataConfig& config = found->second;
        // The address is a single value, so the first gatherer that yields a non-empty one settles
        // it; while it is empty, a later gatherer may still supply it.
        if (data.url.data().empty() && config.gatherURL) {
            data.url = utf8::string(requestValue(lookup, kRequestKind, kUrlName));
        }
        // Values may carry credentials: the lines show names only until they are redacted.
        for (const auto& parameter : config.requestParameters) {
            // The pair's first text is the parameter's name in the request, the second the name it
            // is recorded under. An empty value is kept too and becomes JSON null when the record
            // is rendered.
            const std::string value = requestValue(lookup, kParameterKind, parameter.first);
            data.parameters.emplace(parameter.second, value);
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kParsedParameter) % parameter.first %
                                                                     parameter.second %
                                                                     loggableRequestValue(kParameterKind, value);
        }
        for (const std::string& name : config.cookieNames) {
            const std::string value = requestValue(lookup, kCookieKind, name);
            data.cookies.emplace(name, value);
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE)
                << boost::format(kParsedValue) % name % loggableRequestValue(kCookieKind, value);
        }
        for (const std::string& name : config.headers) {
            const std::string value = requestValue(lookup, kHeaderKind, name);
            data.headers.emplace(name, value);
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE)
                << boost::format(kParsedValue) % name % loggableRequestValue(kHeaderKind, value);
        }
    }
    return data;
}

void AnalyticsCollector::recordEnabledTransaction(BusinessTransactionContext& context) {
    const std::shared_ptr<BusinessTransaction>& transaction = context.businessTransaction();
    // markAnalyticsRecorded comes last because it claims the request: tested earlier, it would use
    // up the one recording of a request that is not stopped yet or not selected.
    if (!transaction || !isBtAnalyticsEnabled(transaction->btId()) ||
        context.state() != BusinessTransactionContext::STOPPED || !context.markAnalyticsRecorded()) {
        return;
    }
    const std::int64_t timeTaken = context.getBtTimeMillis();
    const std::vector<AnalyticsCollectorInterface::ErrorDetail> errors = context.analyticsErrors();

    AnalyticsCollectorInterface::TransactionContext values;
    // The stamp is the wall clock at recording time, scaled from milliseconds to the microseconds
    // analyticsTimestamp takes.
    values.eventTimestamp = analyticsTimestamp(state_.clock.wallMillis() * 1000);
    values.requestGuid = context.requestGuid();
    values.btId = static_cast<std::uint32_t>(transaction->btId());
    values.btName = transaction->name();
    values.clientRequestGuid = context.eumRequestGuid();
    // A single error outweighs the timing: the status text derived from timeTaken is used only for
    // a request without errors.
    values.requestExperience =
        errors.empty() ? transaction->getTransactionRuntimeStatusText(timeTaken) : kErrorExperience;
    values.timeTakenMillis = static_cast<std::int32_t>(timeTaken);
    values.entryPoint = context.isOriginating();

    std::vector<AnalyticsCollectorInterface::ExitCallInfo> exitCalls;
    context.forEachExitCall([this, &exitCalls](ExitCall& exitCall) {
        AnalyticsCollectorInterface::ExitCallInfo info;
        info.exitCallType = exitCall.type();
        info.avgResponseTimeMillis = static_cast<std::int32_t>(exitCall.timeTakenMillis());
        // Each exit call gets an entry of its own, so the average above is simply this call's time
        // and the error count is 0 or 1.
        info.numberOfCalls = 1;
        info.numberOfErrors = exitCall.errorMessage().empty() ? 0 : 1;
        info.customExitCallDefinitionId = kNoCustomDefinition;
        {
            // After the request's lock, as everywhere: the backend registry's lock prefers writers.
            const auto backends = state_.backendRegistry->readLock();
            // The registry lock covers only this step, as the backend's ids are read here; the
            // inner block releases it before the user data is fetched.
            setTargetEntity(exitCall, info);
        }
        info.userData = exitCall.analyticsUserData();
        exitCalls.push_back(std::move(info));
    });

    const AgentIdentity& identity = *state_.agentIdentity;
    const AppAgentInfo& names = state_.appAgentInfo;
    // The values are matched by position, id before name for application, tier and node, so their
    // order has to follow Config's.
    const AnalyticsCollectorInterface::Config config{
        std::to_string(identity.applicationId), names.applicationName.data(),
        std::to_string(identity.componentId),   names.tierName.data(),
        std::to_string(identity.nodeId),        names.nodeName.data()};
    const HttpData httpData = context.analyticsHttpData();
    const AnalyticsCollectorInterface::UserData userData = context.analyticsUserData();

    const AnalyticsCollectorInterface::TransactionInfo info{values, errors, exitCalls, httpData, userData, config};
    // Taken only after everything has been read from the context and the registry, because no
    // other lock may be acquired while this one is held. Rendering the record and checking the
    // limits happen under it.
    const std::lock_guard<std::mutex> lock(recordsMutex_);
    records_.recordTransaction(info, logger());
}

bool AnalyticsCollector::hasRecords() const {
    // The answer can be outdated once the lock is released; reportTransactions copes with an empty
    // buffer itself.
    const std::lock_guard<std::mutex> lock(recordsMutex_);
    return records_.hasRecords();
}

void AnalyticsCollector::reportTransactions(std::string& out) {
    // Held across joining and clearing, so a record added by another thread lands either in this
    // message or in the next, and is not lost between them.
    const std::lock_guard<std::mutex> lock(recordsMutex_);
    records_.reportTransactions(out);
}

}  // namespace agent
}  // namespace vln
