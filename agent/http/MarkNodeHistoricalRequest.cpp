/*
 * A POST-style request with a constant body, addressed by the node id that is read from the agent
 * state once, at construction. Method, path, name and receiver come from one shared kind
 * description, and completion does nothing but log the outcome.
 */
#include "agent/http/MarkNodeHistoricalRequest.h"

#include <algorithm>

#include "agent/http/RequestKinds.h"
#include "agent/http/ResponseStatusLog.h"

namespace vln {
namespace agent {
namespace http {

namespace {
// Kept in static storage because name() hands out a reference to it.
const std::string kMarkNodeHistoricalName = kMarkNodeHistoricalKind.name;
constexpr char kBody[] = "{}";
}  // namespace

MarkNodeHistoricalRequest::MarkNodeHistoricalRequest(const std::shared_ptr<AppAgentState>& state)
    : BaseRequest(state, kMarkNodeHistoricalKind.method,
                  kMarkNodeHistoricalKind.path(std::to_string(state->agentIdentity->nodeId))) {}

const std::string& MarkNodeHistoricalRequest::name() const { return kMarkNodeHistoricalName; }

int MarkNodeHistoricalRequest::receiver() const { return kMarkNodeHistoricalKind.receiver; }

const std::string& MarkNodeHistoricalRequest::contentType() const { return protobufContentType(); }

// Leaves out the terminating zero: the array holds 3 bytes, so the size is 2.
std::size_t MarkNodeHistoricalRequest::postDataSize() const { return sizeof(kBody) - 1; }

// The caller's buffer must hold at least postDataSize() bytes; no terminator is written.
void MarkNodeHistoricalRequest::writePostData(unsigned char* buffer) const {
    std::copy_n(kBody, postDataSize(), buffer);
}

void MarkNodeHistoricalRequest::onComplete(Request::ResponseType type, int status, ResponseBody&) const {
    logCompletionStatus(logger(), kMarkNodeHistoricalName, type, status);
}

}  // namespace http
}  // namespace agent
}  // namespace vln
