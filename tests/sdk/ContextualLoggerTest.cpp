#include "sdk/ContextualLogger.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>

#include "sdk/LiveLogFiles.h"
#include "sdk/LogSinks.h"
#include "tests/support/LiveHeap.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/ThreadCount.h"

namespace vln {
namespace sdk {
namespace {

namespace fs = boost::filesystem;
using agent::LogLevel;
using test::liveHeapBytes;
using test::threadsOfThisProcess;

const std::string kChannel = "Agent";
const std::string kComponent = "unnamed";
const std::string kTimestamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";

LoggingConfig loggingConfig(const std::string& dir, std::uint64_t maxFiles = 5, std::uint64_t maxFileSize = 5242880,
                            int level = 2) {
    LoggingConfig config;
    config.logDir = dir;
    config.maxNumFiles = maxFiles;
    config.maxFileSizeBytes = maxFileSize;
    config.level = static_cast<LogLevel>(level);
    return config;
}

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// File name to size, for every file in the directory.
std::map<std::string, std::uintmax_t> filesIn(const std::string& dir) {
    std::map<std::string, std::uintmax_t> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        files[entry.path().filename().string()] = fs::file_size(entry.path());
    }
    return files;
}

std::vector<std::string> linesOfAllFiles(const std::string& dir) {
    std::vector<std::string> lines;
    for (const auto& file : filesIn(dir)) {
        for (const std::string& line : readLines(dir + "/" + file.first)) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::string padded(int number) {
    std::string text = std::to_string(number);
    return std::string(3 - text.size(), '0') + text;
}

void writeNumberedLines(const ContextualLogger& logger, int count) {
    for (int i = 0; i < count; ++i) {
        logger.log(kChannel, kComponent, LogLevel::INFO, "line " + padded(i));
    }
}

// The descriptors the process holds open on files of the directory: each file's name with the
// descriptor's flags (FD_CLOEXEC).
std::map<std::string, int> descriptorsInto(const std::string& dir) {
    std::map<std::string, int> found;
    const std::string prefix = fs::canonical(dir).string() + "/";
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
        boost::system::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        // A descriptor closed since the listing (by rotation, on the writer thread) is left out.
        const int flags = error ? -1 : fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
        if (flags >= 0 && target.rfind(prefix, 0) == 0) {
            found[target.substr(prefix.size())] = flags;
        }
    }
    return found;
}

// A new logger "sdk" writes one line, which must open the file of that name.
void expectNextRunWritesTo(const LoggingConfig& config, const std::string& fileName) {
    {
        ContextualLogger logger("sdk", config);
        logger.log(kChannel, kComponent, LogLevel::INFO, "next run");
    }
    ASSERT_EQ(filesIn(config.logDir).count(fileName), 1u);
    EXPECT_EQ(readLines(config.logDir + "/" + fileName).at(0).substr(26), "| INFO|Agent| next run");
}

// The count a line "Dropped N log lines ..." of either sink's format gives, or -1 for another line.
long long droppedCountOf(const std::string& line) {
    static const std::regex notice(kTimestamp +
                                   R"(\| WARN\|(\|   )?Agent\| Dropped (\d+) log lines that came too fast or that a )"
                                   R"(write refused)");
    std::smatch count;
    return std::regex_match(line, count, notice) ? std::stoll(count.str(2)) : -1;
}

// Standard error a pipe filled to the brim that nobody reads, until drained; restored when it goes.
class StalledStandardError {
public:
    StalledStandardError() {
        if (::pipe2(ends_, O_CLOEXEC) != 0 || ::fcntl(ends_[1], F_SETFL, O_NONBLOCK) != 0) {
            ADD_FAILURE() << "no pipe: " << std::strerror(errno);
            return;
        }
        const std::string filler(4096, 'x');
        for (ssize_t wrote; (wrote = ::write(ends_[1], filler.data(), filler.size())) > 0;) {
            fillerBytes_ += static_cast<std::size_t>(wrote);
        }
        for (; ::write(ends_[1], filler.data(), 1) > 0;) {
            ++fillerBytes_;
        }
        EXPECT_EQ(::fcntl(ends_[1], F_SETFL, 0), 0);
        EXPECT_EQ(::fcntl(ends_[0], F_SETFL, O_NONBLOCK), 0);
        standardError_ = ::dup(STDERR_FILENO);
        EXPECT_EQ(::dup2(ends_[1], STDERR_FILENO), STDERR_FILENO);
    }

    ~StalledStandardError() {
        ::dup2(standardError_, STDERR_FILENO);
        ::close(standardError_);
        ::close(ends_[1]);
        ::close(ends_[0]);
    }
    StalledStandardError(const StalledStandardError&) = delete;
    StalledStandardError& operator=(const StalledStandardError&) = delete;

    // Reads the pipe, handing each whole line written after the filler to take, until take says
    // it has all it waits for or 20 s passed.
    template <typename Take>
    void drainUntil(Take take) {
        std::string partial;
        std::size_t fillerLeft = fillerBytes_;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            char buffer[65536];
            const ssize_t got = ::read(ends_[0], buffer, sizeof buffer);
            if (got <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const std::size_t skipped = std::min(fillerLeft, static_cast<std::size_t>(got));
            fillerLeft -= skipped;
            partial.append(buffer + skipped, static_cast<std::size_t>(got) - skipped);
            for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
                const bool done = take(partial.substr(0, end));
                partial.erase(0, end + 1);
                if (done) {
                    return;
                }
            }
        }
    }

private:
    int ends_[2] = {-1, -1};
    int standardError_ = -1;
    std::size_t fillerBytes_ = 0;
};

// Sorts lines into the lines written, the counts of dropped lines and the rest.
class Tally {
public:
    // written: whether what follows a line's time stamp is that of a line written.
    explicit Tally(std::function<bool(const std::string&)> written) : written_(std::move(written)) {}

    void add(const std::string& line) {
        const long long dropped = droppedCountOf(line);
        if (dropped >= 0) {
            dropped_ += dropped;
        } else if (line.size() > 26 && std::regex_match(line.substr(0, 26), timestamp_) && written_(line.substr(26))) {
            ++writtenLines_;
        } else {
            others_.push_back(line);
        }
    }

    long long writtenAndDropped() const { return writtenLines_ + dropped_; }
    long long written() const { return writtenLines_; }
    long long dropped() const { return dropped_; }
    // Lines that are neither a line written nor a count of dropped lines.
    const std::vector<std::string>& others() const { return others_; }

private:
    const std::function<bool(const std::string&)> written_;
    const std::regex timestamp_{kTimestamp};
    long long writtenLines_ = 0;
    long long dropped_ = 0;
    std::vector<std::string> others_;
};

class ContextualLoggerTest : public ::testing::Test {
protected:
    // A failing write switches logging off for the whole process; later tests need it on.
    void TearDown() override { boost::log::core::get()->set_logging_enabled(true); }

    test::TempDirectory dir{"vln-sdk-log"};
};

TEST_F(ContextualLoggerTest, WritesEveryLevelInTheFileLineFormat) {
    {
        ContextualLogger logger("sdk", loggingConfig(dir.path(), 5, 5242880, 0));
        ASSERT_TRUE(logger.isInitialized());
        for (int level = 0; level <= 5; ++level) {
            logger.log(kChannel, kComponent, static_cast<LogLevel>(level), "message " + std::to_string(level));
        }
        logger.log("httpclient", kComponent, LogLevel::INFO, "Initializing Velanor Native SDK 21.7.4-283");
    }

    const std::vector<std::string> lines = readLines(dir.file("sdk.0.log"));
    const std::vector<std::string> expected = {"|TRACE|Agent| message 0",
                                               "|DEBUG|Agent| message 1",
                                               "| INFO|Agent| message 2",
                                               "| WARN|Agent| message 3",
                                               "|ERROR|Agent| message 4",
                                               "|FATAL|Agent| message 5",
                                               "| INFO|httpclient| Initializing Velanor Native SDK 21.7.4-283"};
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i].substr(0, 26), std::regex(kTimestamp))) << lines[i];
        EXPECT_EQ(lines[i].substr(26), expected[i]);
    }

    // The time stamp is local time.
    std::tm written{};
    ASSERT_NE(strptime(lines[0].c_str(), "%Y-%m-%d %H:%M:%S", &written), nullptr);
    written.tm_isdst = -1;
    EXPECT_LT(std::abs(std::difftime(std::mktime(&written), std::time(nullptr))), 120.0);
}

TEST_F(ContextualLoggerTest, RecordsBelowTheLevelAreRefusedAndDropped) {
    {
        ContextualLogger logger("sdk", loggingConfig(dir.path(), 5, 5242880, 3));
        EXPECT_FALSE(logger.shouldLog(kChannel, kComponent, LogLevel::INFO));
        EXPECT_TRUE(logger.shouldLog(kChannel, kComponent, LogLevel::WARN));
        logger.log(kChannel, kComponent, LogLevel::INFO, "dropped");
        logger.log(kChannel, kComponent, LogLevel::WARN, "kept");
    }
    const std::vector<std::string> lines = readLines(dir.file("sdk.0.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(26), "| WARN|Agent| kept");
}

TEST_F(ContextualLoggerTest, ConfiguredLevelOutsideDebugToFatalAcceptsEverything) {
    const struct {
        int configured;
        LogLevel lowestAccepted;
    } cases[] = {{0, LogLevel::TRACE}, {1, LogLevel::DEBUG}, {4, LogLevel::ERROR},
                 {5, LogLevel::FATAL}, {6, LogLevel::TRACE}, {-1, LogLevel::TRACE}};
    for (const auto& c : cases) {
        ContextualLogger logger("level", loggingConfig(dir.path(), 5, 5242880, c.configured));
        for (int level = 0; level <= 5; ++level) {
            EXPECT_EQ(logger.shouldLog(kChannel, kComponent, static_cast<LogLevel>(level)),
                      level >= static_cast<int>(c.lowestAccepted))
                << "configured " << c.configured << ", level " << level;
        }
    }
}

TEST(LoggerNameTest, RunsOfOtherCharactersBecomeOneUnderscore) {
    const std::pair<std::string, std::string> cases[] = {
        {"my app/tier node", "my_app_tier_node"},
        {"shop-web_Node1", "shop-web_Node1"},
        {"a  //b", "a_b"},
        {"caf\xc3\xa9", "caf_"},
        {"../up", "_up"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizeLoggerName(c.first), c.second) << c.first;
    }
}

TEST_F(ContextualLoggerTest, FileIsNamedAfterTheSanitisedLoggerName) {
    {
        ContextualLogger logger("my app/tier node", loggingConfig(dir.path()));
        logger.log(kChannel, kComponent, LogLevel::INFO, "hello");
    }
    EXPECT_EQ(filesIn(dir.path()).count("my_app_tier_node.0.log"), 1u);
    EXPECT_EQ(filesIn(dir.path()).size(), 1u);
}

// Loggers whose file names coincide must not run two writers over one set of files: every
// line lands exactly once and no file grows past the rotation size.
TEST_F(ContextualLoggerTest, LoggersWithCoincidingFileNamesShareOneSink) {
    const LoggingConfig config = loggingConfig(dir.path(), 1000, 400);
    const std::size_t before = threadsOfThisProcess();
    auto spaced = std::make_unique<ContextualLogger>("my app", config);
    const std::size_t afterFirst = threadsOfThisProcess();
    auto underscored = std::make_unique<ContextualLogger>("my_app", config);
    auto sameName = std::make_unique<ContextualLogger>("my app", config);
    EXPECT_EQ(afterFirst, before + 1);
    EXPECT_EQ(threadsOfThisProcess(), afterFirst);

    std::vector<std::string> written;
    for (int i = 0; i < 40; ++i) {
        for (ContextualLogger* logger : {spaced.get(), underscored.get(), sameName.get()}) {
            written.push_back("line " + padded(static_cast<int>(written.size())));
            logger->log(kChannel, kComponent, LogLevel::INFO, written.back());
        }
    }
    spaced.reset();
    underscored.reset();
    sameName.reset();

    for (const auto& file : filesIn(dir.path())) {
        EXPECT_EQ(file.first.rfind("my_app.", 0), 0u) << file.first;
        EXPECT_LE(file.second, 400u) << file.first;
    }
    std::vector<std::string> messages;
    for (const std::string& line : linesOfAllFiles(dir.path())) {
        messages.push_back(line.substr(line.rfind("| ") + 2));
    }
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, written);
}

// Loggers of one file set come and go on several threads at once: the shared sink is
// released by whichever goes last and built anew by the next, and every line still lands once.
TEST_F(ContextualLoggerTest, SharedSinkSurvivesLoggersCreatedAndDestroyedConcurrently) {
    const LoggingConfig config = loggingConfig(dir.path(), 1000, 4000);
    constexpr int kThreads = 4;
    constexpr int kLoggersPerThread = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&config, t] {
            for (int i = 0; i < kLoggersPerThread; ++i) {
                ContextualLogger logger(t % 2 == 0 ? "shared set" : "shared_set", config);
                logger.log(kChannel, kComponent, LogLevel::INFO, "line " + padded(t * kLoggersPerThread + i));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    std::vector<std::string> messages;
    for (const std::string& line : linesOfAllFiles(dir.path())) {
        messages.push_back(line.substr(line.rfind("| ") + 2));
    }
    std::sort(messages.begin(), messages.end());
    std::vector<std::string> written;
    for (int i = 0; i < kThreads * kLoggersPerThread; ++i) {
        written.push_back("line " + padded(i));
    }
    EXPECT_EQ(messages, written);
}

// A program the host runs while the file is open must not inherit it, from the first file to
// the ones rotation opens.
TEST_F(ContextualLoggerTest, EveryFileIsOpenedCloseOnExec) {
    const ContextualLogger logger("sdk", loggingConfig(dir.path(), 100, 200));
    std::set<std::string> seen;
    std::set<std::string> inheritable;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int line = 0; seen.size() < 3 && std::chrono::steady_clock::now() < deadline; ++line) {
        logger.log(kChannel, kComponent, LogLevel::INFO, "line " + padded(line % 1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (const auto& [file, flags] : descriptorsInto(dir.path())) {
            seen.insert(file);
            if (flags != FD_CLOEXEC) {
                inheritable.insert(file);
            }
        }
    }
    EXPECT_GE(seen.size(), 3u) << "the first file and two that rotation opened";
    EXPECT_TRUE(inheritable.empty()) << *inheritable.begin() << " is not close-on-exec";
}

TEST_F(ContextualLoggerTest, RotatesAtMaximumSizeAndKeepsFilesTimesSizeBytes) {
    const LoggingConfig config = loggingConfig(dir.path(), 3, 200);
    writeNumberedLines(ContextualLogger("sdk", config), 60);
    const auto files = filesIn(dir.path());
    std::uintmax_t total = 0;
    int highest = -1;
    for (const auto& file : files) {
        EXPECT_LE(file.second, 200u) << file.first;
        total += file.second;
        highest = std::max(highest, std::stoi(file.first.substr(4)));
    }
    EXPECT_GE(files.size(), 2u);
    EXPECT_LE(total, 600u);
    EXPECT_GT(highest, 10);
    const std::vector<std::string> lines = linesOfAllFiles(dir.path());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("line 059") != std::string::npos; }));
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.find("line 000") != std::string::npos; }));

    // A later logger continues the numbering after the files already there.
    expectNextRunWritesTo(config, "sdk." + std::to_string(highest + 1) + ".log");
}

// While another logger writes into the directory, its shared file collector outlives a
// logger; one of the same name created meanwhile still numbers its files after those already
// there instead of appending to its oldest file, the first that retention deletes.
TEST_F(ContextualLoggerTest, NumberingContinuesWhileAnotherLoggerKeepsTheDirectory) {
    const LoggingConfig config = loggingConfig(dir.path(), 100, 200);
    const ContextualLogger other("other", config);
    writeNumberedLines(ContextualLogger("sdk", config), 20);
    const std::size_t files = filesIn(dir.path()).size();
    ASSERT_GT(files, 1u);
    expectNextRunWritesTo(config, "sdk." + std::to_string(files) + ".log");
}

TEST_F(ContextualLoggerTest, LoggersOfOneDirectoryShareTheRetentionTotal) {
    const LoggingConfig config = loggingConfig(dir.path(), 3, 200);
    {
        ContextualLogger first("first", config);
        ContextualLogger second("second", config);
        for (int i = 0; i < 40; ++i) {
            first.log(kChannel, kComponent, LogLevel::INFO, "line " + padded(i));
            second.log(kChannel, kComponent, LogLevel::INFO, "line " + padded(i));
        }
    }
    std::uintmax_t total = 0;
    for (const auto& file : filesIn(dir.path())) {
        total += file.second;
    }
    EXPECT_LE(total, 600u);
}

// Written by one thread of the process's own, made at the first console sink and kept for the
// next, so that a reader of standard error that stalls holds up no caller; a sink's end waits for
// the lines it handed that thread.
TEST_F(ContextualLoggerTest, ConsoleDirectoryWritesToStandardErrorFromOneWriterThreadOfTheProcess) {
    const std::size_t before = threadsOfThisProcess();
    std::size_t during = 0;
    ::testing::internal::CaptureStderr();
    {
        ContextualLogger logger("sdk", loggingConfig("__console__"));
        during = threadsOfThisProcess();
        logger.log(kChannel, kComponent, LogLevel::INFO, "hello");
        logger.log("httpclient", kComponent, LogLevel::ERROR, "wide channel");
    }
    const std::string output = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    {
        ContextualLogger again("again", loggingConfig("__console__"));
        EXPECT_EQ(threadsOfThisProcess(), during) << "a second sink made a writer of its own";
        again.log(kChannel, kComponent, LogLevel::WARN, "next sink");
    }
    const std::string next = ::testing::internal::GetCapturedStderr();
    EXPECT_LE(during, before + 1);
    EXPECT_EQ(threadsOfThisProcess(), during);
    EXPECT_TRUE(std::regex_match(output, std::regex(kTimestamp + R"(\| INFO\|sdk\|   Agent\| hello\n)" + kTimestamp +
                                                    R"(\|ERROR\|sdk\|httpclient\| wide channel\n)")))
        << output;
    EXPECT_TRUE(std::regex_match(next, std::regex(kTimestamp + R"(\| WARN\|again\|   Agent\| next sink\n)"))) << next;
    EXPECT_FALSE(fs::exists("__console__"));
}

// Standard error a full pipe nobody reads: lines wait for the writer up to 1 MB and the rest are
// dropped, so no caller waits for the reader; the sink's end waits for the writer at most 500 ms.
// Once the pipe is read, the writer writes what it still holds, with the count of the lines it
// dropped: each line is written or counted. The notice of a refused log directory, written by the
// caller itself, is let go rather than waited for.
TEST_F(ContextualLoggerTest, AReaderOfStandardErrorThatStallsHoldsUpNeitherTheCallersNorTheSinksEnd) {
    constexpr int kLines = 2000;
    fs::create_directory(dir.file("target"));
    fs::create_directory_symlink(dir.file("target"), dir.file("link"));
    const std::string text(1000, 'y');
    StalledStandardError stalled;
    // A caller held up by the reader would wait for ever: the alarm ends the run instead.
    ::alarm(60);
    const auto started = std::chrono::steady_clock::now();
    {
        ContextualLogger logger("sdk", loggingConfig("__console__"));
        const ContextualLogger refused("sdk", loggingConfig(dir.file("link")));
        // 2 MB of lines, twice what may wait.
        for (int i = 0; i < kLines; ++i) {
            logger.log(kChannel, kComponent, LogLevel::INFO, text);
        }
    }
    const auto took = std::chrono::steady_clock::now() - started;
    ::alarm(0);
    Tally tally([&](const std::string& rest) { return rest == "| INFO|sdk|   Agent| " + text; });
    stalled.drainUntil([&](const std::string& line) {
        tally.add(line);
        return tally.writtenAndDropped() >= kLines;
    });
    EXPECT_LT(took, std::chrono::seconds(5)) << "the callers or the sink's end waited for the reader";
    EXPECT_GT(tally.dropped(), 0);
    EXPECT_EQ(tally.writtenAndDropped(), kLines);
    EXPECT_TRUE(tally.others().empty()) << tally.others().front();
}

// Console sinks made and ended again and again (an init and term each) while standard error is a
// full pipe nobody reads: they share the process's one writer and its one queue, which the first
// sink fills, so the threads and the heap stay as the first sink left them. Each sink's end used to
// wait 500 ms and leave a writer behind with the lines it held. Once the pipe is read every line
// logged is written or counted.
TEST_F(ContextualLoggerTest, ConsoleSinksComingAndGoingShareOneWriterWhileAReaderStalls) {
    constexpr int kCycles = 50;
    // 1.5 MB of lines, more than may wait, then 100 kB a cycle.
    constexpr int kFirstLines = 1500;
    constexpr int kLinesPerCycle = 100;
    constexpr int kLines = kFirstLines + (kCycles - 1) * kLinesPerCycle;
    constexpr long long kHeapGrowth = 256 << 10;
    const std::string text(1000, 'z');
    StalledStandardError stalled;
    const std::size_t before = threadsOfThisProcess();
    std::size_t threadsAfterFirst = 0;
    std::size_t mostThreadsAfter = 0;
    long long heapAfterFirst = 0;
    long long mostHeapAfter = 0;
    ::alarm(120);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        {
            ContextualLogger logger("cycle", loggingConfig("__console__"));
            for (int i = 0; i < (cycle == 0 ? kFirstLines : kLinesPerCycle); ++i) {
                logger.log(kChannel, kComponent, LogLevel::INFO, text);
            }
        }
        const std::size_t threads = threadsOfThisProcess();
        const long long heap = liveHeapBytes();
        if (cycle == 0) {
            threadsAfterFirst = threads;
            heapAfterFirst = heap;
        } else {
            mostThreadsAfter = std::max(mostThreadsAfter, threads);
            mostHeapAfter = std::max(mostHeapAfter, heap);
        }
    }
    ::alarm(0);
    Tally tally([&](const std::string& rest) { return rest == "| INFO|cycle|   Agent| " + text; });
    stalled.drainUntil([&](const std::string& line) {
        tally.add(line);
        return tally.writtenAndDropped() >= kLines;
    });
    EXPECT_LE(threadsAfterFirst, before + 1);
    EXPECT_EQ(mostThreadsAfter, threadsAfterFirst);
    EXPECT_LT(mostHeapAfter - heapAfterFirst, kHeapGrowth);
    EXPECT_EQ(tally.writtenAndDropped(), kLines);
    EXPECT_TRUE(tally.others().empty()) << tally.others().front();
}

// A forked child has not the parent's console writer, which may be in the middle of a write (here
// to a full pipe): its first console sink makes a writer of its own, which writes the child's lines.
TEST_F(ContextualLoggerTest, AForkedChildWritesTheConsoleThroughAWriterOfItsOwn) {
    if (VLN_THREAD_SANITIZER) {
        GTEST_SKIP() << "ThreadSanitizer ends a child that starts threads after its parent forked with threads "
                        "running; the other builds run it";
    }
    StalledStandardError stalled;
    int childsError[2];
    ASSERT_EQ(::pipe2(childsError, O_CLOEXEC), 0);
    pid_t child = -1;
    {
        ContextualLogger parents("parent", loggingConfig("__console__"));
        parents.log(kChannel, kComponent, LogLevel::INFO, "from the parent");
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(60);
            ::dup2(childsError[1], STDERR_FILENO);
            {
                ContextualLogger childs("child", loggingConfig("__console__"));
                childs.log(kChannel, kComponent, LogLevel::INFO, "from the child");
            }
            ::_exit(0);
        }
    }
    ::close(childsError[1]);
    std::string written;
    char buffer[4096];
    for (ssize_t got; (got = ::read(childsError[0], buffer, sizeof buffer)) > 0;) {
        written.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(childsError[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(std::regex_match(written, std::regex(kTimestamp + R"(\| INFO\|child\|   Agent\| from the child\n)")))
        << written;
    bool parentsLine = false;
    stalled.drainUntil([&](const std::string& line) {
        parentsLine = line.find("| INFO|parent|   Agent| from the parent") != std::string::npos;
        return parentsLine;
    });
    EXPECT_TRUE(parentsLine);
}

TEST_F(ContextualLoggerTest, ConsoleWordInOtherLetterCaseSelectsFiles) {
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    const std::size_t before = threadsOfThisProcess();
    {
        ContextualLogger logger("sdk", loggingConfig("__CONSOLE__"));
        EXPECT_EQ(threadsOfThisProcess(), before + 1);
        logger.log(kChannel, kComponent, LogLevel::INFO, "to a file");
    }
    fs::current_path(previous);
    EXPECT_EQ(readLines(dir.file("__CONSOLE__/sdk.0.log")).size(), 1u);
}

TEST_F(ContextualLoggerTest, HandleExceptionDisablesOnlyThatLogger) {
    {
        ContextualLogger failed("failed", loggingConfig(dir.path()));
        ContextualLogger healthy("healthy", loggingConfig(dir.path()));
        failed.handleException("broken");
        EXPECT_FALSE(failed.isInitialized());
        EXPECT_FALSE(failed.shouldLog(kChannel, kComponent, LogLevel::FATAL));
        failed.log(kChannel, kComponent, LogLevel::FATAL, "never written");
        healthy.log(kChannel, kComponent, LogLevel::INFO, "still written");
        EXPECT_TRUE(healthy.isInitialized());
    }
    EXPECT_FALSE(fs::exists(dir.file("failed.0.log")));
    EXPECT_EQ(readLines(dir.file("healthy.0.log")).size(), 1u);
}

// Log files may hold requests and configuration: the folders made for them are private.
TEST_F(ContextualLoggerTest, MissingLogFoldersAreCreatedPrivate) {
    {
        ContextualLogger logger("sdk", loggingConfig(dir.file("vln/below")));
        ASSERT_TRUE(logger.isInitialized());
        logger.log(kChannel, kComponent, LogLevel::INFO, "private");
    }
    for (const std::string folder : {"vln", "vln/below"}) {
        struct stat status {};
        ASSERT_EQ(::lstat(dir.file(folder).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_EQ(readLines(dir.file("vln/below/sdk.0.log")).size(), 1u);
}

// A log directory another user could redirect or read is refused, and the lines go to
// standard error instead of into it.
TEST_F(ContextualLoggerTest, ALinkedOrForeignLogDirectoryIsRefusedForStandardError) {
    fs::create_directory(dir.file("target"));
    fs::create_directory_symlink(dir.file("target"), dir.file("link"));
    // Run as root, the test makes a folder of another user; else the root's own folder is one.
    std::string foreign = "/";
    if (::geteuid() == 0) {
        foreign = dir.file("foreign");
        fs::create_directory(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    }
    const std::vector<std::pair<std::string, std::string>> refused = {
        {dir.file("link"), "it is a symbolic link"},
        {dir.file("link/"), "it is a symbolic link"},
        {foreign, "it belongs to another user"},
    };
    for (const auto& [directory, reason] : refused) {
        SCOPED_TRACE(directory);
        ::testing::internal::CaptureStderr();
        {
            ContextualLogger logger("sdk", loggingConfig(directory));
            ASSERT_TRUE(logger.isInitialized());
            logger.log(kChannel, kComponent, LogLevel::INFO, "kept out of the directory");
        }
        const std::string output = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(output.rfind("Velanor: log directory " + directory + " refused as " + reason +
                                   "; logging to standard error instead\n",
                               0),
                  0u)
            << output;
        EXPECT_NE(output.find("| INFO|sdk|   Agent| kept out of the directory"), std::string::npos) << output;
    }
    EXPECT_TRUE(filesIn(dir.file("target")).empty());
    EXPECT_FALSE(fs::exists(foreign + "/sdk.0.log"));
}

TEST_F(ContextualLoggerTest, SinkThatCannotBeBuiltLeavesLoggerDisabled) {
    std::ofstream(dir.file("blocker")) << "a file where a directory should be";
    ContextualLogger logger("sdk", loggingConfig(dir.file("blocker/logs")));
    EXPECT_FALSE(logger.isInitialized());
    EXPECT_FALSE(logger.shouldLog(kChannel, kComponent, LogLevel::FATAL));
    logger.log(kChannel, kComponent, LogLevel::FATAL, "never written");
}

TEST_F(ContextualLoggerTest, FailedWriteSwitchesLoggingOffForTheWholeProcess) {
    ::testing::internal::CaptureStderr();
    {
        // By the first write a file has taken the place of the log directory.
        ContextualLogger broken("sdk", loggingConfig(dir.file("late")));
        ASSERT_TRUE(broken.isInitialized());
        fs::remove_all(dir.file("late"));
        std::ofstream(dir.file("late")) << "a file where a directory should be";
        broken.log(kChannel, kComponent, LogLevel::INFO, "cannot be written");
    }
    const std::string output = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(output.rfind("Velanor: Severe error encountered in logging- ", 0), 0u) << output;
    EXPECT_NE(output.find(". Logging is now disabled\n"), std::string::npos) << output;

    {
        ContextualLogger other("other", loggingConfig(dir.file("good")));
        EXPECT_TRUE(other.isInitialized());
        EXPECT_TRUE(other.shouldLog(kChannel, kComponent, LogLevel::INFO));
        other.log(kChannel, kComponent, LogLevel::INFO, "silenced");
    }
    EXPECT_FALSE(fs::exists(dir.file("good/other.0.log")));
}

// Four threads writing long lines as fast as they can outrun the one writer thread (a backlog of
// 32 to 53 MB while it had no bound): the lines waiting for it stay a bounded backlog, so the
// heap stays flat and the logger's destruction drains little. Each line is either written or
// counted in a line of the file as dropped.
TEST_F(ContextualLoggerTest, AFloodKeepsABoundedBacklogAndCountsTheDroppedLines) {
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 1000;
    // Twice what the queue holds.
    constexpr long long kMaxGrowth = 16LL << 20;
    const std::string longText(16384, 'x');
    std::atomic<long long> peak{0};
    {
        // Room for every line, so that what was written and what was dropped add up.
        ContextualLogger logger("flood", loggingConfig(dir.path(), 32 * kLinesPerThread * kThreads / 1024, 1 << 20, 0));
        ASSERT_TRUE(logger.isInitialized());
        const long long before = liveHeapBytes();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kLinesPerThread; ++i) {
                    logger.log(kChannel, kComponent, LogLevel::DEBUG, longText);
                    if (i % 32 == 0) {
                        const long long growth = liveHeapBytes() - before;
                        for (long long seen = peak.load();
                             growth > seen && !peak.compare_exchange_weak(seen, growth);) {
                        }
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    EXPECT_LT(peak.load(), kMaxGrowth);

    long long written = 0;
    long long droppedTotal = 0;
    const std::string floodLine = "|DEBUG|Agent| " + longText;
    for (const std::string& line : linesOfAllFiles(dir.path())) {
        if (line.compare(26, std::string::npos, floodLine) == 0) {
            ++written;
        } else {
            ASSERT_GE(droppedCountOf(line), 0) << line;
            droppedTotal += droppedCountOf(line);
        }
    }
    EXPECT_EQ(written + droppedTotal, kThreads * kLinesPerThread);
}

// A flood that goes on keeps the queue full, never empty: its drops are counted while lines still
// come (the count waited for the queue to empty), a line a second at most, and each line is
// either written or counted. A flood the writer kept up with, which a slow build may see, drops
// nothing and shows nothing: it is flooded again, in a folder of its own.
TEST_F(ContextualLoggerTest, DropsAreCountedWhileTheFloodGoesOn) {
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 1000;
    constexpr int kAttempts = 5;
    const std::string longText(16384, 'x');
    const std::string floodLine = "|DEBUG|Agent| " + longText;
    long long written = 0;
    long long writtenAfterACount = 0;
    long long droppedTotal = 0;
    long long countLines = 0;
    long long floodSeconds = 0;
    for (int attempt = 0; attempt < kAttempts && droppedTotal == 0; ++attempt) {
        const std::string folder = dir.file("flood-" + std::to_string(attempt));
        const auto floodStart = std::chrono::steady_clock::now();
        {
            // One file, room for every line: the lines are read back in the order written.
            ContextualLogger logger("flood", loggingConfig(folder, 2, 128 << 20, 0));
            ASSERT_TRUE(logger.isInitialized());
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&] {
                    for (int i = 0; i < kLinesPerThread; ++i) {
                        logger.log(kChannel, kComponent, LogLevel::DEBUG, longText);
                    }
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
        }
        // Whole seconds begun: a flood of half a second can straddle a second of the count's.
        floodSeconds = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - floodStart).count();
        written = writtenAfterACount = droppedTotal = countLines = 0;
        for (const std::string& line : linesOfAllFiles(folder)) {
            if (line.compare(26, std::string::npos, floodLine) == 0) {
                ++written;
                writtenAfterACount += countLines > 0 ? 1 : 0;
            } else {
                ASSERT_GE(droppedCountOf(line), 0) << line;
                droppedTotal += droppedCountOf(line);
                ++countLines;
            }
        }
    }
    ASSERT_GT(droppedTotal, 0);
    EXPECT_GT(writtenAfterACount, 0);
    EXPECT_LE(countLines, floodSeconds + 2);
    EXPECT_EQ(written + droppedTotal, kThreads * kLinesPerThread);
}

// Runs body in a forked child, whose mounts, limits, signals and standard error go with it; the
// child tells what it found on a pipe. Returns that, or "" with a failure added when the child
// did not end well (a signal, the alarm of a call held up).
std::string foundInChild(const std::function<std::string()>& body) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe: " << std::strerror(errno);
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(60);
        const std::string found = body();
        const ssize_t wrote = ::write(ends[1], found.data(), found.size());
        ::_exit(wrote == static_cast<ssize_t>(found.size()) ? 0 : 1);
    }
    ::close(ends[1]);
    std::string found;
    char buffer[4096];
    for (ssize_t got; child > 0 && (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
        found.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "child " << child << " ended with status " << status << ": " << found;
        return {};
    }
    return found;
}

// What a log holds, as a child tells it: "written=<n> dropped=<n> others=<n> largest=<bytes>
// files=<n>", and the first other line if any.
// Tests whose logging runs in a forked child.
class ContextualLoggerInChildTest : public ContextualLoggerTest {
protected:
    void SetUp() override { skipUnderThreadSanitizer(); }

public:
    static void skipUnderThreadSanitizer() {
        if (VLN_THREAD_SANITIZER) {
            GTEST_SKIP() << "ThreadSanitizer ends a child that starts threads after its parent forked with threads "
                            "running; the other builds run it";
        }
    }
};

struct LogFound {
    long long written = -1;
    long long dropped = -1;
    long long others = -1;
    unsigned long long largest = 0;
    int files = 0;

    static std::string describe(const std::map<std::string, std::vector<std::string>>& files,
                                const std::map<std::string, std::uintmax_t>& sizes, const std::regex& written) {
        Tally tally([&](const std::string& rest) { return std::regex_match(rest, written); });
        for (const auto& file : files) {
            for (const std::string& line : file.second) {
                tally.add(line);
            }
        }
        std::uintmax_t largest = 0;
        for (const auto& size : sizes) {
            largest = std::max(largest, size.second);
        }
        std::ostringstream found;
        found << "written=" << tally.written() << " dropped=" << tally.dropped() << " others=" << tally.others().size()
              << " largest=" << largest << " files=" << files.size();
        if (!tally.others().empty()) {
            found << " first other: " << tally.others().front();
        }
        return found.str();
    }

    // The files of a log directory.
    static std::string describeDirectory(const std::string& logs, const std::regex& written) {
        const std::map<std::string, std::uintmax_t> sizes = filesIn(logs);
        std::map<std::string, std::vector<std::string>> files;
        for (const auto& file : sizes) {
            files[file.first] = readLines(logs + "/" + file.first);
        }
        return describe(files, sizes, written);
    }

    bool parse(const std::string& found) {
        return std::sscanf(found.c_str(), "written=%lld dropped=%lld others=%lld largest=%llu files=%d", &written,
                           &dropped, &others, &largest, &files) == 5;
    }
};

// A log directory on a file system that refuses the writes for a while: a full tmpfs, which takes
// part of a line into the page left and then nothing, or a limit on the size of a file, which
// does the same with EFBIG. Each case runs in a child of its own, whose mount or limit goes with
// it.
struct RefusingFileSystem {
    const char* name;
    // Makes the directory refuse writes beyond a little room; the reason when it cannot.
    std::string (*refuse)(const std::string& directory);
    // Gives the room back.
    void (*giveRoomBack)(const std::string& directory);
    // The refusal is left by going on to the next file, which starts empty: no line is lost.
    bool leftByRotation;
};

std::string fillSmallFileSystem(const std::string& directory) {
    if (::unshare(CLONE_NEWNS) != 0) {
        return std::string("no mount namespace: ") + std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("vln-full", directory.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
        return std::string("no tmpfs: ") + std::strerror(errno);
    }
    // Full but for one page, which the log's first file takes.
    const int filler = ::open((directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    off_t size = 0;
    for (ssize_t wrote; (wrote = ::write(filler, block.data(), block.size())) > 0;) {
        size += wrote;
    }
    const bool pageLeft = size >= 4096 && ::ftruncate(filler, size - 4096) == 0;
    ::close(filler);
    return pageLeft ? std::string() : "the tmpfs could not be filled";
}

void removeFiller(const std::string& directory) { ::unlink((directory + "/filler").c_str()); }

// Not a multiple of a line's 50 bytes: the write that reaches it takes part of a line.
constexpr rlim_t kFileSizeLimit = 2020;

std::string limitFileSize(const std::string&) {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = kFileSizeLimit;
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? std::string() : std::string("no file size limit");
}

void liftFileSizeLimit(const std::string&) {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

const std::regex kNumberedLine(R"(\| INFO\|Agent\| line \d{4})");

class RefusedWritesTest : public ::testing::TestWithParam<RefusingFileSystem> {
protected:
    void SetUp() override { ContextualLoggerInChildTest::skipUnderThreadSanitizer(); }

    static constexpr int kRefusedRound = 3000;
    static constexpr int kRoomRound = 20;
    // More than the page a full tmpfs leaves, which takes part of a line, and than the file size
    // limit.
    static constexpr std::uintmax_t kRotationSize = 5000;

    // In the child: logs a round while the file system refuses and one once the room came back,
    // then tells what the files hold, or "skip <reason>".
    static std::string runRounds(const RefusingFileSystem& fileSystem, const std::string& directory) {
        const std::string reason = fileSystem.refuse(directory);
        if (!reason.empty()) {
            return "skip " + reason;
        }
        const std::string logs = directory + "/logs";
        {
            ContextualLogger logger("sdk", loggingConfig(logs, 100, kRotationSize));
            for (int i = 0; i < kRefusedRound; ++i) {
                logger.log(kChannel, kComponent, LogLevel::INFO, "line " + std::to_string(1000 + i));
            }
            // Every line of the round meets the refusal: the writer has taken them all. The child's
            // logging core holds this sink alone (no test's logger was alive at the fork).
            boost::log::core::get()->flush();
            fileSystem.giveRoomBack(directory);
            for (int i = 0; i < kRoomRound; ++i) {
                logger.log(kChannel, kComponent, LogLevel::INFO, "line " + std::to_string(5000 + i));
            }
        }
        return LogFound::describeDirectory(logs, kNumberedLine);
    }

    test::TempDirectory dir{"vln-refused"};
};

// Every call returns; a line the file system refuses, whole or in part, is dropped whole and
// counted in the "Dropped" line written once there is room again; no line of the files holds two
// records, or part of one; no file grows past the rotation size. Before, a line cut short stayed
// in the file and the next line ran on from it, and nothing counted the lines lost. A file at the
// size limit is left for the next, which takes the line.
TEST_P(RefusedWritesTest, ALineTheFileSystemRefusesIsDroppedWholeAndCounted) {
    const std::string found = foundInChild([&] { return runRounds(GetParam(), dir.path()); });
    if (found.rfind("skip ", 0) == 0) {
        GTEST_SKIP() << found.substr(5);
    }
    LogFound log;
    ASSERT_TRUE(log.parse(found)) << found;
    if (GetParam().leftByRotation) {
        EXPECT_EQ(log.dropped, 0) << found;
    } else {
        EXPECT_GT(log.dropped, 0) << found;
    }
    EXPECT_EQ(log.written + log.dropped, kRefusedRound + kRoomRound) << found;
    EXPECT_EQ(log.others, 0) << found;
    EXPECT_LE(log.largest, kRotationSize) << found;
}

// The size limit ignores SIGXFSZ here: what it shows is the file refusing, not the signal.
std::string limitFileSizeIgnoringItsSignal(const std::string& directory) {
    ::signal(SIGXFSZ, SIG_IGN);
    return limitFileSize(directory);
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, RefusedWritesTest,
    testing::Values(RefusingFileSystem{"FullTmpfs", fillSmallFileSystem, removeFiller, false},
                    RefusingFileSystem{"FileSizeLimit", limitFileSizeIgnoringItsSignal, liftFileSizeLimit, true}),
    [](const testing::TestParamInfo<RefusingFileSystem>& info) { return std::string(info.param.name); });

// A limit on the size of a file below the rotation size, which stays, with SIGXFSZ at its default
// (the end of the process): each file the limit refuses is left for the next, which takes the
// line, and a line no file can take is dropped and counted after the next line. Before, the
// writer thread's write past the limit ended the host with SIGXFSZ; ignoring the signal, the
// first file refused every later line, the count included, and so lost every one of them.
TEST_F(ContextualLoggerInChildTest, AFileAtTheSizeLimitIsLeftForTheNextAndNoSignalReachesTheHost) {
    constexpr int kLines = 200;
    constexpr int kLaterLines = 20;
    const std::string logs = dir.file("logs");
    const std::string found = foundInChild([&] {
        const struct rlimit noCore {};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::signal(SIGXFSZ, SIG_DFL);
        const std::string reason = limitFileSize(logs);
        if (!reason.empty()) {
            return "skip " + reason;
        }
        {
            ContextualLogger logger("sdk", loggingConfig(logs, 100, 5000));
            for (int i = 0; i < kLines; ++i) {
                logger.log(kChannel, kComponent, LogLevel::INFO, "line " + std::to_string(1000 + i));
            }
            logger.log(kChannel, kComponent, LogLevel::INFO, std::string(kFileSizeLimit + 1, 'x'));
            for (int i = 0; i < kLaterLines; ++i) {
                logger.log(kChannel, kComponent, LogLevel::INFO, "line " + std::to_string(5000 + i));
            }
        }
        return LogFound::describeDirectory(logs, kNumberedLine);
    });
    if (found.rfind("skip ", 0) == 0) {
        GTEST_SKIP() << found.substr(5);
    }
    LogFound log;
    ASSERT_TRUE(log.parse(found)) << found;
    EXPECT_EQ(log.written, kLines + kLaterLines) << found;
    EXPECT_EQ(log.dropped, 1) << found;
    EXPECT_EQ(log.others, 0) << found;
    EXPECT_LE(log.largest, kFileSizeLimit) << found;
    // 50 bytes a line.
    EXPECT_GE(log.files, static_cast<int>((kLines + kLaterLines) * 50 / kFileSizeLimit)) << found;
}

// A limit on the size of a file below the rotation size ends each file at a fraction of that
// size: retention still keeps its number of files, the newest. Before, it kept the files' number
// times the rotation size in bytes, so many times that number of small files (372 files of 3 kB
// where 10 were configured).
TEST_F(ContextualLoggerInChildTest, RetentionKeepsItsFileCountWhateverSizeTheFilesEndAt) {
    constexpr int kFilesKept = 4;
    // 50 bytes a line: about fifteen files at the limit, five at the rotation size.
    constexpr int kLines = 600;
    const std::string logs = dir.file("logs");
    const std::string found = foundInChild([&] {
        const std::string reason = limitFileSizeIgnoringItsSignal(logs);
        if (!reason.empty()) {
            return "skip " + reason;
        }
        {
            ContextualLogger logger("sdk", loggingConfig(logs, kFilesKept, 5000));
            for (int i = 0; i < kLines; ++i) {
                logger.log(kChannel, kComponent, LogLevel::INFO, "line " + std::to_string(1000 + i));
            }
        }
        const std::vector<std::string> lines = linesOfAllFiles(logs);
        const std::string last = "line " + std::to_string(1000 + kLines - 1);
        const bool lastKept = std::any_of(
            lines.begin(), lines.end(), [&](const std::string& line) { return line.find(last) != std::string::npos; });
        return LogFound::describeDirectory(logs, kNumberedLine) + (lastKept ? " last kept" : " last gone");
    });
    if (found.rfind("skip ", 0) == 0) {
        GTEST_SKIP() << found.substr(5);
    }
    LogFound log;
    ASSERT_TRUE(log.parse(found)) << found;
    EXPECT_EQ(log.files, kFilesKept) << found;
    EXPECT_EQ(log.others, 0) << found;
    EXPECT_NE(found.find(" last kept"), std::string::npos) << found;
}

// Standard error a pipe whose reader went away, SIGPIPE at its default (the end of the process):
// the console writer's writes and the notice a host thread writes of a refused log directory fail
// instead, the host goes on, and the lines are counted in the line that follows the next line
// written once standard error has a reader again. Before, the first write ended the host with
// SIGPIPE.
TEST_F(ContextualLoggerInChildTest, AStandardErrorNobodyReadsCountsTheLinesAndLeavesTheHostAlive) {
    constexpr int kLines = 100;
    fs::create_directory(dir.file("target"));
    fs::create_directory_symlink(dir.file("target"), dir.file("link"));
    const std::string found = foundInChild([&] {
        ::signal(SIGPIPE, SIG_DFL);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0 || ::close(ends[0]) != 0 || ::dup2(ends[1], STDERR_FILENO) < 0) {
            return std::string("no pipe");
        }
        {
            ContextualLogger logger("sdk", loggingConfig("__console__"));
            const ContextualLogger refused("sdk", loggingConfig(dir.file("link")));
            for (int i = 0; i < kLines; ++i) {
                logger.log(kChannel, kComponent, LogLevel::INFO, "line " + std::to_string(1000 + i));
            }
        }
        const std::string output = dir.file("standard-error");
        const int file = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, STDERR_FILENO);
        {
            ContextualLogger logger("sdk", loggingConfig("__console__"));
            logger.log(kChannel, kComponent, LogLevel::INFO, "line 5000");
        }
        return LogFound::describe({{output, readLines(output)}}, {{output, fs::file_size(output)}},
                                  std::regex(R"(\| INFO\|sdk\|   Agent\| line \d{4})"));
    });
    LogFound log;
    ASSERT_TRUE(log.parse(found)) << found;
    EXPECT_GT(log.dropped, 0) << found;
    EXPECT_EQ(log.written + log.dropped, kLines + 1) << found;
    EXPECT_EQ(log.others, 0) << found;
}

// Another process that holds the lock a line is written under on each file, as one stopped in the
// middle of a line (a debugger, SIGSTOP) keeps it, until it is let go.
class PeerHoldingTheFile {
public:
    explicit PeerHoldingTheFile(const std::string& file) : PeerHoldingTheFile(std::vector<std::string>{file}) {}

    explicit PeerHoldingTheFile(const std::vector<std::string>& files) {
        std::vector<const char*> paths;
        for (const std::string& file : files) {
            paths.push_back(file.c_str());
        }
        int locked[2];
        if (::pipe2(locked, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe: " << std::strerror(errno);
            return;
        }
        holder_ = ::fork();
        if (holder_ == 0) {
            // Only async-signal-safe calls in the child of a threaded parent.
            struct flock lines {};
            lines.l_type = F_WRLCK;
            lines.l_whence = SEEK_SET;
            lines.l_len = LiveLogFiles::lineLockLength();
            char held = 'y';
            for (const char* path : paths) {
                const int fd = ::open(path, O_RDWR | O_CLOEXEC);
                if (fd < 0 || ::fcntl(fd, F_SETLKW, &lines) != 0) {
                    held = 'n';
                }
            }
            (void)!::write(locked[1], &held, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(locked[1]);
        char held = 'n';
        EXPECT_GE(holder_, 0);
        EXPECT_EQ(::read(locked[0], &held, 1), 1);
        ::close(locked[0]);
        EXPECT_EQ(held, 'y');
    }
    ~PeerHoldingTheFile() { letGo(); }
    PeerHoldingTheFile(const PeerHoldingTheFile&) = delete;
    PeerHoldingTheFile& operator=(const PeerHoldingTheFile&) = delete;

    void letGo() {
        if (holder_ > 0) {
            ::kill(holder_, SIGKILL);
            ::waitpid(holder_, nullptr, 0);
            holder_ = -1;
        }
    }

private:
    pid_t holder_ = -1;
};

// Waits until the writer put a line into the file, 10 s at most.
void awaitALineIn(const std::string& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (readLines(file).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Another process that stops in the middle of a line (a debugger, SIGSTOP) keeps its lock on the
// file: the writer gives up on the line after its bound, counts it and goes on, so that the line
// after, once the file is free, is written with the count, and the logger's end returns. Before,
// the writer waited for the lock for ever, and the end of the logger with it.
TEST_F(ContextualLoggerTest, ALineWaitsForAnotherProcessesLockOnlyUpToItsBound) {
    auto logger = std::make_unique<ContextualLogger>("sdk", loggingConfig(dir.path()));
    logger->log(kChannel, kComponent, LogLevel::INFO, "line 1000");
    const std::string file = dir.file("sdk.0.log");
    awaitALineIn(file);
    PeerHoldingTheFile holder(file);
    logger->log(kChannel, kComponent, LogLevel::INFO, "line 2000");
    // The writer has tried the line and given up on it.
    boost::log::core::get()->flush();
    holder.letGo();
    logger->log(kChannel, kComponent, LogLevel::INFO, "line 3000");
    logger.reset();
    const std::vector<std::string> lines = readLines(file);
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("line 1000"), std::string::npos);
    EXPECT_NE(lines[1].find("line 3000"), std::string::npos);
    EXPECT_NE(lines[2].find("Dropped 1 log lines"), std::string::npos) << lines[2];
}

// Another process keeps its lock on the file while 300 lines wait for the writer and the logger
// ends, as at term: the end waits for that process 1 s in all, for the lines left and their count
// together, rather than a second a line, and what it could not write, which a standard error that
// stalls cannot take, is counted after the next line written into those files, by the next logger
// of that name. Before, the end took a second a line (5 minutes here) and the count went with the
// sink.
TEST_F(ContextualLoggerTest, TheEndWaitsForAnotherProcessesLockOnceAndCountsTheLinesLeft) {
    constexpr int kLines = 300;
    const LoggingConfig config = loggingConfig(dir.path());
    auto logger = std::make_unique<ContextualLogger>("sdk", config);
    logger->log(kChannel, kComponent, LogLevel::INFO, "line 1000");
    const std::string file = dir.file("sdk.0.log");
    awaitALineIn(file);
    PeerHoldingTheFile holder(file);
    for (int i = 0; i < kLines; ++i) {
        logger->log(kChannel, kComponent, LogLevel::INFO, "line " + std::to_string(2000 + i));
    }
    const auto began = std::chrono::steady_clock::now();
    {
        const StalledStandardError stalled;
        logger.reset();
    }
    const auto took = std::chrono::steady_clock::now() - began;
    holder.letGo();
    // Catches only a wait per line, which would take minutes.
    EXPECT_LT(took, std::chrono::seconds(30));
    {
        ContextualLogger next("sdk", config);
        next.log(kChannel, kComponent, LogLevel::INFO, "line 5000");
    }
    const std::vector<std::string> lines = linesOfAllFiles(dir.path());
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("line 1000"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("line 5000"), std::string::npos) << lines[1];
    EXPECT_EQ(droppedCountOf(lines[2]), kLines) << lines[2];
}

// A host and the worker it forked log into one folder with one configuration, so into the same
// files, while the small file system fills and once it has room again. Each line is written
// whole or counted: no process cuts back or runs into the other's lines, and no file outgrows the
// rotation size. Before, a process cut a refused line back to its own idea of the file's size,
// so that the other's lines were lost without a count or joined to the next, and each process
// counted only its own lines towards rotation.
TEST_F(ContextualLoggerInChildTest, TwoProcessesSharingALogFolderOnAFileSystemThatFillsLoseNoLine) {
    constexpr int kRefusedRound = 1000;
    constexpr int kRoomRound = 200;
    constexpr std::uintmax_t kRotationSize = 4096;
    const std::string found = foundInChild([&] {
        const std::string reason = fillSmallFileSystem(dir.path());
        if (!reason.empty()) {
            return "skip " + reason;
        }
        int toWorker[2];
        int toHost[2];
        if (::pipe2(toWorker, O_CLOEXEC) != 0 || ::pipe2(toHost, O_CLOEXEC) != 0) {
            return std::string("no pipe");
        }
        const pid_t worker = ::fork();
        if (worker < 0) {
            return std::string("no worker");
        }
        const bool isWorker = worker == 0;
        const int tell = isWorker ? toHost[1] : toWorker[1];
        const int hear = isWorker ? toWorker[0] : toHost[0];
        // Either one ending closes the other's way to hear it: its read returns.
        ::close(isWorker ? toHost[0] : toHost[1]);
        ::close(isWorker ? toWorker[1] : toWorker[0]);
        if (isWorker) {
            ::alarm(60);
        }
        char signal = 0;
        const std::string prefix = isWorker ? "line B " : "line A ";
        const std::string logs = dir.file("logs");
        {
            ContextualLogger logger("sdk", loggingConfig(logs, 100, kRotationSize));
            // Both loggers are made before either writes: both start in the same file.
            if (::write(tell, &signal, 1) != 1 || ::read(hear, &signal, 1) != 1) {
                ::_exit(2);
            }
            for (int i = 0; i < kRefusedRound; ++i) {
                logger.log(kChannel, kComponent, LogLevel::INFO, prefix + std::to_string(1000 + i));
            }
            boost::log::core::get()->flush();
            if (isWorker) {
                if (::write(tell, &signal, 1) != 1 || ::read(hear, &signal, 1) != 1) {
                    ::_exit(2);
                }
            } else {
                if (::read(hear, &signal, 1) != 1) {
                    return std::string("the worker ended early");
                }
                removeFiller(dir.path());
                if (::write(tell, &signal, 1) != 1) {
                    return std::string("the worker ended early");
                }
            }
            for (int i = 0; i < kRoomRound; ++i) {
                logger.log(kChannel, kComponent, LogLevel::INFO, prefix + std::to_string(5000 + i));
            }
        }
        if (isWorker) {
            ::_exit(0);
        }
        int status = 0;
        if (::waitpid(worker, &status, 0) != worker || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return "the worker ended with status " + std::to_string(status);
        }
        return LogFound::describeDirectory(logs, std::regex(R"(\| INFO\|Agent\| line [AB] \d{4})"));
    });
    if (found.rfind("skip ", 0) == 0) {
        GTEST_SKIP() << found.substr(5);
    }
    LogFound log;
    ASSERT_TRUE(log.parse(found)) << found;
    EXPECT_GT(log.dropped, 0) << found;
    EXPECT_EQ(log.written + log.dropped, 2 * (kRefusedRound + kRoomRound)) << found;
    EXPECT_EQ(log.others, 0) << found;
    EXPECT_LE(log.largest, kRotationSize) << found;
}

// Standard error a file of the directory, until it goes.
class CapturedStandardError {
public:
    explicit CapturedStandardError(std::string file) : file_(std::move(file)) {
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        standardError_ = ::dup(STDERR_FILENO);
        EXPECT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStandardError() { restore(); }
    CapturedStandardError(const CapturedStandardError&) = delete;
    CapturedStandardError& operator=(const CapturedStandardError&) = delete;

    // Gives standard error back; the lines written to it meanwhile.
    std::vector<std::string> restore() {
        if (standardError_ >= 0) {
            ::dup2(standardError_, STDERR_FILENO);
            ::close(standardError_);
            standardError_ = -1;
        }
        return readLines(file_);
    }

private:
    const std::string file_;
    int standardError_ = -1;
};

// Eight loggers, as of eight agents, each with 100 lines waiting while another process holds the
// lock of every one of their files, end as at term: together within the one deadline of the term's
// window (1 s), not one each, and what they could not write is said on standard error, one line a
// logger. Before, each end waited a second of its own, one after another, and the counts stayed
// in the process for a next logger of the same name that a process ending never makes.
TEST_F(ContextualLoggerTest, LoggersEndingTogetherShareOneDeadlineAndSayWhatTheyCouldNotWrite) {
    constexpr int kLoggers = 8;
    constexpr int kLines = 100;
    const test::TempDirectory captures{"vln-stderr"};
    const LoggingConfig config = loggingConfig(dir.path(), 2 * kLoggers);
    std::vector<std::unique_ptr<ContextualLogger>> loggers;
    std::vector<std::string> files;
    for (int i = 0; i < kLoggers; ++i) {
        const std::string name = "agent-" + std::to_string(i);
        loggers.push_back(std::make_unique<ContextualLogger>(name, config));
        loggers.back()->log(kChannel, kComponent, LogLevel::INFO, "line 1000");
        files.push_back(dir.file(name + ".0.log"));
        awaitALineIn(files.back());
    }
    PeerHoldingTheFile holder(files);
    for (const auto& logger : loggers) {
        for (int i = 0; i < kLines; ++i) {
            logger->log(kChannel, kComponent, LogLevel::INFO, "line " + std::to_string(2000 + i));
        }
    }
    CapturedStandardError captured(captures.file("stderr"));
    const auto began = std::chrono::steady_clock::now();
    {
        const LogEndWindow window;
        loggers.clear();
    }
    const auto took = std::chrono::steady_clock::now() - began;
    const std::vector<std::string> noted = captured.restore();
    holder.letGo();
    // The bound term keeps to; each end waiting a second of its own takes eight.
    EXPECT_LT(took, std::chrono::seconds(5));
    static const std::regex dropped(
        R"(Velanor: Dropped (\d+) log lines for (.*)/agent-\d\.%N\.log that the log could not write before it ended)");
    long long count = 0;
    std::set<std::string> said;
    for (const std::string& line : noted) {
        std::smatch match;
        if (std::regex_match(line, match, dropped)) {
            count += std::stoll(match.str(1));
            said.insert(line);
        }
    }
    EXPECT_EQ(said.size(), static_cast<std::size_t>(kLoggers)) << ::testing::PrintToString(noted);
    EXPECT_EQ(count, kLoggers * kLines) << ::testing::PrintToString(noted);
    for (const std::string& file : files) {
        EXPECT_EQ(readLines(file).size(), 1u) << file;
    }
}

// What stands in a log folder under the name of a logger's next file, made by something else.
struct ForeignEntry {
    const char* name;
    // Makes it at the path; the reason when it cannot.
    std::string (*make)(const std::string& path, const std::string& elsewhere);
    mode_t type;
};

std::string makeFifo(const std::string& path, const std::string&) {
    return ::mkfifo(path.c_str(), 0600) == 0 ? "" : std::strerror(errno);
}

std::string makeDirectory(const std::string& path, const std::string&) {
    return ::mkdir(path.c_str(), 0700) == 0 ? "" : std::strerror(errno);
}

std::string makeSocket(const std::string& path, const std::string&) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return "path too long for a socket";
    }
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string reason = bound ? "" : std::strerror(errno);
    ::close(fd);
    return reason;
}

// A link to a file of another folder.
std::string makeLink(const std::string& path, const std::string& elsewhere) {
    std::ofstream(elsewhere) << "not a log\n";
    return ::symlink(elsewhere.c_str(), path.c_str()) == 0 ? "" : std::strerror(errno);
}

class ForeignEntryTest : public ContextualLoggerTest, public ::testing::WithParamInterface<ForeignEntry> {};

// An entry that is no regular file stands where a logger's first file goes, and its files rotate
// past it, two kept: the writer passes it over for the next name, never opens nor deletes it, the
// logger's end returns and a later logger logs. Before, a FIFO took the lines (and once full, held
// the writer and term for good), a directory or a socket switched logging off for the process, a
// link had the lines written where it pointed, and retention deleted what it took for a file.
TEST_P(ForeignEntryTest, IsPassedOverAndLeftAsItIs) {
    const test::TempDirectory elsewhere{"vln-elsewhere"};
    const std::string entry = dir.file("sdk.0.log");
    const std::string target = elsewhere.file("file");
    const std::string reason = GetParam().make(entry, target);
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const LoggingConfig config = loggingConfig(dir.path(), 2, 200);
    writeNumberedLines(ContextualLogger("sdk", config), 20);
    {
        ContextualLogger next("sdk", config);
        next.log(kChannel, kComponent, LogLevel::INFO, "next run");
    }
    struct stat status {};
    ASSERT_EQ(::lstat(entry.c_str(), &status), 0) << std::strerror(errno);
    EXPECT_EQ(status.st_mode & S_IFMT, GetParam().type);
    std::vector<std::string> lines;
    for (const fs::directory_entry& file : fs::directory_iterator(dir.path())) {
        if (fs::is_regular_file(fs::symlink_status(file.path()))) {
            const std::vector<std::string> some = readLines(file.path().string());
            lines.insert(lines.end(), some.begin(), some.end());
        }
    }
    const auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("line 019")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("next run")) << ::testing::PrintToString(lines);
    if (GetParam().type == S_IFLNK) {
        EXPECT_EQ(readLines(target), std::vector<std::string>{"not a log"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ForeignEntryTest,
    ::testing::Values(ForeignEntry{"Fifo", &makeFifo, S_IFIFO}, ForeignEntry{"Directory", &makeDirectory, S_IFDIR},
                      ForeignEntry{"Socket", &makeSocket, S_IFSOCK}, ForeignEntry{"SymbolicLink", &makeLink, S_IFLNK}),
    [](const ::testing::TestParamInfo<ForeignEntry>& info) { return std::string(info.param.name); });

// A file numbered past nine digits is seen: the next logger numbers its file after it. Before,
// it went unseen and the numbering started again at 0.
TEST_F(ContextualLoggerTest, NumberingGoesOnPastNineDigits) {
    std::ofstream(dir.file("sdk.999999999.log")) << "line\n";
    std::ofstream(dir.file("sdk.1000000000.log")) << "line\n";
    expectNextRunWritesTo(loggingConfig(dir.path()), "sdk.1000000001.log");
}

// Whether the process holds a descriptor of a deleted file of the directory.
bool holdsADeletedFileIn(const std::string& dir) {
    const std::map<std::string, int> held = descriptorsInto(dir);
    return std::any_of(held.begin(), held.end(), [](const std::pair<const std::string, int>& file) {
        return file.first.find(" (deleted)") != std::string::npos;
    });
}

// Two processes log into one folder with one configuration: the first slowly, into the file it
// keeps open, the second, which starts once the first wrote, fast enough to rotate every few
// lines, three files kept. No file the first still writes is deleted: every line of the first is
// in the folder. Before, the second took the first's open file for one of the oldest of those it
// found at its start and deleted it at its first rotations, with the lines in it, uncounted.
TEST_F(ContextualLoggerInChildTest, NoRetentionDeletesAFileAnotherProcessWrites) {
    constexpr int kSlowRound = 20;
    constexpr int kFastLines = 1000;
    const std::string found = foundInChild([&] {
        int toFast[2];
        int toSlow[2];
        if (::pipe2(toFast, O_CLOEXEC) != 0 || ::pipe2(toSlow, O_CLOEXEC) != 0) {
            return std::string("no pipe");
        }
        const std::string logs = dir.file("logs");
        const LoggingConfig config = loggingConfig(logs, 3, 2000);
        char signal = 0;
        const pid_t slow = ::fork();
        if (slow == 0) {
            ::alarm(60);
            bool deleted = false;
            {
                ContextualLogger logger("sdk", config);
                for (int round = 0; round < 2; ++round) {
                    for (int i = 0; i < kSlowRound; ++i) {
                        logger.log(kChannel, kComponent, LogLevel::INFO,
                                   "line B " + std::to_string(1000 + round * kSlowRound + i));
                    }
                    boost::log::core::get()->flush();
                    deleted = deleted || holdsADeletedFileIn(logs);
                    if (round == 0 && (::write(toFast[1], &signal, 1) != 1 || ::read(toSlow[0], &signal, 1) != 1)) {
                        ::_exit(2);
                    }
                }
            }
            ::_exit(deleted ? 3 : 0);
        }
        if (slow < 0 || ::read(toFast[0], &signal, 1) != 1) {
            return std::string("the slow process ended early");
        }
        {
            ContextualLogger logger("sdk", config);
            const std::string padding(60, 'x');
            for (int i = 0; i < kFastLines; ++i) {
                logger.log(kChannel, kComponent, LogLevel::INFO, "line A " + std::to_string(1000 + i) + padding);
            }
            boost::log::core::get()->flush();
            if (::write(toSlow[1], &signal, 1) != 1) {
                return std::string("the slow process ended early");
            }
            int status = 0;
            if (::waitpid(slow, &status, 0) != slow || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                return "the slow process ended with status " + std::to_string(status) +
                       (WIFEXITED(status) && WEXITSTATUS(status) == 3 ? " (it wrote a deleted file)" : "");
            }
        }
        return LogFound::describeDirectory(logs, std::regex(R"(\| INFO\|Agent\| line B \d{4})"));
    });
    LogFound log;
    ASSERT_TRUE(log.parse(found)) << found;
    EXPECT_EQ(log.written + log.dropped, 2 * kSlowRound) << found;
}

// Waits until a file of the folder holds the line, 10 s at most; whether one does.
bool awaitALineInFolder(const std::string& folder, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        boost::system::error_code error;
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
            for (const std::string& line : readLines(entry->path().string())) {
                if (line.find(text) != std::string::npos) {
                    return true;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A busy parent's children log into its folder, three files kept, and end with _exit, each
// leaving the file it wrote: those of the children gone are deleted by the next child to start and
// at the parent's next rotation, so that the folder keeps its count of files beside the parent's
// own. Before, a retention knew only the files there at its start and those it closed itself: each
// child left a file (a hundred children left about a hundred files).
TEST_F(ContextualLoggerInChildTest, FilesOfProcessesGoneAreReclaimed) {
    // A fork of a process under AddressSanitizer costs about 0.2 s of copied mappings: fewer there.
    constexpr int kChildren = VLN_ADDRESS_SANITIZER ? 20 : 100;
    constexpr int kFilesKept = 3;
    const std::string found = foundInChild([&] {
        const std::string logs = dir.file("logs");
        const LoggingConfig config = loggingConfig(logs, kFilesKept, 1000);
        ContextualLogger logger("sdk", config);
        logger.log(kChannel, kComponent, LogLevel::INFO, "line A 1000");
        for (int i = 0; i < kChildren; ++i) {
            // The writer waits for a record, holding nothing a child needs.
            boost::log::core::get()->flush();
            const pid_t child = ::fork();
            if (child == 0) {
                ::alarm(60);
                const std::string line = "line C " + std::to_string(1000 + i);
                ContextualLogger childLogger("sdk", config);
                childLogger.log(kChannel, kComponent, LogLevel::INFO, line);
                // Not the core's flush, which would wait for the parent's sink, whose writer is not here.
                ::_exit(awaitALineInFolder(logs, line) ? 0 : 2);
            }
            int status = 0;
            if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                return "child " + std::to_string(i) + " ended with status " + std::to_string(status);
            }
        }
        const std::string padding(60, 'x');
        for (int i = 0; i < 20; ++i) {
            logger.log(kChannel, kComponent, LogLevel::INFO, "line A " + std::to_string(2000 + i) + padding);
        }
        boost::log::core::get()->flush();
        return "files=" + std::to_string(filesIn(logs).size());
    });
    int files = -1;
    ASSERT_EQ(std::sscanf(found.c_str(), "files=%d", &files), 1) << found;
    // The files kept and the parent's own.
    EXPECT_LE(files, kFilesKept + 1) << found;
}

}  // namespace
}  // namespace sdk
}  // namespace vln
