#include "agent/http/ExchangeLink.h"

#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {
namespace http {

namespace {
const char* const kExchangeAbandoned =
    "abandoned the %1% exchange after waiting %2% ms for it to end; it ends later without a delivery";
}  // namespace

bool ExchangeLink::waitForEnd(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (abandoned()) {
        return false;
    }
    if (changed_.wait_for(lock, bound, [this] { return ended(); })) {
        return true;
    }
    abandoned_.store(true);
    try {
        VLN_LOG(logger_, HTTP_CHANNEL, LogLevel::WARN) << boost::format(kExchangeAbandoned) % kind_ % bound.count();
    } catch (...) {
        // The exchange is abandoned either way; the waiter must get on.
    }
    return false;
}

}  // namespace http
}  // namespace agent
}  // namespace vln
