#pragma once

#include "agent/core/Logger.h"

namespace vln {
namespace agent {

// Base of the classes that log: holds the agent's logger, which it does not own.
class Loggable {
public:
    explicit Loggable(Logger& logger) : logger_(logger) {}

    Logger& logger() const { return logger_; }

private:
    Logger& logger_;
};

}  // namespace agent
}  // namespace vln
