#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "agent/core/Loggable.h"

namespace vln {
namespace agent {

// Writes libprotobuf's own complaints (a controller answer with a string field that is not
// UTF-8, for one) into an agent logger instead of the host application's standard error.
// A hostile or broken peer can make the library complain at every message, so at most
// kMaxLinesPerWindow lines are written per window; the lines dropped are counted and their
// number is written when the next line is let through, or when the route is closed.
class ProtobufLogRoute : private Loggable {
public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::size_t kMaxLinesPerWindow = 10;
    static constexpr std::chrono::seconds kWindow{60};

    explicit ProtobufLogRoute(Logger& logger, SteadyClock clock = std::chrono::steady_clock::now);
    ProtobufLogRoute(const ProtobufLogRoute&) = delete;
    ProtobufLogRoute& operator=(const ProtobufLogRoute&) = delete;
    // Writes the count of lines still held back.
    ~ProtobufLogRoute();

    bool writesInto(const Logger& logger) const { return &this->logger() == &logger; }

    // One complaint as the library reports it.
    void write(google::protobuf::LogLevel level, const char* file, int line, const std::string& message);

private:
    void reportSuppressed();

    const SteadyClock clock_;
    std::chrono::steady_clock::time_point windowStart_;
    std::size_t linesInWindow_ = 0;
    std::size_t suppressed_ = 0;
};

// Sends libprotobuf's complaints into logger from now on, until the route is removed or another
// is installed; the logger must stay alive until then. The library's handler is replaced once
// per process; while no route is installed it passes complaints to the handler it replaced.
// Both functions are safe to call from any thread.
void installProtobufLogRoute(Logger& logger);
// Removes the route when it writes into logger, and returns once no complaint is being written
// into logger any more.
void removeProtobufLogRoute(const Logger& logger);

}  // namespace agent
}  // namespace vln
