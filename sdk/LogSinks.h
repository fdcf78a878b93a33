#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/keyword.hpp>

#include "agent/core/Logger.h"
#include "sdk/Config.h"

namespace vln {
namespace sdk {

// The attributes of an SDK log record that its sinks read.
BOOST_LOG_ATTRIBUTE_KEYWORD(timestampAttr, "TimeStamp", boost::posix_time::ptime)
BOOST_LOG_ATTRIBUTE_KEYWORD(messageAttr, "Message", std::string)
BOOST_LOG_ATTRIBUTE_KEYWORD(severity, "Severity", agent::LogLevel)
BOOST_LOG_ATTRIBUTE_KEYWORD(channel, "Channel", std::string)
// The name of the logger that wrote the record.
BOOST_LOG_ATTRIBUTE_KEYWORD(contextAttr, "vln.sdk.Context", std::string)
// The destination (file set or standard error) the record goes to.
BOOST_LOG_ATTRIBUTE_KEYWORD(destinationAttr, "vln.sdk.Destination", std::string)

// Where the records of SDK loggers are written. One sink serves every logger with the same
// destination, so each line is written once and one backend alone rotates a set of files.
class Sink {
public:
    virtual ~Sink() = default;
    // Identifies the destination; a logger tags its records with it.
    virtual const std::string& destination() const = 0;
};

// The sink for a logger of this name and configuration: files in the log directory, or
// standard error for the directory "__console__". Loggers whose destinations coincide get the
// same sink; it is deregistered and flushed when the last of them releases it.
std::shared_ptr<Sink> acquireSink(const std::string& loggerName, const LoggingConfig& config);

// While it lives, the file sinks of the process that end (a term, the process's exit, however many
// agents and sinks) write what they have left within one deadline, kLongestFinish from its start,
// rather than each within a deadline of its own.
class LogEndWindow {
public:
    static constexpr std::chrono::milliseconds kLongestFinish{1000};

    LogEndWindow();
    ~LogEndWindow();
    LogEndWindow(const LogEndWindow&) = delete;
    LogEndWindow& operator=(const LogEndWindow&) = delete;

private:
    const std::chrono::steady_clock::duration::rep deadline_;
};

// The file name of a logger: every run of characters other than ASCII letters, digits, "_"
// and "-" becomes one "_".
std::string sanitizeLoggerName(const std::string& loggerName);

// The filter of every sink: the record is complete and addressed to this destination.
bool acceptLog(const boost::log::value_ref<agent::LogLevel, tag::severity>& severityValue,
               const boost::log::value_ref<std::string, tag::channel>& channelValue,
               const boost::log::value_ref<std::string, tag::contextAttr>& contextValue,
               const boost::log::value_ref<std::string, tag::destinationAttr>& destinationValue,
               const std::string& destination);

// Called when the logging facility fails: reports the failure on standard error and
// switches logging off for the whole process.
struct ExceptionHandler {
    void operator()(const std::exception& error) const;
    // Exceptions of any other kind are swallowed silently.
    void operator()() const {}
};

}  // namespace sdk
}  // namespace vln
