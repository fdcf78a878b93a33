/*
 * Checks the logger from its JSON configuration to the lines it writes. The first tests read
 * sinks, rules and level names into a LoggingConfig. The fixture gives each test a directory of
 * its own; many of its tests configure a DefaultLogger to write there, log some lines, and read
 * the files back once the logger is gone. Failure tests capture standard error and look at the
 * logging core's switch, which the whole process shares, so the fixture turns it on before and
 * after each test.
 */
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <boost/log/core/core.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>

#include "agent/core/DefaultLogger.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/LoggingConfig.h"

namespace vln {
namespace agent {
namespace {

namespace fs = boost::filesystem;
using ::testing::HasSubstr;

boost::property_tree::ptree json(const std::string& text) {
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

TEST(LoggingConfigTest, ReadsSinksWithTheirDefaults) {
    const LoggingConfig config(json(R"({"logfiles": [
        {},
        {"channel": "Agent", "level": "warn", "max_size": 100, "max_files": 3, "root_directory": "/var/log/x",
         "filename": "a.%N.log", "flush": false, "use_error_log_config": true, "include_processid": true,
         "include_threadid": true, "mode": "overwrite"},
        {"channel": "DEFAULT", "filter_channels": "http.*", "outputType": "console", "level": "Debug"},
        {"channel": "env", "filter_channels": "x", "outputType": "Console", "mode": "append", "level": "verbose"}
    ]})"));
    ASSERT_EQ(4u, config.logFiles.size());

    // An empty sink object takes the defaults. The size is 5 * 1024 * 1024 = 5242880 bytes, and
    // with no channel named the sink takes all channels but protobuf.
    const SinkConfig& plain = config.logFiles[0];
    EXPECT_EQ(5242880u, plain.maxFileSize);
    EXPECT_EQ(10u, plain.maxFiles);
    EXPECT_EQ("/tmp/vln", plain.rootDirectory);
    EXPECT_EQ("vln_agent_%Y_%m_%d__%H_%M_%S.%N.log", plain.fileName);
    EXPECT_TRUE(plain.flush);
    EXPECT_FALSE(plain.console);
    EXPECT_EQ(SinkConfig::OpenMode::APPEND, plain.mode);
    EXPECT_EQ(LogLevel::INFO, plain.level);
    EXPECT_EQ(".*", plain.channel);
    EXPECT_EQ("protobuf", plain.excludedChannels);
    EXPECT_FALSE(plain.useErrorLogConfig);
    EXPECT_FALSE(plain.includeProcessId);
    EXPECT_FALSE(plain.includeThreadId);

    const SinkConfig& full = config.logFiles[1];
    EXPECT_EQ(100u, full.maxFileSize);
    EXPECT_EQ(3u, full.maxFiles);
    EXPECT_EQ("/var/log/x", full.rootDirectory);
    EXPECT_EQ("a.%N.log", full.fileName);
    EXPECT_FALSE(full.flush);
    EXPECT_EQ(SinkConfig::OpenMode::TRUNCATE, full.mode);
    EXPECT_EQ(LogLevel::WARN, full.level);
    // Channel names are made lower-case, and naming a channel drops the default exclusion of
    // protobuf.
    EXPECT_EQ("agent", full.channel);
    EXPECT_EQ("", full.excludedChannels);
    EXPECT_TRUE(full.useErrorLogConfig);
    EXPECT_TRUE(full.includeProcessId);
    EXPECT_TRUE(full.includeThreadId);

    // "DEFAULT" stands for all channels, like no channel at all, and filter_channels replaces the
    // protobuf exclusion instead of adding to it.
    EXPECT_EQ(".*", config.logFiles[2].channel);
    EXPECT_EQ("http.*", config.logFiles[2].excludedChannels);
    EXPECT_TRUE(config.logFiles[2].console);
    EXPECT_EQ(LogLevel::DEBUG, config.logFiles[2].level);

    EXPECT_EQ("env", config.logFiles[3].channel);
    EXPECT_EQ("x", config.logFiles[3].excludedChannels);
    // Unlike level names, the output type is compared with its case, so "Console" leaves a file
    // sink. The unknown level "verbose" becomes INFO.
    EXPECT_FALSE(config.logFiles[3].console);
    EXPECT_EQ(LogLevel::INFO, config.logFiles[3].level);
}

TEST(LoggingConfigTest, ReadsNamedRulesAndLevelTexts) {
    const LoggingConfig config(json(R"({"rules": [
        {"name": "unnamed", "level": "error"}, {"level": "trace"}, {"name": "", "level": "trace"},
        {"name": "a", "level": "FaTaL"}, {"name": "b"}]})"));
    // Two of the five entries have a missing or empty name and are dropped; "b" has no level and
    // gets INFO.
    EXPECT_EQ(3u, config.rules.size());
    EXPECT_EQ(LogLevel::ERROR, config.rules.at("unnamed"));
    EXPECT_EQ(LogLevel::FATAL, config.rules.at("a"));
    EXPECT_EQ(LogLevel::INFO, config.rules.at("b"));
    EXPECT_TRUE(config.logFiles.empty());

    // Case does not matter, but a name has to be one of the six: "warning" and "5" give INFO, as
    // does empty text.
    const struct {
        const char* text;
        LogLevel level;
    } levels[] = {{"trace", LogLevel::TRACE},  {"Debug", LogLevel::DEBUG}, {"INFO", LogLevel::INFO},
                  {"wArN", LogLevel::WARN},    {"error", LogLevel::ERROR}, {"fatal", LogLevel::FATAL},
                  {"warning", LogLevel::INFO}, {"", LogLevel::INFO},       {"5", LogLevel::INFO}};
    for (const auto& c : levels) {
        EXPECT_EQ(c.level, parseLogLevel(c.text)) << c.text;
    }
}

// The logging core is process-wide: every test starts with logging on and leaves it on.
class DefaultLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        boost::log::core::get()->set_logging_enabled(true);
        // A random name keeps apart runs at the same time and files left by earlier ones.
        dir = fs::temp_directory_path() / fs::unique_path("vln-logger-%%%%-%%%%");
        fs::create_directories(dir);
    }
    void TearDown() override {
        boost::log::core::get()->set_logging_enabled(true);
        boost::system::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // The extra text goes inside the sink object right after the file name, so it must be empty or
    // start with a comma.
    std::string sinkConfig(const std::string& extra) const {
        return R"({"logfiles": [{"root_directory": ")" + dir.string() + R"(", "filename": "agent.%N.log")" + extra +
               "}]}";
    }

    // Lines of every file in the directory whose name starts with the prefix.
    std::vector<std::string> linesOf(const std::string& prefix) const {
        std::vector<std::string> lines;
        // A directory is listed in no fixed order; the sorted set makes the lines come back in
        // file name order.
        std::set<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().filename().string().rfind(prefix, 0) == 0) {
                files.insert(entry.path());
            }
        }
        for (const fs::path& file : files) {
            std::ifstream in(file.string());
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    static std::vector<std::string> containing(const std::vector<std::string>& lines, const std::string& text) {
        std::vector<std::string> result;
        for (const std::string& line : lines) {
            if (line.find(text) != std::string::npos) {
                result.push_back(line);
            }
        }
        return result;
    }

    fs::path dir;
};

TEST_F(DefaultLoggerTest, WritesFormattedLinesAndADefaultErrorLog) {
    {
        // At debug the logger's own line about the default error log gets through too, which is
        // looked for below.
        DefaultLogger logger(sinkConfig(R"(, "level": "debug")"));
        EXPECT_EQ(std::set<std::string>{dir.string()}, logger.logDirectories());
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::INFO) << "hello " << 1;
        VLN_LOG(logger, HTTP_CHANNEL, LogLevel::ERROR) << "broken";
        // Kept out of the sink's file by the channel, not by the level: the sink names no channel
        // and so leaves protobuf out.
        VLN_LOG(logger, PROTOBUF_CHANNEL, LogLevel::WARN) << "body";
        logger.log(AGENT_CHANNEL, "comp", LogLevel::TRACE, "too low");
    }

    const auto lines = linesOf("agent.");
    // Level names are padded to five characters on the left, hence the blank before INFO, and the
    // seconds have six decimals.
    const boost::regex format(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\| INFO\|agent\|unnamed\| hello 1)");
    ASSERT_EQ(1u, containing(lines, "hello").size());
    EXPECT_TRUE(boost::regex_match(containing(lines, "hello")[0], format)) << containing(lines, "hello")[0];
    ASSERT_EQ(1u, containing(lines, "broken").size());
    EXPECT_THAT(containing(lines, "broken")[0], HasSubstr("|ERROR|httpclient|unnamed| broken"));
    EXPECT_EQ(1u, containing(lines, "|DEBUG|agent|unnamed| Using default error sink. Will use " + dir.string() +
                                        " as root_directory for error channel")
                      .size());
    EXPECT_EQ(1u, containing(lines, "| INFO|agent|unnamed| Logging configuration {\"logfiles\"").size());
    EXPECT_TRUE(containing(lines, "body").empty());
    EXPECT_TRUE(containing(lines, "too low").empty());

    // The configuration asks for no error log, yet one is written beside the sink's file; it holds
    // only the ERROR line, which is in the sink's file as well.
    const auto errors = linesOf("vln_agent_error_");
    ASSERT_EQ(1u, errors.size());
    EXPECT_THAT(errors[0], HasSubstr("|ERROR|httpclient|unnamed| broken"));
}

TEST_F(DefaultLoggerTest, ProcessAndThreadIdsWhenAsked) {
    {
        DefaultLogger logger(sinkConfig(R"(, "include_processid": true, "include_threadid": true)"));
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN) << "ids";
    }
    const auto lines = containing(linesOf("agent."), "ids");
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(
        boost::regex_match(lines[0], boost::regex(R"([^|]+\| WARN\|0x[0-9a-f]+\|0x[0-9a-f]+\|agent\|unnamed\| ids)")))
        << lines[0];
}

TEST_F(DefaultLoggerTest, ALevelOutsideTheSixIsWrittenByItsNumber) {
    {
        DefaultLogger logger(sinkConfig(""));
        // The sink has the default level INFO; 9 lies outside the named levels but still passes,
        // and is written as LEVEL(9).
        logger.log(AGENT_CHANNEL, "comp", static_cast<LogLevel>(9), "odd level");
    }
    const auto lines = containing(linesOf("agent."), "odd level");
    ASSERT_EQ(1u, lines.size());
    EXPECT_THAT(lines[0], HasSubstr("|LEVEL(9)|agent|comp| odd level"));
}

TEST_F(DefaultLoggerTest, LevelsComeFromRulesThenChannelsThenTheDefault) {
    DefaultLogger logger(R"({"rules": [{"name": "unnamed", "level": "error"}],
        "logfiles": [{"root_directory": ")" +
                         dir.string() + R"(", "channel": "Agent", "level": "warn"}]})");

    // The rule asks ERROR of the component "unnamed", above the default. Component "other" has no
    // rule, so its channel decides: WARN for agent, which has a sink of its own, and the default
    // INFO for env.
    const struct {
        const char* channel;
        const char* component;
        LogLevel level;
        bool logged;
    } cases[] = {
        {"anything", "unnamed", LogLevel::WARN, false}, {"anything", "unnamed", LogLevel::ERROR, true},
        {"agent", "other", LogLevel::INFO, false},      {"agent", "other", LogLevel::WARN, true},
        {"env", "other", LogLevel::DEBUG, false},       {"env", "other", LogLevel::INFO, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.logged, logger.shouldLog(c.channel, c.component, c.level))
            << c.channel << "/" << c.component << " at " << c.level;
    }
}

TEST_F(DefaultLoggerTest, EmptyConfigurationUsesTheDefaultDirectory) {
    // An empty text is a valid configuration, not a JSON error: it means the default directory and
    // INFO, for the protobuf channel too.
    DefaultLogger logger("");
    EXPECT_EQ(std::set<std::string>{"/tmp/vln"}, logger.logDirectories());
    EXPECT_TRUE(logger.shouldLog(PROTOBUF_CHANNEL, DEFAULT_LOG_COMPONENT_NAME, LogLevel::INFO));
    EXPECT_FALSE(logger.shouldLog(AGENT_CHANNEL, DEFAULT_LOG_COMPONENT_NAME, LogLevel::DEBUG));
}

TEST_F(DefaultLoggerTest, ConsoleSinkAddsNoFilesAndWritesStandardError) {
    ::testing::internal::CaptureStderr();
    {
        DefaultLogger logger(R"({"logfiles": [{"outputType": "console", "level": "warn"}]})");
        EXPECT_TRUE(logger.logDirectories().empty());
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN) << "to the console";
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::INFO) << "filtered";
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("| WARN|agent|unnamed| to the console\n"));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("filtered")));
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(DefaultLoggerTest, AtMostSixHundredLinesPerWindow) {
    {
        DefaultLogger logger(sinkConfig(""));
        // The file ends up with exactly 600 lines in all, so the INFO line the logger writes about
        // its configuration takes a place that one of these 700 would have had.
        for (int i = 0; i < 700; ++i) {
            VLN_LOG(logger, AGENT_CHANNEL, LogLevel::INFO) << "line " << i;
        }
    }
    EXPECT_EQ(600u, linesOf("agent.").size());
}

TEST_F(DefaultLoggerTest, RotatedFilesAreBoundedByTheRetentionTotal) {
    {
        DefaultLogger logger(sinkConfig(R"(, "max_size": 300, "max_files": 2)"));
        // Each line takes about 65 bytes, so 200 of them make some 13,000 bytes, far above the
        // 1200 allowed below, while staying under the 600 lines a window admits.
        for (int i = 0; i < 200; ++i) {
            VLN_LOG(logger, AGENT_CHANNEL, LogLevel::INFO) << "rotating line " << i;
        }
    }
    std::uintmax_t total = 0;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("agent.", 0) == 0) {
            total += fs::file_size(entry.path());
            ++files;
        }
    }
    EXPECT_GE(files, 2);
    // Two rotated files of at most one line over the size, plus the file last written.
    EXPECT_LE(total, 3u * (300u + 100u));
    // Retention must give up the oldest lines and keep the newest.
    EXPECT_EQ(1u, containing(linesOf("agent."), "rotating line 199").size());
}

// Nesting deep enough to exhaust the reader's stack is refused before the reader sees it.
TEST_F(DefaultLoggerTest, InvalidJsonDisablesLoggingForTheProcess) {
    // The first text breaks off and the parser itself objects. The other two are stopped by their
    // depth: the last has one object around 64 arrays, 65 levels, one more than is supported,
    // although its brackets are balanced.
    const struct {
        std::string config;
        std::string reason;
    } cases[] = {
        {"{\"logfiles\": [", "expected"},
        {std::string(100000, '['), "nesting deeper than the supported depth of 64"},
        {"{\"other\":" + std::string(64, '[') + std::string(64, ']') + "}",
         "nesting deeper than the supported depth of 64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // A case before this one has switched logging off for the whole process.
        boost::log::core::get()->set_logging_enabled(true);
        DefaultLogger logger(sinkConfig(""));
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(logger.configure(c.config));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(0u, err.find("Velanor: Error initializing Logging. Disabling logging: ")) << err;
        EXPECT_THAT(err, HasSubstr(c.reason));
        EXPECT_FALSE(boost::log::core::get()->get_logging_enabled());
        // Once a configuration has failed, this logger refuses even the empty one, which a new
        // logger accepts.
        EXPECT_FALSE(logger.configure(""));
    }
}

TEST_F(DefaultLoggerTest, NestingWithinTheLimitIsRead) {
    // configure can be called again on a working logger and tells by its result whether the new
    // text was taken.
    DefaultLogger logger(sinkConfig(""));
    // The sink list and the sink itself are three levels: 64 in all.
    EXPECT_TRUE(logger.configure(sinkConfig(R"(, "other": )" + std::string(61, '[') + std::string(61, ']'))));
}

TEST_F(DefaultLoggerTest, ChannelPatternThatDoesNotCompileFailsWithoutThrowing) {
    DefaultLogger logger(sinkConfig(""));
    ::testing::internal::CaptureStderr();
    // The text is valid JSON, but "agent(" is no valid expression. The failure is told by the
    // result and by a message that, unlike the one for bad JSON, gives no reason.
    EXPECT_FALSE(
        logger.configure(R"({"logfiles": [{"channel": "agent(", "root_directory": ")" + dir.string() + R"("}]})"));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("Velanor: Error initializing Logging. Disabling logging.\n"));
}

TEST_F(DefaultLoggerTest, FailedWriteDisablesLoggingInsteadOfThrowing) {
    const fs::path blocked = dir / "blocked";
    fs::create_directories(blocked);
    DefaultLogger logger(R"({"logfiles": [{"root_directory": ")" + blocked.string() + R"("}]})");
    // Once a plain file has the directory's name, no log file can be created under that path,
    // whatever rights the process has.
    fs::remove_all(blocked);
    std::ofstream(blocked.string()) << "a file where the directory was";

    ::testing::internal::CaptureStderr();
    // The failure must not reach the code that logs; it goes to standard error and switches
    // logging off for the process.
    EXPECT_NO_THROW(VLN_LOG(logger, AGENT_CHANNEL, LogLevel::ERROR) << "cannot be written");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Velanor: Severe error encountered in logging- "));
    EXPECT_FALSE(boost::log::core::get()->get_logging_enabled());
}

TEST_F(DefaultLoggerTest, HandleExceptionDisablesThisLoggerOnce) {
    DefaultLogger logger(sinkConfig(""));
    ::testing::internal::CaptureStderr();
    logger.handleException("boom");
    // The whole of standard error is compared, so this second call must print nothing.
    logger.handleException("again");
    EXPECT_EQ("Severe error encountered in libagent logging: boom. Logging is now disabled\n",
              ::testing::internal::GetCapturedStderr());
    // Not even FATAL passes once the logger is off, and log and flushAndRemoveSinks may still be
    // called.
    EXPECT_FALSE(logger.shouldLog(AGENT_CHANNEL, DEFAULT_LOG_COMPONENT_NAME, LogLevel::FATAL));
    logger.log(AGENT_CHANNEL, DEFAULT_LOG_COMPONENT_NAME, LogLevel::FATAL, "dropped");
    logger.flushAndRemoveSinks();
    EXPECT_TRUE(containing(linesOf("agent."), "dropped").empty());
}

TEST(CreateDefaultLoggerTest, ReturnsAConfiguredLogger) {
    // This test has no fixture, so it must switch logging on itself.
    boost::log::core::get()->set_logging_enabled(true);
    const auto logger = createDefaultLogger(R"({"logfiles": [{"outputType": "console", "level": "error"}]})");
    EXPECT_FALSE(logger->shouldLog(AGENT_CHANNEL, DEFAULT_LOG_COMPONENT_NAME, LogLevel::WARN));
    EXPECT_TRUE(logger->shouldLog(AGENT_CHANNEL, DEFAULT_LOG_COMPONENT_NAME, LogLevel::ERROR));
}

}  // namespace
}  // namespace agent
}  // namespace vln
