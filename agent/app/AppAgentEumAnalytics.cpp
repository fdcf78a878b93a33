/*
 * Fills the EUM cookie fields of a transaction, gathers HTTP and user data for analytics on its
 * context, and schedules the upload of analytics records. The per-transaction methods take an
 * opaque handle, turn it into a BusinessTransactionContext and, for analytics, ask
 * analyticsApplies before they add anything. That test uses the state held by the context, while
 * the upload works from the agent's current state. The upload goes through one request slot of the
 * session, so no new request is scheduled while an earlier one is in flight.
 */
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/format.hpp>

#include "agent/app/AppAgent.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/http/AnalyticsDataRequest.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/RequestSlot.h"
#include "agent/http/SlotSending.h"
#include "agent/transactions/AnalyticsCollector.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/EumCookieBuilder.h"

namespace vln {
namespace agent {

namespace {

// The %1% takes the name of the called operation. This text and the next differ only in their
// first letter, and isAnalyticsEnabledForTransaction uses this one.
const char* const kEumNullContext = "Passing null transaction context to %1%";
const char* const kNullAnalyticsContext = "passing null transaction context to %1%";
const char* const kNoEumForContinuing = "No eum for continuing transaction %1%";
const char* const kAddingHttpData = "adding Analytics Http Data";

const char* const kAnalyticsSubject = "analytics data";
const char* const kAnalyticsNotEnabled = "Attempting to send analytics data without an initial config update";
const char* const kAnalyticsPending = "Skipping analytics data request as a previous request is still pending";
const char* const kNoAnalyticsData = "Skipping analytics data request as no new data is available";
const char* const kSchedulingAnalytics = "Scheduling new analytics data request";

// The cast is unchecked, so callers rule out null first, and the handle must be the address of a
// live BusinessTransactionContext.
BusinessTransactionContext& contextOf(void* handle) { return *static_cast<BusinessTransactionContext*>(handle); }

// Analytics applies to the transaction of the context in the state the request started in.
bool analyticsApplies(const BusinessTransactionContext& context) {
    const std::shared_ptr<BusinessTransaction>& transaction = context.businessTransaction();
    // A context without a transaction, or whose transaction has no id yet, is asked about under id
    // 0.
    const std::int64_t btId = transaction && transaction->hasBtId() ? transaction->btId() : 0;
    return context.appAgentState().analyticsCollector->isBtAnalyticsEnabled(btId);
}

}  // namespace

void AppAgent::getEumCookieFields(void* handle, bool shortNames,
                                  std::vector<std::pair<std::string, std::string>>& fields) const {
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kEumNullContext) % "getEumCookieFields";
        return;
    }
    BusinessTransactionContext& context = contextOf(handle);
    // A continuing transaction gets no cookie fields, and the caller's vector is left as it was.
    if (!context.isOriginating()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kNoEumForContinuing) % handle;
        return;
    }
    EumCookieBuilder(context.appAgentState()).build(context, shortNames, fields);
}

void AppAgent::addAnalyticsHttpData(void* handle, const RequestDataFunction& requestData) const {
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE) << kAddingHttpData;
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kNullAnalyticsContext) % "addAnalyticsHttpData";
        return;
    }
    BusinessTransactionContext& context = contextOf(handle);
    // Tested before the parse, so requestData is not used for a transaction without analytics.
    if (!analyticsApplies(context)) {
        return;
    }
    context.addAnalyticsHttpData(context.appAgentState().analyticsCollector->parseHttpRequestData(
        context.businessTransaction()->dataGathererIds(), requestData));
}

void AppAgent::addAnalyticsUserData(void* handle, const utf8::string& key,
                                    const AnalyticsCollectorInterface::UserDataValue& value) const {
    // Comes before the null check, so with analytics disabled even a null handle returns without a
    // warning.
    if (!appAgentState()->analyticsCollector->isEnabled()) {
        return;
    }
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kNullAnalyticsContext) % "addAnalyticsUserData";
        return;
    }
    BusinessTransactionContext& context = contextOf(handle);
    if (analyticsApplies(context)) {
        context.addAnalyticsUserData(key.data(), value);
    }
}

bool AppAgent::isAnalyticsEnabledForTransaction(void* handle) const {
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kEumNullContext) % "isAnalyticsEnabled";
        return false;
    }
    return analyticsApplies(contextOf(handle));
}

void AppAgent::sendAnalyticsData(AgentLockExclusive) const {
    // One state is held for the whole method, so the checks, the slot and the request belong
    // together even if the agent's state is replaced meanwhile.
    const std::shared_ptr<AppAgentState> state = appAgentState();
    if (!mayUpload(*state, kAnalyticsSubject, kAnalyticsNotEnabled)) {
        return;
    }
    http::RequestSlot& slot = state->appAgentSession().analyticsDataSlot;
    // A pending request is reported before the collector is asked for records, so the warning
    // appears whether or not there is new data.
    if (slot.inFlight()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kAnalyticsPending;
        return;
    }
    if (!state->analyticsCollector->hasRecords()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kNoAnalyticsData;
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kSchedulingAnalytics;
    http::sendInSlot(slot, std::make_shared<http::AnalyticsDataRequest>(state), httpDelegate());
}

}  // namespace agent
}  // namespace vln
