// An application agent on the agent's own file logger, made from a logging configuration text,
// and a new configuration handed to that logger while the agent runs.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

#include "agent/app/AppAgent.h"
#include "tests/agent/http/AppAgentOverLoopback.h"

namespace vln {
namespace test {
namespace {

namespace fs = boost::filesystem;

// Builds a logging configuration with one file at debug level below the directory. The %N in the
// file name is a number that the logger fills in: the test finds its first file as agent.0.log.
std::string configWritingTo(const fs::path& directory) {
    return R"({"logfiles": [{"root_directory": ")" + directory.string() +
           R"(", "filename": "agent.%N.log", "level": "debug"}]})";
}

// Reads the whole file. One that cannot be opened gives an empty text, so the expectation on its
// lines fails instead of the read.
std::string contentsOf(const fs::path& file) {
    std::ifstream in(file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class AppAgentLoggerTest : public AppAgentOverLoopback {
protected:
    ~AppAgentLoggerTest() override { fs::remove_all(directory_); }

    // Each fixture object gets a random directory name, so runs side by side do not read or remove
    // each other's files.
    fs::path const directory_ = fs::temp_directory_path() / fs::unique_path("vln-agent-log-%%%%-%%%%");
};

// The change of configuration is the border between the two files: the line announcing it must
// still be in the first, and whatever is logged later, including the agent's stopping line, in the
// second.
TEST_F(AppAgentLoggerTest, AnAgentMadeFromALogConfigurationWritesThereUntilItIsGivenANewOne) {
    const std::string first = configWritingTo(directory_ / "first");
    const std::string second = configWritingTo(directory_ / "second");
    agent = std::make_unique<agent::AppAgent>(parts.delegate, parts.info, parts.config, client, first, "21.7.4-283", "",
                                              parts.time.timeSource());

    EXPECT_TRUE(agent->configureLogger(second));
    agent->log(agent::LogLevel::INFO, "after the change", "agent");
    // The agent is stopped before the files are read, because its stopping line is one of those
    // expected in the second file.
    stopAgent();

    const std::string before = contentsOf(directory_ / "first" / "agent.0.log");
    const std::string after = contentsOf(directory_ / "second" / "agent.0.log");
    EXPECT_NE(before.find("Starting Velanor Agent 21.7.4-283"), std::string::npos) << before;
    EXPECT_NE(before.find("using new log configuration string: " + second), std::string::npos) << before;
    EXPECT_EQ(before.find("after the change"), std::string::npos) << before;
    EXPECT_NE(after.find("after the change"), std::string::npos) << after;
    EXPECT_NE(after.find("Stopping Velanor Agent"), std::string::npos) << after;
}

}  // namespace
}  // namespace test
}  // namespace vln
