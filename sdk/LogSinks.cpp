#include "sdk/LogSinks.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/make_shared.hpp>

#include "agent/concurrency/ForkGate.h"
#include "agent/concurrency/ProcessLocal.h"
#include "sdk/CallBoundary.h"
#include "sdk/LogDirectory.h"
#include "sdk/LogFileBackend.h"
#include "sdk/LogFileRetention.h"
#include "sdk/WriteSignals.h"

namespace vln {
namespace sdk {
namespace {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;

const std::string kConsoleDirectory = "__console__";
const std::string kFilePatternSuffix = ".%N.log";
// Year-month-day hours:minutes:seconds.microseconds, in local time.
const char* const TIMESTAMP_FORMAT = "%04d-%02d-%02d %02d:%02d:%02d.%06d";
// Room for the seven numbers at their widest ("-2147483648"), the six separators and the end:
// the text is never cut, whatever the values.
const std::size_t TIMESTAMP_CAPACITY = 7 * 11 + 6 + 1;
const std::size_t SEVERITY_WIDTH = 5;
const std::size_t CONSOLE_CHANNEL_WIDTH = 8;
const char* const kLoggingFailurePrefix = "Velanor: Severe error encountered in logging- ";
const char* const kLoggingFailureSuffix = ". Logging is now disabled";
const char* const kRefusedLogDirectory = "Velanor: log directory %1% refused as %2%; logging to standard error instead";
const char* const kDroppedLines = "Dropped %1% log lines that came too fast or that a write refused";
const char* const kDroppedAtEnd = "Velanor: Dropped %1% log lines for %2% that the log could not write before it ended";

// A notice of the sinks themselves, written only when standard error takes it at once: it comes
// from a host call, or from inside the logging core while a fork may wait for the thread, and
// neither may wait for a reader of standard error that stalls. One write of at most PIPE_BUF
// bytes, which a pipe with room for it takes whole; a notice it has no room for is let go. Whether
// it was written.
bool noteOnStandardError(const std::string& text) {
    ::pollfd ready{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) {
        return false;
    }
    const std::string line = text.substr(0, PIPE_BUF - 1) + '\n';
    WriteSignalsHeld signalsHeld;
    const ssize_t wrote = ::write(STDERR_FILENO, line.data(), line.size());
    if (wrote < 0) {
        signalsHeld.writeFailed(errno);
    }
    return wrote == static_cast<ssize_t>(line.size());
}

// Written by hand rather than through stream or C library formatting, which would follow
// whatever locale the host process has installed.
std::string timestampText(const boost::posix_time::ptime& time) {
    if (time.is_special()) {
        return {};
    }
    const boost::gregorian::date::ymd_type date = time.date().year_month_day();
    const boost::posix_time::time_duration clock = time.time_of_day();
    const long long microseconds = static_cast<long long>(clock.fractional_seconds()) * 1000000 /
                                   boost::posix_time::time_duration::ticks_per_second();
    char text[TIMESTAMP_CAPACITY];
    std::snprintf(text, sizeof text, TIMESTAMP_FORMAT, static_cast<int>(date.year), static_cast<int>(date.month),
                  static_cast<int>(date.day), static_cast<int>(clock.hours()), static_cast<int>(clock.minutes()),
                  static_cast<int>(clock.seconds()), static_cast<int>(microseconds));
    return text;
}

std::string timestampText(const logging::value_ref<boost::posix_time::ptime, tag::timestampAttr>& value) {
    return value ? timestampText(value.get()) : std::string();
}

std::string rightAligned(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Only the six levels have names; any other value is written as blanks.
std::string severityText(int level) {
    const bool named =
        level >= static_cast<int>(agent::LogLevel::TRACE) && level <= static_cast<int>(agent::LogLevel::FATAL);
    return rightAligned(named ? agent::LOG_LEVEL_STRINGS[level] : "", SEVERITY_WIDTH);
}

std::string severityText(const logging::value_ref<agent::LogLevel, tag::severity>& value) {
    return severityText(value ? static_cast<int>(value.get()) : -1);
}

template <typename Tag>
std::string text(const logging::value_ref<std::string, Tag>& value) {
    return value ? value.get() : std::string();
}

template <typename Stream>
void writeFileLine(Stream& out, const std::string& timestamp, const std::string& level, const std::string& channelName,
                   const std::string& message) {
    out << timestamp << '|' << level << '|' << channelName << "| " << message;
}

void formatFileLine(const logging::record_view& record, logging::formatting_ostream& out) {
    writeFileLine(out, timestampText(record[timestampAttr]), severityText(record[severity]), text(record[channel]),
                  text(record[messageAttr]));
}

template <typename Stream>
void writeConsoleLine(Stream& out, const std::string& timestamp, const std::string& level, const std::string& context,
                      const std::string& channelName, const std::string& message) {
    out << timestamp << '|' << level << '|' << context << '|' << rightAligned(channelName, CONSOLE_CHANNEL_WIDTH)
        << "| " << message;
}

void formatConsoleLine(const logging::record_view& record, logging::formatting_ostream& out) {
    writeConsoleLine(out, timestampText(record[timestampAttr]), severityText(record[severity]),
                     text(record[contextAttr]), text(record[channel]), text(record[messageAttr]));
}

class SinkRegistry;
const SinkRegistry& sinkRegistry();
bool madeInThisProcess(const SinkRegistry& registry);

// A sink a forked child inherited stays registered with the logging core, which the child shares
// with its parent, but belongs to the parent: its writing thread does not exist in the child and
// its lock may have been held by a parent thread at the fork. It takes no record of the child.
logging::filter destinationFilter(const std::string& destination) {
    const SinkRegistry* const registry = &sinkRegistry();
    return [destination, registry](const logging::attribute_value_set& values) {
        return madeInThisProcess(*registry) &&
               acceptLog(values[severity], values[channel], values[contextAttr], values[destinationAttr], destination);
    };
}

// The lines dropped (by a full queue, or refused by the write), and when their count is due for
// its report: with the next line written, after a quiet spell at once, else a second after the
// count last reported, or sooner when the queue empties. A queue that stays full therefore has its
// drops reported within a second, and by one line a second instead of one per line written.
// Guarded by the lock of its queue, but for the count due, which the writer takes without it.
class DropCount {
public:
    // The least time between two reports of drops while the queue stays full.
    static constexpr std::chrono::seconds kReportPeriod{1};

    void countDrops(std::uint64_t lines) { dropped_ += lines; }

    // After a line left the queue; queueEmpty: it was the last.
    void lineTaken(bool queueEmpty) {
        if (dropped_ == 0) {
            return;
        }
        const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        if (queueEmpty || now >= nextReport_) {
            reportable_.fetch_add(dropped_, std::memory_order_relaxed);
            dropped_ = 0;
            nextReport_ = now + kReportPeriod;
        }
    }

    // The count of lines dropped that is due for its report, taken; else 0.
    std::uint64_t takeReportable() { return reportable_.exchange(0, std::memory_order_relaxed); }

    // Every line dropped and not yet reported, taken: for the last report, when no line follows.
    std::uint64_t takeAll() {
        const std::uint64_t all = dropped_ + takeReportable();
        dropped_ = 0;
        return all;
    }

private:
    std::uint64_t dropped_ = 0;
    // Before it, drops wait for the queue to empty; a report moves it a period on.
    std::chrono::steady_clock::time_point nextReport_;
    std::atomic<std::uint64_t> reportable_{0};
};

// The local time takes the C library's time-zone lock, which the C library does not ready for
// fork: inside the gate, a fork never leaves it held to a child, where each record's time stamp
// takes it. (A child whose gate keeps callers from the logging core has no log, so no writer.)
std::string nowText() {
    const agent::ForkGate gate;
    return timestampText(boost::posix_time::microsec_clock::local_time());
}

std::string noticeLevelText() { return severityText(static_cast<int>(agent::LogLevel::WARN)); }

std::string droppedLinesText(std::uint64_t dropped) { return (boost::format(kDroppedLines) % dropped).str(); }

// The records of a file sink waiting for its writer thread. A host that logs faster than the
// writer writes (a busy server at DEBUG, a loop calling on an ended handle) would otherwise grow
// the heap without end and have term wait for the backlog: the queue holds records up to
// kCapacityBytes, drops the ones that come while it is full without making their thread wait,
// and counts them (DropCount), with the lines the file system refused. Boost's bounded queue
// drops alike but bounds the number of records, whatever their length, and keeps its overflow
// policy private, out of reach of anything that would count.
class DroppingQueue {
public:
    // What the waiting records may hold: their messages, each with what a record costs besides
    // (its attribute values and the nodes that hold them: about 1.5 kB of heap measured for a
    // record of a short line).
    static constexpr std::size_t kCapacityBytes = 8 << 20;
    static constexpr std::size_t kRecordBytes = 1536;

    // Lines taken from the queue that were not written, or whose report was not.
    void countUnwritten(std::uint64_t lines) {
        std::lock_guard<std::mutex> guard(mutex_);
        drops_.countDrops(lines);
    }

    // The count of records dropped that is due for its report, taken; else 0.
    std::uint64_t takeReportableDrops() { return drops_.takeReportable(); }

    // The count of every record dropped and not yet reported, taken.
    std::uint64_t takeAllDrops() {
        std::lock_guard<std::mutex> guard(mutex_);
        return drops_.takeAll();
    }

protected:
    DroppingQueue() = default;
    template <typename Args>
    explicit DroppingQueue(const Args&) {}

    // Never waits for the writer.
    void enqueue(const logging::record_view& record) {
        const logging::value_ref<std::string, tag::messageAttr> message = record[messageAttr];
        const std::size_t bytes = kRecordBytes + (message ? message.get().size() : 0);
        std::lock_guard<std::mutex> guard(mutex_);
        if (bytes > kCapacityBytes - bytes_) {
            drops_.countDrops(1);
            return;
        }
        records_.emplace_back(record, bytes);
        bytes_ += bytes;
        if (records_.size() == 1) {
            ready_.notify_one();
        }
    }

    // Always true: a record dropped is dealt with too, and the logging core hands a record it
    // is refused here to enqueue, which would count it twice.
    bool try_enqueue(const logging::record_view& record) {
        enqueue(record);
        return true;
    }

    bool try_dequeue_ready(logging::record_view& record) { return try_dequeue(record); }

    bool try_dequeue(logging::record_view& record) {
        std::lock_guard<std::mutex> guard(mutex_);
        return popLocked(record);
    }

    // Waits for a record until interrupt_dequeue; false when interrupted.
    bool dequeue_ready(logging::record_view& record) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return interrupted_ || !records_.empty(); });
        if (interrupted_) {
            interrupted_ = false;
            return false;
        }
        return popLocked(record);
    }

    void interrupt_dequeue() {
        std::lock_guard<std::mutex> guard(mutex_);
        interrupted_ = true;
        ready_.notify_one();
    }

private:
    bool popLocked(logging::record_view& record) {
        if (records_.empty()) {
            return false;
        }
        record.swap(records_.front().first);
        bytes_ -= records_.front().second;
        records_.pop_front();
        drops_.lineTaken(records_.empty());
        return true;
    }

    // Guards records_, bytes_, drops_ and interrupted_; a leaf: nothing is formatted or written
    // under it.
    std::mutex mutex_;
    std::condition_variable ready_;
    // Each record with the bytes it counts for.
    std::deque<std::pair<logging::record_view, std::size_t>> records_;
    std::size_t bytes_ = 0;
    DropCount drops_;
    bool interrupted_ = false;
};

// Counts the lines the file system refuses, and writes, after a record, how many records were
// dropped that are due for their report. A report that cannot be written either is given back to
// the count, for the next line that can, or for the last report, at the sink's end.
class FileBackend : public LogFileBackend {
public:
    using LogFileBackend::LogFileBackend;

    // The queue whose drops are reported; set before the sink takes any record.
    void reportDropsOf(DroppingQueue& queue) { queue_ = &queue; }

    void consume(const logging::record_view&, const string_type& line) {
        if (!finishing_) {
            holdWriteSignalsForGood();
        }
        // Past the end's deadline the lines left are counted, whatever a write would cost: a
        // folder that is slow to take them holds no term up.
        if ((finishing_ && pastFinish()) || !writeLine(line)) {
            queue_->countUnwritten(1);
        }
        report(queue_->takeReportableDrops());
        const std::string note = takeRetentionNote();
        if (!note.empty()) {
            writeNotice(note);
        }
    }

    // The writer thread is gone: the records left, and the last report, are written by the
    // thread that ends the sink, one of the host's, whose signal mask is only borrowed.
    void finishOnCallingThread() { finishing_ = true; }

    // Once the queue is empty: the lines dropped that no later line reported, the last of them
    // refused by the file system, which may take the count now.
    void reportLastDrops() { report(queue_->takeAllDrops()); }

private:
    void report(std::uint64_t dropped) {
        if (dropped == 0) {
            return;
        }
        if (!writeNotice(droppedLinesText(dropped))) {
            queue_->countUnwritten(dropped);
        }
    }

    // A line of the sink's own, at WARN; whether it was written.
    bool writeNotice(const std::string& text) {
        std::ostringstream notice;
        writeFileLine(notice, nowText(), noticeLevelText(), defaultChannelName, text);
        return writeLine(notice.str());
    }

    DroppingQueue* queue_ = nullptr;
    bool finishing_ = false;
};

// The deadline that the ends of the file sinks of the process share while a LogEndWindow lives;
// the largest value else. A forked child makes its own: a term of its parent's does not bound it.
struct SharedEnd {
    std::atomic<std::chrono::steady_clock::duration::rep> deadline{std::chrono::steady_clock::duration::max().count()};
};

SharedEnd* makeSharedEnd() { return new SharedEnd; }

// Never destroyed: sinks may end while the process's static objects go.
agent::ProcessLocal<SharedEnd, makeSharedEnd> processEnd;

// Rotating files written by a thread of their own, so logging never waits for the disk. Its end
// (and that of every sink ending in the same LogEndWindow) writes the lines left and the last
// report within kLongestFinish, however long another process holds the files (one stopped inside
// its write) and whatever each write costs; what that leaves unwritten is said on standard error,
// or, when standard error cannot take it, counted in unreported, which the next sink of the same
// files in the process writes.
class FileSink : public Sink {
public:
    FileSink(std::string destination, const std::string& fileStem, const LoggingConfig& config,
             std::uint64_t& unreported)
        : destination_(std::move(destination)), core_(logging::core::get()), unreported_(unreported) {
        const boost::filesystem::path pattern(destination_);
        // Retention is shared by folder, so every logger writing there shares one total.
        backend_ = boost::make_shared<FileBackend>(
            pattern, config.maxFileSizeBytes,
            retentionOf(pattern.parent_path(), config.maxNumFiles, config.maxNumFiles * config.maxFileSizeBytes));
        backend_->scanForFiles(fileStem);

        frontend_ = boost::make_shared<Frontend>(backend_);
        frontend_->countUnwritten(unreported_);
        unreported_ = 0;
        backend_->reportDropsOf(*frontend_);
        frontend_->set_formatter(&formatFileLine);
        frontend_->set_filter(destinationFilter(destination_));
        frontend_->set_exception_handler(
            logging::make_exception_handler<std::exception>(ExceptionHandler(), std::nothrow));
        const agent::ForkGate gate;
        if (gate.passed()) {
            core_->add_sink(frontend_);
        }
    }

    ~FileSink() override {
        {
            const agent::ForkGate gate;
            if (gate.passed()) {
                core_->remove_sink(frontend_);
            }
        }
        const std::chrono::steady_clock::time_point shared{
            std::chrono::steady_clock::duration(processEnd.get().deadline.load(std::memory_order_relaxed))};
        backend_->finishBy(std::min(std::chrono::steady_clock::now() + LogEndWindow::kLongestFinish, shared));
        frontend_->stop();
        backend_->finishOnCallingThread();
        frontend_->flush();
        try {
            backend_->reportLastDrops();
        } catch (const std::exception& error) {
            ExceptionHandler()(error);
        } catch (...) {
            ExceptionHandler()();
        }
        const std::uint64_t unwritten = frontend_->takeAllDrops();
        if (unwritten > 0 && !noteOnStandardError((boost::format(kDroppedAtEnd) % unwritten % destination_).str())) {
            unreported_ += unwritten;
        }
    }

    const std::string& destination() const override { return destination_; }

private:
    using Frontend = sinks::asynchronous_sink<FileBackend, DroppingQueue>;

    const std::string destination_;
    // Keeps the logging core alive for as long as the sink is registered with it.
    const boost::shared_ptr<logging::core> core_;
    // The registry's count for the destination, guarded by its lock, under which a sink is made
    // and ends.
    std::uint64_t& unreported_;
    boost::shared_ptr<FileBackend> backend_;
    boost::shared_ptr<Frontend> frontend_;
};

// The lines waiting for standard error, copied into one buffer of kCapacityBytes made with the
// writer: each line a length and its text, wrapping at the buffer's end. A line kept in a block of
// its own would stay in the heap of the thread that logged it for as long as a reader of standard
// error stalls, and hold the pages around it: 1 MB of lines so scattered over the heaps of the
// threads of 200 init and term cycles kept 15 to 35 MB resident.
class LineRing {
public:
    static constexpr std::size_t kCapacityBytes = 1 << 20;

    // Copies the line in, with a line feed after it; false when there is no room for it.
    bool push(const std::string& line) {
        const std::uint32_t length = static_cast<std::uint32_t>(line.size() + 1);
        if (line.size() >= kCapacityBytes || sizeof length + length > kCapacityBytes - used_) {
            return false;
        }
        put(reinterpret_cast<const char*>(&length), sizeof length);
        put(line.data(), line.size());
        put("\n", 1);
        return true;
    }

    // The oldest line, taken; false when there is none.
    bool pop(std::string& line) {
        if (used_ == 0) {
            return false;
        }
        std::uint32_t length = 0;
        get(reinterpret_cast<char*>(&length), sizeof length);
        line.resize(length);
        get(&line[0], length);
        return true;
    }

    bool empty() const { return used_ == 0; }

private:
    void put(const char* data, std::size_t size) {
        const std::size_t at = (head_ + used_) % kCapacityBytes;
        const std::size_t first = std::min(size, kCapacityBytes - at);
        std::memcpy(bytes_.get() + at, data, first);
        std::memcpy(bytes_.get(), data + first, size - first);
        used_ += size;
    }

    void get(char* data, std::size_t size) {
        const std::size_t first = std::min(size, kCapacityBytes - head_);
        std::memcpy(data, bytes_.get() + head_, first);
        std::memcpy(data + first, bytes_.get(), size - first);
        head_ = (head_ + size) % kCapacityBytes;
        used_ -= size;
    }

    // Its pages become resident only as lines first reach them.
    const std::unique_ptr<char[]> bytes_{new char[kCapacityBytes]};
    std::size_t head_ = 0;
    std::size_t used_ = 0;
};

// The lines for standard error of every console sink of the process, and the one thread that
// writes them, made at the first console sink and kept for the life of the process: init and term
// cycles reuse it, so a reader of standard error that stalls holds up one thread and one queue
// whatever their number. A caller never waits for the writer, nor does a fork, which waits for the
// callers handing a line to the logging core. The lines waiting hold at most 1 MB (LineRing); the
// ones that come while they are full are dropped and counted, with the lines a write refused, and
// reported in a line of their own with the next line written.
class ConsoleWriter {
public:
    ConsoleWriter() : thread_([this] { writeUntilStopped(); }) {}

    // Only a writer nobody used goes (a first use another thread's first use overtook): its thread
    // waits for a line and ends at once.
    ~ConsoleWriter() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
            ready_.notify_one();
        }
        thread_.join();
    }
    ConsoleWriter(const ConsoleWriter&) = delete;
    ConsoleWriter& operator=(const ConsoleWriter&) = delete;

    // Queues the line, to be written with a line feed; never waits for the writer.
    void add(const std::string& line) {
        std::lock_guard<std::mutex> guard(mutex_);
        const bool wasEmpty = lines_.empty();
        if (!lines_.push(line)) {
            drops_.countDrops(1);
            return;
        }
        ++added_;
        if (wasEmpty) {
            ready_.notify_one();
        }
    }

    // Waits until the lines added so far are written (or found unwritable), at most bound; at once
    // while the writer is still in the write an earlier wait gave up on (a reader that stalls), so
    // that any number of sinks' ends wait for it once.
    void awaitWritten(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (gaveUp_ && done_ == doneWhenGivenUp_) {
            return;
        }
        const std::uint64_t added = added_;
        gaveUp_ = !written_.wait_for(lock, bound, [&] { return done_ >= added; });
        doneWhenGivenUp_ = done_;
    }

private:
    void writeUntilStopped() {
        holdWriteSignalsForGood();
        std::string line;
        while (take(line)) {
            const bool whole = writeOut(line);
            const std::uint64_t dropped = drops_.takeReportable();
            if (dropped > 0) {
                reportDropped(dropped);
            }
            std::lock_guard<std::mutex> guard(mutex_);
            if (!whole) {
                drops_.countDrops(1);
            }
            ++done_;
            written_.notify_all();
        }
    }

    // The next line, waiting for one; false once stopping.
    bool take(std::string& line) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
        if (!lines_.pop(line)) {
            return false;
        }
        drops_.lineTaken(lines_.empty());
        return true;
    }

    // A report that cannot be written is given back to the count, for the next line that can.
    void reportDropped(std::uint64_t dropped) {
        std::ostringstream notice;
        writeConsoleLine(notice, nowText(), noticeLevelText(), std::string(), noticeChannel_,
                         droppedLinesText(dropped));
        notice << '\n';
        if (!writeOut(notice.str())) {
            std::lock_guard<std::mutex> guard(mutex_);
            drops_.countDrops(dropped);
        }
    }

    // Straight to the descriptor: no stream buffer or C library lock shared with the host's own
    // writes, nor a locale. Whether the line went whole; a part written before a write failed
    // cannot be taken back from a pipe or terminal, so the next line starts on a line of its own.
    bool writeOut(const std::string& line) {
        const std::string& text = endsMidLine_ ? '\n' + line : line;
        WriteSignalsHeld signalsHeld;
        const std::size_t wrote = writeWhole(STDERR_FILENO, text);
        if (wrote == text.size()) {
            endsMidLine_ = false;
            return true;
        }
        signalsHeld.writeFailed(errno);
        endsMidLine_ = endsMidLine_ ? wrote != 1 : wrote > 0;
        return false;
    }

    // A copy of its own: the writer may still report while the process's static objects go.
    const std::string noticeChannel_ = defaultChannelName;
    // Guards lines_, drops_, added_, done_, gaveUp_, doneWhenGivenUp_ and stopping_; a leaf:
    // nothing is written under it.
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable written_;
    LineRing lines_;
    DropCount drops_;
    // The lines queued, and those the writer is done with, written or not, since the start.
    std::uint64_t added_ = 0;
    std::uint64_t done_ = 0;
    // Whether the last wait for the writer gave up, and how far it was then.
    bool gaveUp_ = false;
    std::uint64_t doneWhenGivenUp_ = 0;
    bool stopping_ = false;
    // The writer's alone.
    bool endsMidLine_ = false;
    std::thread thread_;
};

ConsoleWriter* makeConsoleWriter() { return new ConsoleWriter; }

// Never destroyed: its thread may be in a write that never returns. A forked child, which has not
// the parent's thread, makes a writer of its own at its first console sink.
agent::ProcessLocal<ConsoleWriter, makeConsoleWriter> processConsole;

// Formats each record on the calling thread and hands the line to the writer.
class ConsoleBackend : public sinks::basic_formatted_sink_backend<char, sinks::synchronized_feeding> {
public:
    explicit ConsoleBackend(ConsoleWriter& writer) : writer_(writer) {}

    void consume(const logging::record_view&, const string_type& line) { writer_.add(line); }

private:
    ConsoleWriter& writer_;
};

// Standard error, written by the process's console writer. Its end waits for the lines it handed
// the writer at most kLongestFinish, and not at all while the writer is in a write an earlier
// end gave up on.
class ConsoleSink : public Sink {
public:
    static constexpr std::chrono::milliseconds kLongestFinish{500};

    ConsoleSink()
        : core_(logging::core::get()),
          writer_(processConsole.get()),
          frontend_(boost::make_shared<Frontend>(boost::make_shared<ConsoleBackend>(writer_))) {
        frontend_->set_formatter(&formatConsoleLine);
        frontend_->set_filter(destinationFilter(kConsoleDirectory));
        const agent::ForkGate gate;
        if (gate.passed()) {
            core_->add_sink(frontend_);
        }
    }

    ~ConsoleSink() override {
        {
            const agent::ForkGate gate;
            if (gate.passed()) {
                core_->remove_sink(frontend_);
            }
        }
        writer_.awaitWritten(kLongestFinish);
    }

    const std::string& destination() const override { return kConsoleDirectory; }

private:
    using Frontend = sinks::synchronous_sink<ConsoleBackend>;

    const boost::shared_ptr<logging::core> core_;
    ConsoleWriter& writer_;
    const boost::shared_ptr<Frontend> frontend_;
};

// Hands out one sink per destination and counts its users. Creating and destroying a sink
// both happen under the registry's lock, so a sink for a destination is never built while
// its predecessor still holds the files. It keeps, per destination, the count of lines a sink's
// end could neither write nor report, for the next sink there to report.
class SinkRegistry {
public:
    // create makes the sink, given that count.
    std::shared_ptr<Sink> acquire(const std::string& destination,
                                  const std::function<std::unique_ptr<Sink>(std::uint64_t& unreported)>& create) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto entry = entries_.find(destination);
        if (entry == entries_.end()) {
            entry = entries_.emplace(destination, Entry{create(unreported_[destination]), 0}).first;
        }
        ++entry->second.users;
        return std::shared_ptr<Sink>(entry->second.sink.get(), [this](Sink* sink) { release(sink); });
    }

private:
    struct Entry {
        std::unique_ptr<Sink> sink;
        std::size_t users;
    };

    void release(Sink* sink) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto entry = entries_.find(sink->destination());
        if (--entry->second.users == 0) {
            entries_.erase(entry);
        }
    }

    // Guards entries_, the sinks shared per destination, and unreported_. A forked child makes a
    // registry of its own.
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    // Nodes stay where they are: a sink keeps a reference to its destination's count.
    std::map<std::string, std::uint64_t> unreported_;
};

SinkRegistry* makeSinkRegistry() { return new SinkRegistry; }

// Never destroyed: loggers may still release sinks while other static objects are torn down. A
// forked child makes its own: the parent's holds sinks whose threads the child does not have.
agent::ProcessLocal<SinkRegistry, makeSinkRegistry> processSinks;

const SinkRegistry& sinkRegistry() { return processSinks.get(); }

bool madeInThisProcess(const SinkRegistry& registry) { return processSinks.isCurrent(&registry); }

std::shared_ptr<Sink> acquireConsoleSink() {
    // The console writer, kept for the life of the process, keeps its counts itself.
    return processSinks.get().acquire(kConsoleDirectory,
                                      [](std::uint64_t&) { return std::make_unique<ConsoleSink>(); });
}

std::string fileDestination(const std::string& fileStem, const std::string& logDirectory) {
    const boost::filesystem::path directory = boost::filesystem::absolute(logDirectory);
    return (directory / (fileStem + kFilePatternSuffix)).lexically_normal().string();
}

}  // namespace

LogEndWindow::LogEndWindow()
    : deadline_((std::chrono::steady_clock::now() + kLongestFinish).time_since_epoch().count()) {
    processEnd.get().deadline.store(deadline_, std::memory_order_relaxed);
}

LogEndWindow::~LogEndWindow() {
    // A window opened meanwhile by another thread's term stays.
    std::chrono::steady_clock::duration::rep own = deadline_;
    processEnd.get().deadline.compare_exchange_strong(own, std::chrono::steady_clock::duration::max().count(),
                                                      std::memory_order_relaxed);
}

// Every run of characters other than ASCII letters, digits, '_' and '-' becomes one '_'. A plain
// scan, not a regular expression: one compiled at load would take Boost.Regex's process-wide
// mutex outside the fork gate, and this runs once per logger.
std::string sanitizeLoggerName(const std::string& loggerName) {
    std::string sanitized;
    sanitized.reserve(loggerName.size());
    bool inRun = false;
    for (const char c : loggerName) {
        const bool kept =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (kept) {
            sanitized += c;
        } else if (!inRun) {
            sanitized += '_';
        }
        inRun = !kept;
    }
    return sanitized;
}

std::shared_ptr<Sink> acquireSink(const std::string& loggerName, const LoggingConfig& config) {
    if (config.logDir == kConsoleDirectory) {
        return acquireConsoleSink();
    }
    const std::string refusal = prepareLogDirectory(config.logDir);
    if (!refusal.empty()) {
        noteOnStandardError((boost::format(kRefusedLogDirectory) % config.logDir % refusal).str());
        return acquireConsoleSink();
    }
    const std::string fileStem = sanitizeLoggerName(loggerName);
    const std::string destination = fileDestination(fileStem, config.logDir);
    return processSinks.get().acquire(destination, [&](std::uint64_t& unreported) {
        return std::make_unique<FileSink>(destination, fileStem, config, unreported);
    });
}

bool acceptLog(const boost::log::value_ref<agent::LogLevel, tag::severity>& severityValue,
               const boost::log::value_ref<std::string, tag::channel>& channelValue,
               const boost::log::value_ref<std::string, tag::contextAttr>& contextValue,
               const boost::log::value_ref<std::string, tag::destinationAttr>& destinationValue,
               const std::string& destination) {
    return severityValue && channelValue && contextValue && destinationValue && destinationValue.get() == destination;
}

void ExceptionHandler::operator()(const std::exception& error) const {
    noteOnStandardError(std::string(kLoggingFailurePrefix) + error.what() + kLoggingFailureSuffix);
    logging::core::get()->set_logging_enabled(false);
}

}  // namespace sdk
}  // namespace vln
