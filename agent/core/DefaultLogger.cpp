/*
 * Writes log records through sinks that it registers in boost.log's process-wide core.
 * Configuration turns JSON text into settings, builds one sink per configured entry, then adds a
 * default sink or an error sink where the entries leave a gap. A message passes the rate limit and
 * the fork gate, becomes a record carrying channel, severity and component, and reaches the sinks
 * whose filters accept those three. The same level rules are kept in the logger, for the early
 * check in shouldLog, and copied into each sink's filter. Configuration or write failures switch
 * logging off for the whole process, while handleException silences one logger.
 */
#include "agent/core/DefaultLogger.h"

#include <exception>
#include <iomanip>
#include <iostream>
#include <sstream>

#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/format.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/scoped_attribute.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>

#include "agent/concurrency/ForkGate.h"
#include "agent/core/BoundedJson.h"
#include "agent/core/CompiledRegex.h"
#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace logging = boost::log;
namespace attrs = boost::log::attributes;
namespace expr = boost::log::expressions;
namespace sinks = boost::log::sinks;

namespace {

const char* const TIMESTAMP_FORMAT = "%Y-%m-%d %H:%M:%S.%f";

// These names tie log(), which attaches the values, to SinkFilter and LineFormatter, which extract
// them by name and type. A name changed on one side alone makes the extraction come back empty.
const char* const kChannelAttribute = "Channel";
const char* const kSeverityAttribute = "Severity";
const char* const kComponentAttribute = "Component";
const char* const kMessageAttribute = "Message";
// The time stamp, process id and thread id are supplied by add_common_attributes(), so these three
// spellings have to be the ones boost.log uses.
const char* const kTimeStampAttribute = "TimeStamp";
const char* const kProcessIdAttribute = "ProcessID";
const char* const kThreadIdAttribute = "ThreadID";

// Compared as plain text in setupSink: a sink with exactly this channel pattern sets the logger's
// default level.
const char* const kLoggerAllChannels = ".*";
const char* const kFieldSeparator = "|";
const char* const kMessageSeparator = "| ";
const char* const kPathSeparator = "/";
const char* const kExcludePrefix = "^(?!";
const char* const kExcludeSuffix = ")";

const char* const kLoggingConfiguration = "Logging configuration ";
const char* const kUsingDefaultSink = "Using default sink as no sink config is available";
const char* const kUsingDefaultErrorSink = "Using default error sink. Will use %1% as root_directory for error channel";
const char* const kDisablingWithMessage = "Velanor: Error initializing Logging. Disabling logging: ";
const char* const kDisabling = "Velanor: Error initializing Logging. Disabling logging.";
const char* const kSevereError = "Velanor: Severe error encountered in logging- ";
const char* const kSevereUnknownError =
    "Velanor: Severe unknown error encountered in logging. Logging is now disabled\n";
const char* const kLoggingNowDisabled = ". Logging is now disabled\n";
const char* const kLoggerFailed = "Severe error encountered in libagent logging: ";

// Switches logging off for the whole process after a configuration failure.
void disableLogging(const std::string& message) {
    if (message.empty()) {
        std::cerr << kDisabling << std::endl;
    } else {
        std::cerr << kDisablingWithMessage << message << std::endl;
    }
    // The flag belongs to the shared core, so it affects every user of boost.log in the process,
    // and configure() returns false from then on while it stays off.
    logging::core::get()->set_logging_enabled(false);
}

// Installed in the logging core and the file sinks: a failure while writing a record turns
// logging off for the process instead of reaching the code that logged.
struct ExceptionHandler {
    // Boost.log calls this while the failure is being handled, which is what lets the bare throw
    // recover the exception and its text. Returning normally swallows it, so the logging caller
    // carries on.
    void operator()() const {
        try {
            throw;
        } catch (const std::exception& e) {
            std::cerr << kSevereError << e.what() << kLoggingNowDisabled;
        } catch (...) {
            std::cerr << kSevereUnknownError;
        }
        logging::core::get()->set_logging_enabled(false);
    }
};

// Everything of a line after its time stamp.
struct LineFormatter {
    bool includeProcessId;
    bool includeThreadId;

    // With both ids switched on, a line reads: time stamp|level|process|thread|channel|component|
    // message. An id that is switched off takes its separator with it, so the later fields move
    // forward.
    void operator()(const logging::record_view& record, logging::formatting_ostream& out) const {
        out << kFieldSeparator;
        if (const auto level = logging::extract<LogLevel>(kSeverityAttribute, record)) {
            // A stream of its own keeps the width and alignment settings away from the record's
            // output stream.
            std::ostringstream levelText;
            levelText << std::setw(5) << std::right << *level;
            out << levelText.str();
        }
        if (includeProcessId) {
            out << kFieldSeparator
                << logging::extract<attrs::current_process_id::value_type>(kProcessIdAttribute, record);
        }
        if (includeThreadId) {
            out << kFieldSeparator
                << logging::extract<attrs::current_thread_id::value_type>(kThreadIdAttribute, record);
        }
        out << kFieldSeparator << logging::extract<std::string>(kChannelAttribute, record) << kFieldSeparator
            << logging::extract<std::string>(kComponentAttribute, record) << kMessageSeparator
            << logging::extract<std::string>(kMessageAttribute, record);
    }
};

// Decides for one sink whether a record is written. It holds copies of the rules and the pattern,
// so a later change to the logger's tables does not reach a sink that already exists.
struct SinkFilter {
    std::unordered_map<std::string, LogLevel> componentLevels;
    boost::regex channelPattern;
    LogLevel level;
    bool useErrorLogConfig;

    bool operator()(const logging::attribute_value_set& values) const {
        const auto channel = logging::extract<std::string>(kChannelAttribute, values);
        const auto severity = logging::extract<LogLevel>(kSeverityAttribute, values);
        // The pattern has to match the whole channel name, not a part of it. A record lacking a
        // channel or a severity, such as one logged by other users of the shared core, is refused
        // here.
        if (!channel || !severity || !boost::regex_match(*channel, channelPattern)) {
            return false;
        }
        // An error log goes by its own level alone; a component rule can neither add records to it
        // nor keep them out.
        if (useErrorLogConfig) {
            return *severity >= level;
        }
        return *severity >= threshold(logging::extract<std::string>(kComponentAttribute, values), *channel);
    }

    // The most specific rule wins: the component's, then one stored under the channel's name in
    // the same table, then the sink's level. A rule replaces the sink's level whether it is
    // stricter or looser.
    LogLevel threshold(const logging::value_ref<std::string>& component, const std::string& channel) const {
        if (component) {
            const auto found = componentLevels.find(*component);
            if (found != componentLevels.end()) {
                return found->second;
            }
        }
        const auto found = componentLevels.find(channel);
        return found != componentLevels.end() ? found->second : level;
    }
};

// Puts the exclusions in front of the channel pattern as a negative lookahead. Channel ".*" with
// exclusion "FOO" becomes "^(?!FOO).*", which turns away "FOO" and also "FOOBAR", since the
// lookahead tests only the beginning of the name. Case is ignored.
boost::regex channelFilterPattern(const SinkConfig& config) {
    std::string pattern = config.channel;
    if (!config.excludedChannels.empty()) {
        pattern = kExcludePrefix + config.excludedChannels + kExcludeSuffix + pattern;
    }
    return compileRegex(pattern, boost::regex::perl | boost::regex::icase);
}

}  // namespace

std::unique_ptr<DefaultLogger> createDefaultLogger(const std::string& config) {
    return std::make_unique<DefaultLogger>(config);
}

DefaultLogger::DefaultLogger(const std::string& config) : core_(logging::core::get()) { configure(config); }

// The core outlives this object and shares ownership of the sinks, so they have to be taken out or
// they would go on receiving records.
DefaultLogger::~DefaultLogger() { flushAndRemoveSinks(); }

// Returns true only when the sinks are in place. Empty text is not an error: it leaves the tree
// empty, and LoggingConfig is built from that.
bool DefaultLogger::configure(const std::string& config) {
    boost::property_tree::ptree tree;
    if (!config.empty()) {
        try {
            tree = readBoundedJson(config);
        } catch (const boost::property_tree::json_parser_error& e) {
            disableLogging(e.what());
            tree.clear();
        }
    }
    // Catches both a parse failure just above and a core that was already switched off by an
    // earlier failure.
    if (!core_->get_logging_enabled()) {
        return false;
    }
    try {
        const LoggingConfig loggingConfig(tree);
        // Has to precede initSinks, because setupSink copies this table into each sink's filter.
        componentLevels_ = loggingConfig.rules;
        {
            // The gate is held for this one call to the core and released before initSinks, where
            // each change to the core takes a gate of its own.
            const ForkGate gate;
            if (gate.passed()) {
                logging::add_common_attributes();
            }
        }
        initSinks(loggingConfig);
        // Logged after the sinks are built so that the configuration text lands in the new log.
        VLN_LOG(*this, AGENT_CHANNEL, LogLevel::INFO) << kLoggingConfiguration << config;
        return true;
    } catch (const boost::filesystem::filesystem_error& e) {
        disableLogging(e.what());
    } catch (...) {
        // A channel pattern that does not compile, for one, is a configuration failure
        // like any other: logging goes off, nothing reaches the caller.
        disableLogging("");
    }
    return false;
}

// A cheap test without opening a record. A component rule beats a channel level, which beats the
// default; a sink's filter may still refuse what passes here.
bool DefaultLogger::shouldLog(const std::string& channel, const std::string& component, LogLevel level) const {
    if (disabled_) {
        return false;
    }
    LogLevel threshold = defaultLevel_;
    const auto byComponent = componentLevels_.find(component);
    if (byComponent != componentLevels_.end()) {
        threshold = byComponent->second;
    } else {
        const auto byChannel = channelLevels_.find(channel);
        if (byChannel != channelLevels_.end()) {
            threshold = byChannel->second;
        }
    }
    return level >= threshold;
}

void DefaultLogger::log(const std::string& channel, const std::string& component, LogLevel level,
                        const std::string& message) const {
    if (disabled_ || suppressMessage()) {
        return;
    }
    // Held until the method returns, so opening and pushing the record both happen inside the
    // gate. If the gate does not let the thread through, the message is dropped.
    const ForkGate gate;
    if (!gate.passed()) {
        return;
    }
    // Must be set before open_record, which collects the thread's attributes and runs the sink
    // filters on them; set later, component rules would find no component.
    BOOST_LOG_SCOPED_THREAD_ATTR(kComponentAttribute, attrs::constant<std::string>(component));
    if (!core_->get_logging_enabled()) {
        return;
    }
    logging::attribute_set recordAttributes;
    recordAttributes.insert(kChannelAttribute, attrs::constant<std::string>(channel));
    recordAttributes.insert(kSeverityAttribute, attrs::constant<LogLevel>(level));
    logging::record record = core_->open_record(recordAttributes);
    // The record is empty when no sink's filter accepted it. The message is attached only after
    // that test, so a refused message is never copied into a record.
    if (record) {
        record.attribute_values().insert(kMessageAttribute, attrs::make_attribute_value(message));
        core_->push_record(boost::move(record));
    }
}

void DefaultLogger::handleException(const char* what) const {
    // The exchange lets just the first failing thread print the notice. Only this logger goes
    // quiet; the core's own switch is untouched.
    if (!disabled_.exchange(true)) {
        std::cerr << kLoggerFailed << what << kLoggingNowDisabled;
    }
}

void DefaultLogger::flushAndRemoveSinks() {
    for (const auto& sink : sinks_) {
        // Flushing comes first, while this logger still holds the sink, so buffered lines are
        // written out before it is let go.
        sink->flush();
        const ForkGate gate;
        if (gate.passed()) {
            core_->remove_sink(sink);
        }
    }
    sinks_.clear();
}

// Replaces the current sinks with the configured ones and fills gaps. With no entries, both a
// default and an error sink are made in the default directory. With one ordinary file entry in
// "/a", only an error sink is added, also in "/a". With error entries alone, only the default sink
// is added.
void DefaultLogger::initSinks(const LoggingConfig& config) {
    flushAndRemoveSinks();
    std::string errorLogDirectory = DEFAULT_ROOT_DIRECTORY;
    for (const SinkConfig& sink : config.logFiles) {
        setupSink(sink, false);
        // The last entry's directory wins, and the error sink made below goes there.
        errorLogDirectory = sink.rootDirectory;
    }

    bool anyConsole = false;
    // Starts true so that an empty list also counts as having no ordinary sink, which brings in
    // the default one.
    bool allUseErrorLogConfig = true;
    bool anyUsesErrorLogConfig = false;
    for (const SinkConfig& sink : config.logFiles) {
        anyConsole = anyConsole || sink.console;
        allUseErrorLogConfig = allUseErrorLogConfig && sink.useErrorLogConfig;
        anyUsesErrorLogConfig = anyUsesErrorLogConfig || sink.useErrorLogConfig;
    }
    // One console entry is enough to suppress both additional file sinks.
    if (anyConsole) {
        return;
    }
    if (allUseErrorLogConfig) {
        setupSink(SinkConfig(DEFAULT_ROOT_DIRECTORY, DEFAULT_FILENAME), false);
        VLN_LOG(*this, AGENT_CHANNEL, LogLevel::DEBUG) << kUsingDefaultSink;
    }
    if (!anyUsesErrorLogConfig) {
        SinkConfig errorSink(errorLogDirectory, DEFAULT_ERROR_FILENAME);
        errorSink.level = LogLevel::ERROR;
        errorSink.useErrorLogConfig = true;
        setupSink(errorSink, true);
        VLN_LOG(*this, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kUsingDefaultErrorSink) % errorLogDirectory;
    }
}

// Builds one sink, registers it and records its level. errorSink marks the error log added by
// initSinks; a configured entry with useErrorLogConfig arrives with false and so gets the size
// limit below.
void DefaultLogger::setupSink(const SinkConfig& config, bool errorSink) {
    // Compiled first, so that a bad pattern fails before a backend is created or anything is
    // registered.
    const boost::regex pattern = channelFilterPattern(config);
    boost::shared_ptr<sinks::sink> added;
    const auto timestamp = expr::format_date_time<boost::posix_time::ptime>(kTimeStampAttribute, TIMESTAMP_FORMAT);
    const auto format =
        expr::stream << timestamp
                     << expr::wrap_formatter(LineFormatter{config.includeProcessId, config.includeThreadId});
    const SinkFilter filter{componentLevels_, pattern, config.level, config.useErrorLogConfig};

    if (config.console) {
        auto backend = boost::make_shared<sinks::text_ostream_backend>();
        // std::clog is not owned by the sink; the null deleter stops the shared pointer from
        // deleting it.
        backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
        backend->auto_flush(config.flush);
        auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>(backend);
        sink->set_formatter(format);
        sink->set_filter(filter);
        added = sink;
    } else {
        const std::ios_base::openmode mode =
            std::ios_base::out |
            (config.mode == SinkConfig::OpenMode::TRUNCATE ? std::ios_base::trunc : std::ios_base::app);
        auto backend = boost::make_shared<sinks::text_file_backend>(
            logging::keywords::file_name = config.rootDirectory + kPathSeparator + config.fileName,
            logging::keywords::rotation_size = config.maxFileSize, logging::keywords::auto_flush = config.flush,
            logging::keywords::open_mode = mode);
        // The added error log gets no total size limit. For other files the limit is count times
        // size: 5 files of 20 MB allow 100 MB of rotated files, after which the collector deletes
        // the oldest.
        if (errorSink) {
            backend->set_file_collector(sinks::file::make_collector(logging::keywords::target = config.rootDirectory));
        } else {
            backend->set_file_collector(
                sinks::file::make_collector(logging::keywords::target = config.rootDirectory,
                                            logging::keywords::max_size = config.maxFiles * config.maxFileSize));
        }
        // Needs the collector to be set already. It makes files left by earlier runs count towards
        // the limit.
        backend->scan_for_files();
        addLogDirectory(config.rootDirectory);
        auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_file_backend>>(backend);
        sink->set_formatter(format);
        sink->set_filter(filter);
        sink->set_exception_handler(ExceptionHandler());
        added = sink;
    }
    {
        const ForkGate gate;
        // A sink that could not be registered is discarded, and its level is not recorded either.
        if (!gate.passed()) {
            return;
        }
        core_->add_sink(added);
        core_->set_exception_handler(ExceptionHandler());
    }
    sinks_.push_back(added);

    // Error sinks are left out: recording ERROR as the default level would make shouldLog turn
    // away the lower levels that the ordinary sinks want.
    if (!config.useErrorLogConfig) {
        if (config.channel == kLoggerAllChannels) {
            defaultLevel_ = config.level;
        } else {
            channelLevels_[config.channel] = config.level;
        }
    }
}

}  // namespace agent
}  // namespace vln
