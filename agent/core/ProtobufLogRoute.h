#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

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
    ProtobufLogRoute(ProtobufLogRoute const&) = delete;
    ProtobufLogRoute& operator=(ProtobufLogRoute const&) = delete;
    // Writes the count of lines still held back.
    ~ProtobufLogRoute();

    // One complaint as the library reports it; level is the library's (0 info .. 3 fatal).
    void write(int level, char const* file, int line, std::string const& message);

private:
    void reportSuppressed();

    const SteadyClock clock_;
    std::chrono::steady_clock::time_point windowStart_;
    std::size_t linesInWindow_ = 0;
    std::size_t suppressed_ = 0;
};

// Sends libprotobuf's complaints into logger from now on, until removeProtobufLogRoute() or the
// next install; the logger must stay alive until then. The library's handler is replaced once
// per process; while no route is installed it passes complaints to the handler it replaced.
// Safe to call from any thread.
void installProtobufLogRoute(Logger& logger);
// Returns once no complaint is being written into the logger any more.
void removeProtobufLogRoute();

}  // namespace agent
}  // namespace vln
