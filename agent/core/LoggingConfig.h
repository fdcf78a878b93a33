#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "agent/core/Logger.h"

namespace vln {
namespace agent {

extern const char* const DEFAULT_FILENAME;
extern const char* const DEFAULT_ERROR_FILENAME;
extern const char* const DEFAULT_ROOT_DIRECTORY;

// The settings of one log sink (a set of rotating files, or the console).
struct SinkConfig {
    enum class OpenMode { APPEND, TRUNCATE };

    SinkConfig(const std::string& rootDirectory, const std::string& fileName);
    explicit SinkConfig(const boost::property_tree::ptree& json);

    std::uint64_t maxFileSize;
    std::uint64_t maxFiles;
    std::string rootDirectory;
    std::string fileName;
    bool flush;
    bool console;
    OpenMode mode;
    LogLevel level;
    // Regular expression the channel must match; channels matching excludedChannels are refused.
    std::string channel;
    std::string excludedChannels;
    bool useErrorLogConfig;
    bool includeProcessId;
    bool includeThreadId;
};

// A logging configuration read from its JSON description.
struct LoggingConfig {
    explicit LoggingConfig(const boost::property_tree::ptree& json);

    // Minimum levels by component name.
    std::unordered_map<std::string, LogLevel> rules;
    std::vector<SinkConfig> logFiles;
};

// "TRACE" .. "FATAL" in any letter case; anything else is INFO.
LogLevel parseLogLevel(const std::string& text);

}  // namespace agent
}  // namespace vln
