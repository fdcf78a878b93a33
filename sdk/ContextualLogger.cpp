#include "sdk/ContextualLogger.h"

#include <locale>
#include <new>

#include <boost/filesystem/path.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>

#include "agent/concurrency/ForkGate.h"
#include "agent/core/SecretText.h"

namespace vln {
namespace sdk {
namespace {

namespace logging = boost::log;

// Configured levels outside DEBUG..FATAL accept everything.
agent::LogLevel effectiveLevel(agent::LogLevel configured) {
    const int value = static_cast<int>(configured);
    const bool known =
        value >= static_cast<int>(agent::LogLevel::DEBUG) && value <= static_cast<int>(agent::LogLevel::FATAL);
    return known ? configured : agent::LogLevel::TRACE;
}

}  // namespace

ContextualLogger::ContextualLogger(const std::string& name, const LoggingConfig& config)
    : name_(name), level_(effectiveLevel(config.level)) {
    // Log paths must convert the same way whatever locale the host process installed.
    boost::filesystem::path::imbue(std::locale::classic());
    {
        const agent::ForkGate gate;
        if (!gate.passed()) {
            disabled_ = true;
            return;
        }
        logging::add_common_attributes();
    }
    source_.add_attribute(contextAttr.get_name(), logging::attributes::constant<std::string>(name_));
    try {
        // Outside the gate: making a sink opens and scans its files, and waits for the sinks'
        // registry, whose holder may be waiting at the gate.
        sink_ = acquireSink(name_, config);
        source_.add_attribute(destinationAttr.get_name(),
                              logging::attributes::constant<std::string>(sink_->destination()));
        const agent::ForkGate gate;
        if (!gate.passed()) {
            disabled_ = true;
            return;
        }
        logging::core::get()->set_exception_handler(
            logging::make_exception_handler<std::exception>(ExceptionHandler(), std::nothrow));
    } catch (...) {
        disabled_ = true;
    }
}

bool ContextualLogger::configure(const std::string&) { return true; }

bool ContextualLogger::shouldLog(const std::string&, const std::string&, agent::LogLevel level) const {
    return !disabled_ && level >= level_;
}

void ContextualLogger::log(const std::string& channel, const std::string&, agent::LogLevel level,
                           const std::string& message) const {
    // Loggers sharing a sink may have different levels, so each applies its own here.
    if (disabled_ || level < level_ || !logging::core::get()->get_logging_enabled()) {
        return;
    }
    const agent::ForkGate gate;
    if (!gate.passed()) {
        return;
    }
    logging::record record =
        source_.open_record((logging::keywords::channel = channel, logging::keywords::severity = level));
    if (record) {
        logging::record_ostream stream(record);
        // Lines may quote configuration, environment or controller texts: no URL's password
        // reaches a file or the console.
        stream << agent::maskUrlPasswords(message);
        stream.flush();
        source_.push_record(std::move(record));
    }
}

void ContextualLogger::handleException(const char*) const { disabled_ = true; }

bool ContextualLogger::isInitialized() const { return !disabled_; }

}  // namespace sdk
}  // namespace vln
