#include "agent/core/ProtobufLogRoute.h"

#include <memory>
#include <mutex>
#include <utility>

#include <boost/format.hpp>

#include "agent/concurrency/ProcessLocal.h"
#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace {
const char* const kComplaint = "protobuf library complains at %1%:%2%: %3%";
const char* const kSuppressed = "%1% further protobuf library complaints were not logged";

LogLevel agentLevel(google::protobuf::LogLevel level) {
    switch (level) {
        case google::protobuf::LOGLEVEL_INFO:
            return LogLevel::INFO;
        case google::protobuf::LOGLEVEL_WARNING:
            return LogLevel::WARN;
        case google::protobuf::LOGLEVEL_ERROR:
            return LogLevel::ERROR;
        default:
            return LogLevel::FATAL;
    }
}

// The route in force. The library may complain on any thread, also while the process exits, so
// this is never destroyed.
struct Routing {
    // Held while a complaint is written, so that removing the route waits for the writer.
    std::mutex mutex;
    std::unique_ptr<ProtobufLogRoute> route;
};

Routing* makeRouting() { return new Routing; }

// A forked child starts without a route, with a lock of its own: the parent's route writes into
// a logger of the parent's, and a parent thread may have held the lock at the fork.
ProcessLocal<Routing, makeRouting> processRouting;

Routing& routing() { return processRouting.get(); }

// The library's handler, replaced once for the process and the children it forks, and the one
// that was in place before ours; written under the routing's lock.
bool handlerInstalled = false;
google::protobuf::LogHandler* previousHandler = nullptr;

void routeComplaint(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
    Routing& state = routing();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.route) {
        state.route->write(level, file, line, message);
        return;
    }
    google::protobuf::LogHandler* const previous = previousHandler;
    lock.unlock();
    if (previous != nullptr) {
        previous(level, file, line, message);
    }
}
}  // namespace

ProtobufLogRoute::ProtobufLogRoute(Logger& logger, SteadyClock clock)
    : Loggable(logger), clock_(std::move(clock)), windowStart_(clock_()) {}

ProtobufLogRoute::~ProtobufLogRoute() { reportSuppressed(); }

void ProtobufLogRoute::write(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
    const auto now = clock_();
    if (now - windowStart_ >= kWindow) {
        windowStart_ = now;
        linesInWindow_ = 0;
        reportSuppressed();
    }
    if (linesInWindow_ == kMaxLinesPerWindow) {
        ++suppressed_;
        return;
    }
    ++linesInWindow_;
    VLN_LOG(logger(), AGENT_CHANNEL, agentLevel(level)) << boost::format(kComplaint) % file % line % message;
}

void ProtobufLogRoute::reportSuppressed() {
    if (suppressed_ == 0) {
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kSuppressed) % suppressed_;
    suppressed_ = 0;
}

void installProtobufLogRoute(Logger& logger) {
    Routing& state = routing();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.route = std::make_unique<ProtobufLogRoute>(logger);
    if (!handlerInstalled) {
        previousHandler = google::protobuf::SetLogHandler(&routeComplaint);
        handlerInstalled = true;
    }
}

void removeProtobufLogRoute(const Logger& logger) {
    Routing& state = routing();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.route && state.route->writesInto(logger)) {
        state.route.reset();
    }
}

}  // namespace agent
}  // namespace vln
