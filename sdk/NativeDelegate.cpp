#include "sdk/NativeDelegate.h"

#include "sdk/NativeAgent.h"

namespace vln {
namespace sdk {

void NativeDelegate::timeSkewChanged(std::int64_t skew) const { agent_.setTimeSkew(skew); }

void NativeDelegate::agentInitialized() const { agent_.enable(); }

void NativeDelegate::reset() const { agent_.customMetricsOutdated(); }

void NativeDelegate::dropBusinessTransaction(void* txContext) const { agent_.dropBusinessTransaction(txContext); }

void NativeDelegate::responseReceived(const std::shared_ptr<agent::http::ResponsePayload>& payload) const {
    // A copy keeps the payload alive for the whole completion.
    const std::shared_ptr<agent::http::ResponsePayload> held = payload;
    held->prepare();
    agent_.responseReceived(held);
}

}  // namespace sdk
}  // namespace vln
