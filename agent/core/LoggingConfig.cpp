/*
 * Turns a parsed JSON tree into the settings of the log sinks and the minimum level of each
 * component. LoggingConfig walks the two optional arrays and builds one SinkConfig from each sink
 * entry; a setting that is absent or cannot be converted takes its default, so a sparse
 * configuration still yields complete sinks. The other SinkConfig constructor makes the same kind
 * of object without JSON, for a given directory and file name. Level texts from rules and sinks
 * both go through parseLogLevel.
 */
#include "agent/core/LoggingConfig.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/property_tree/ptree.hpp>

namespace vln {
namespace agent {

const char* const DEFAULT_FILENAME = "vln_agent_%Y_%m_%d__%H_%M_%S.%N.log";
const char* const DEFAULT_ERROR_FILENAME = "vln_agent_error_%Y_%m_%d__%H_%M_%S.%N.log";
const char* const DEFAULT_ROOT_DIRECTORY = "/tmp/vln";

namespace {

const std::uint64_t kDefaultMaxFileSize = 5242880;
const std::uint64_t kDefaultMaxFiles = 10;
const char* const kConfigAllChannels = ".*";
const char* const kDefaultChannelName = "default";
const char* const kDefaultExcludedChannels = "protobuf";
const char* const kConsoleOutput = "console";
const char* const kOverwriteMode = "overwrite";

const char* const kRules = "rules";
const char* const kRuleName = "name";
const char* const kLevel = "level";
const char* const kLogFiles = "logfiles";
const char* const kMaxSize = "max_size";
const char* const kMaxFiles = "max_files";
const char* const kRootDirectory = "root_directory";
const char* const kFileName = "filename";
const char* const kFlush = "flush";
const char* const kChannel = "channel";
const char* const kFilterChannels = "filter_channels";
const char* const kUseErrorLogConfig = "use_error_log_config";
const char* const kIncludeProcessId = "include_processid";
const char* const kIncludeThreadId = "include_threadid";
const char* const kOutputType = "outputType";
const char* const kMode = "mode";

}  // namespace

LogLevel parseLogLevel(const std::string& text) {
    const std::string upper = boost::algorithm::to_upper_copy(text);
    // The index of the matching name is cast to the enum value, so LOG_LEVEL_STRINGS must hold six
    // entries in the order of LogLevel.
    for (int level = 0; level < 6; ++level) {
        if (upper == LOG_LEVEL_STRINGS[level]) {
            return static_cast<LogLevel>(level);
        }
    }
    return LogLevel::INFO;
}

SinkConfig::SinkConfig(const std::string& rootDirectory, const std::string& fileName)
    : maxFileSize(kDefaultMaxFileSize),
      maxFiles(kDefaultMaxFiles),
      rootDirectory(rootDirectory),
      fileName(fileName),
      flush(true),
      console(false),
      mode(OpenMode::APPEND),
      level(LogLevel::INFO),
      channel(kConfigAllChannels),
      excludedChannels(kDefaultExcludedChannels),
      useErrorLogConfig(false),
      includeProcessId(false),
      includeThreadId(false) {}

// Only the exact texts "console" and "overwrite" switch output and mode, since these comparisons
// heed case, while level and channel accept any letter case. A max_size of "abc" does not convert
// and gives 5242880.
SinkConfig::SinkConfig(const boost::property_tree::ptree& json)
    : maxFileSize(json.get<std::uint64_t>(kMaxSize, kDefaultMaxFileSize)),
      maxFiles(json.get<std::uint64_t>(kMaxFiles, kDefaultMaxFiles)),
      rootDirectory(json.get<std::string>(kRootDirectory, DEFAULT_ROOT_DIRECTORY)),
      fileName(json.get<std::string>(kFileName, DEFAULT_FILENAME)),
      flush(json.get<bool>(kFlush, true)),
      console(json.get<std::string>(kOutputType, "") == kConsoleOutput),
      mode(json.get<std::string>(kMode, "") == kOverwriteMode ? OpenMode::TRUNCATE : OpenMode::APPEND),
      level(parseLogLevel(json.get<std::string>(kLevel, ""))),
      useErrorLogConfig(json.get<bool>(kUseErrorLogConfig, false)),
      includeProcessId(json.get<bool>(kIncludeProcessId, false)),
      includeThreadId(json.get<bool>(kIncludeThreadId, false)) {
    const std::string channelName =
        boost::algorithm::to_lower_copy(json.get<std::string>(kChannel, kDefaultChannelName));
    // Both fields depend on the channel name, so they are set here rather than in the initializer
    // list. "Default" is lower-cased to "default" and selects every channel through ".*"; another
    // name becomes the pattern itself.
    if (channelName == kDefaultChannelName) {
        channel = kConfigAllChannels;
        excludedChannels = json.get<std::string>(kFilterChannels, kDefaultExcludedChannels);
    } else {
        channel = channelName;
        excludedChannels = json.get<std::string>(kFilterChannels, "");
    }
}

LoggingConfig::LoggingConfig(const boost::property_tree::ptree& json) {
    if (const auto ruleArray = json.get_child_optional(kRules)) {
        for (const auto& rule : *ruleArray) {
            const std::string name = rule.second.get<std::string>(kRuleName, "");
            // A rule without a name has no component to apply to and is dropped; of two rules with
            // the same name the later one wins.
            if (!name.empty()) {
                rules[name] = parseLogLevel(rule.second.get<std::string>(kLevel, ""));
            }
        }
    }
    if (const auto sinkArray = json.get_child_optional(kLogFiles)) {
        for (const auto& sink : *sinkArray) {
            logFiles.emplace_back(sink.second);
        }
    }
}

}  // namespace agent
}  // namespace vln
