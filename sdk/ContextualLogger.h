#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <boost/log/sources/severity_channel_logger.hpp>

#include "agent/core/Logger.h"
#include "sdk/Config.h"
#include "sdk/LogSinks.h"

namespace vln {
namespace sdk {

// The logger of the SDK layer and of the agent core behind it: writes the files
// "<log dir>/<logger name>.<N>.log" (or standard error for the log directory "__console__")
// through the process-wide logging core. A logger that cannot build its sink stays disabled
// instead of failing its owner.
class ContextualLogger : public agent::Logger {
public:
    ContextualLogger(const std::string& name, const LoggingConfig& config);

    bool configure(const std::string& config) override;
    bool shouldLog(const std::string& channel, const std::string& component, agent::LogLevel level) const override;
    void log(const std::string& channel, const std::string& component, agent::LogLevel level,
             const std::string& message) const override;
    void handleException(const char* what) const override;

    bool isInitialized() const;

private:
    using Source = boost::log::sources::severity_channel_logger_mt<agent::LogLevel, std::string>;

    // Opening a record sets the shared channel attribute, so the source's own lock guards it.
    mutable Source source_;
    const std::string name_;
    const agent::LogLevel level_;
    // Declared after the source so it is released first: when this was its last logger the
    // sink is deregistered and writes out what it still holds.
    std::shared_ptr<Sink> sink_;
    mutable std::atomic<bool> disabled_{false};
};

}  // namespace sdk
}  // namespace vln
