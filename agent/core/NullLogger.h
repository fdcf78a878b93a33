/*
 * Satisfies code that needs a Logger when no output is wanted: shouldLog refuses every line, so
 * VLN_LOG skips the formatting as well.
 */
#pragma once

#include "agent/core/Logger.h"

namespace vln {
namespace agent {

// Accepts everything and writes nothing.
class NullLogger : public Logger {
public:
    bool configure(const std::string&) override { return true; }
    bool shouldLog(const std::string&, const std::string&, LogLevel) const override { return false; }
    void log(const std::string&, const std::string&, LogLevel, const std::string&) const override {}
    void handleException(const char*) const override {}
};

}  // namespace agent
}  // namespace vln
