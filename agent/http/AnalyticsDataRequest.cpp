/*
 * Uploads the collected analytics records in one request, whose body is filled once in the
 * constructor and only read afterwards. The announced size and the bytes written therefore agree,
 * whatever the collector gathers meanwhile. Completion goes back through the agent state to the
 * slot.
 */
#include "agent/http/AnalyticsDataRequest.h"

#include <algorithm>

#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/RequestKinds.h"
#include "agent/http/RequestLog.h"
#include "agent/http/RequestSlot.h"
#include "agent/http/ResponseStatusLog.h"
#include "agent/transactions/AnalyticsCollector.h"

namespace vln {
namespace agent {
namespace http {

namespace {
const std::string kAnalyticsDataName = kAnalyticsDataKind.name;
const std::string kAnalyticsDataContentType = kAnalyticsDataKind.contentType;
}  // namespace

AnalyticsDataRequest::AnalyticsDataRequest(const std::shared_ptr<AppAgentState>& state)
    : BaseRequest(state, kAnalyticsDataKind.method, kAnalyticsDataKind.path(std::string())) {
    state->analyticsCollector->reportTransactions(body_);
}

const std::string& AnalyticsDataRequest::name() const { return kAnalyticsDataName; }

int AnalyticsDataRequest::receiver() const { return kAnalyticsDataKind.receiver; }

const std::string& AnalyticsDataRequest::contentType() const { return kAnalyticsDataContentType; }

std::size_t AnalyticsDataRequest::postDataSize() const { return body_.size(); }

// The buffer must hold at least postDataSize() bytes; no terminating zero is added.
void AnalyticsDataRequest::writePostData(unsigned char* buffer) const { std::copy(body_.begin(), body_.end(), buffer); }

void AnalyticsDataRequest::onComplete(Request::ResponseType type, int status, ResponseBody&) const {
    logCompletionStatus(logger(), kAnalyticsDataName, type, status);
    // Released after the slot has been emptied.
    const std::shared_ptr<AppAgentState> state = this->state().lock();
    // The request does not keep the state alive, so a completion can arrive after the agent is
    // gone; then there is no slot left to empty.
    if (!state) {
        logInvalidAgentState(logger());
        return;
    }
    RequestReset reset(state->appAgentSession().analyticsDataSlot);
}

}  // namespace http
}  // namespace agent
}  // namespace vln
