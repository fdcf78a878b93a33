#include "sdk/LogFileBackend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "sdk/LiveLogFiles.h"
#include "sdk/WriteSignals.h"

namespace vln {
namespace sdk {
namespace {

const std::string kNumberPlaceholder = "%N";
const char* const kOpenFailed = "Failed to open file for writing";
const char kLineFeed = '\n';

// A peer process holds the lock for the write of one line, microseconds; one stopped in the middle
// of a line (a debugger, SIGSTOP) would hold it for ever, and a term waits for this writer. The wait
// is bounded: a line that finds the file held longer is refused and counted, as a refused write is.
// A sink's end bounds the wait of all its lines together (LogFileBackend::finishBy).
constexpr std::chrono::milliseconds kPeerWaitBound{1000};
constexpr std::chrono::microseconds kFirstPause{20};
constexpr std::chrono::microseconds kLongestPause{2000};
// Names passed over for entries that are no regular file, or files being deleted, before the
// folder is taken for one no file can be opened in.
constexpr int kNamesTried = 64;

using Deadline = std::atomic<std::chrono::steady_clock::duration::rep>;

std::chrono::steady_clock::time_point timeOf(const Deadline& deadline) {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(deadline.load(std::memory_order_relaxed)));
}

// A write lock on every byte of an open file a line can reach, held while it lives. A process
// lock (not one of the open file's own), so that the kernel lets go of it when its process ends,
// whoever else inherited the descriptor. A file system that keeps no locks leaves the file
// unlocked, as a process of its own would have it.
class FileWriteLock {
public:
    // Waits up to the bound, and no later than finish, which another thread may bring forward
    // meanwhile; tries once more at the deadline, so that a file nobody holds is taken even past it.
    FileWriteLock(int fd, std::chrono::steady_clock::time_point bound, const Deadline& finish) : fd_(fd) {
        std::chrono::microseconds pause = kFirstPause;
        for (;;) {
            struct flock whole = wholeFile(F_WRLCK);
            if (::fcntl(fd_, F_SETLK, &whole) == 0) {
                locked_ = true;
                return;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EACCES) {
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            const auto deadline = std::min(bound, timeOf(finish));
            if (now >= deadline) {
                heldByPeer_ = true;
                return;
            }
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, kLongestPause);
        }
    }

    ~FileWriteLock() {
        if (locked_) {
            struct flock whole = wholeFile(F_UNLCK);
            ::fcntl(fd_, F_SETLK, &whole);
        }
    }
    FileWriteLock(const FileWriteLock&) = delete;
    FileWriteLock& operator=(const FileWriteLock&) = delete;

    // Another process kept the file past the bound.
    bool heldByPeer() const { return heldByPeer_; }

private:
    static struct flock wholeFile(short type) {
        struct flock whole {};
        whole.l_type = type;
        whole.l_whence = SEEK_SET;
        whole.l_len = LiveLogFiles::lineLockLength();
        return whole;
    }

    const int fd_;
    bool locked_ = false;
    bool heldByPeer_ = false;
};

}  // namespace

LogFileBackend::LogFileBackend(boost::filesystem::path pattern, std::uintmax_t rotationSize,
                               std::shared_ptr<LogFileRetention> retention)
    : pattern_(std::move(pattern)), rotationSize_(rotationSize), retention_(std::move(retention)) {}

LogFileBackend::~LogFileBackend() {
    if (fd_ < 0) {
        return;
    }
    try {
        rotate(true);
    } catch (...) {
        // The retention had no memory to keep the last file: it stays where it is, as a file the
        // next scan finds.
    }
}

std::size_t writeWhole(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ::pollfd room{fd, POLLOUT, 0};
            if (::poll(&room, 1, -1) >= 0 || errno == EINTR) {
                continue;
            }
        }
        if (wrote <= 0) {
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return done;
}

void LogFileBackend::scanForFiles(const std::string& stem) { nextNumber_ = retention_->scan(stem); }

void LogFileBackend::finishBy(std::chrono::steady_clock::time_point deadline) {
    finishDeadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
}

bool LogFileBackend::pastFinish() const { return std::chrono::steady_clock::now() >= timeOf(finishDeadline_); }

std::string LogFileBackend::takeRetentionNote() { return retention_->takeNote(); }

bool LogFileBackend::consume(const boost::log::record_view&, const std::string& line) { return writeLine(line); }

bool LogFileBackend::writeLine(const std::string& line) {
    // Another process may have filled or removed any number of files ahead: each is left in turn.
    // The size limit is left once only: a line it refuses in an empty file fits in none.
    bool sizeLimitLeft = false;
    for (;;) {
        if (fd_ < 0) {
            open();
        }
        switch (tryWrite(line)) {
            case Outcome::Written:
                return true;
            case Outcome::Refused:
                return false;
            case Outcome::OverSizeLimit:
                if (sizeLimitLeft) {
                    return false;
                }
                sizeLimitLeft = true;
                rotate(true);
                break;
            case Outcome::FileFull:
                rotate(true);
                break;
            case Outcome::FileGone:
                rotate(false);
                break;
        }
    }
}

LogFileBackend::Outcome LogFileBackend::tryWrite(const std::string& line) {
    const FileWriteLock lock(fd_, std::chrono::steady_clock::now() + kPeerWaitBound, finishDeadline_);
    if (lock.heldByPeer()) {
        return Outcome::Refused;
    }
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        return Outcome::Refused;
    }
    if (status.st_nlink == 0) {
        return Outcome::FileGone;
    }
    const std::uintmax_t size = static_cast<std::uintmax_t>(status.st_size);
    bool midLine = endsMidLine_;
    if (size != leftAt_) {
        char last = kLineFeed;
        midLine = size > 0 && ::pread(fd_, &last, 1, static_cast<off_t>(size - 1)) == 1 && last != kLineFeed;
    }
    std::string text;
    text.reserve(line.size() + 2);
    if (midLine) {
        text += kLineFeed;
    }
    text += line;
    text += kLineFeed;
    if (size > 0 && size + text.size() > rotationSize_) {
        return Outcome::FileFull;
    }
    WriteSignalsHeld signalsHeld;
    const std::size_t wrote = writeWhole(fd_, text);
    if (wrote == text.size()) {
        leftAt_ = size + wrote;
        endsMidLine_ = false;
        return Outcome::Written;
    }
    const int error = errno;
    signalsHeld.writeFailed(error);
    // No other writer appended since the size was read: the file ends where the line began, and
    // is cut back there, so that rotation counts whole lines.
    leftAt_ = size;
    endsMidLine_ = midLine;
    if (wrote > 0 && ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        leftAt_ = size + wrote;
        endsMidLine_ = true;
    }
    return error == EFBIG && size > 0 ? Outcome::OverSizeLimit : Outcome::Refused;
}

boost::filesystem::path LogFileBackend::fileName(std::uint64_t number) const {
    std::string name = pattern_.filename().string();
    const std::size_t placeholder = name.find(kNumberPlaceholder);
    if (placeholder != std::string::npos) {
        name.replace(placeholder, kNumberPlaceholder.size(), std::to_string(number));
    }
    return pattern_.parent_path() / name;
}

void LogFileBackend::open() {
    boost::filesystem::create_directories(pattern_.parent_path());
    LiveLogFiles& live = liveLogFiles();
    int fd = -1;
    boost::filesystem::path name;
    for (int tried = 0; fd < 0; ++tried) {
        name = fileName(nextNumber_);
        nextNumber_ = nextNumber_ + 1 < LogFileRetention::kNumberEnd ? nextNumber_ + 1 : 0;
        const LiveLogFiles::Opened opened = live.openToWrite(name, fd);
        if (opened == LiveLogFiles::Opened::Failed || (opened != LiveLogFiles::Opened::File && tried == kNamesTried)) {
            const int error = opened == LiveLogFiles::Opened::Failed ? errno : EEXIST;
            throw boost::filesystem::filesystem_error(
                kOpenFailed, name, boost::system::error_code(error, boost::system::system_category()));
        }
    }
    // Unknown: the first line reads the file's end.
    leftAt_ = ~std::uintmax_t{0};
    endsMidLine_ = false;
    fd_ = fd;
    current_ = name;
}

void LogFileBackend::rotate(bool stillNamed) {
    liveLogFiles().close(fd_);
    fd_ = -1;
    boost::system::error_code error;
    if (stillNamed && boost::filesystem::exists(current_, error)) {
        retention_->store(current_);
    }
}

}  // namespace sdk
}  // namespace vln
