#include "sdk/LogFileBackend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

namespace vln {
namespace sdk {
namespace {

const std::string kNumberPlaceholder = "%N";
const char* const kOpenFailed = "Failed to open file for writing";
const char kLineFeed = '\n';

}  // namespace

LogFileBackend::LogFileBackend(boost::filesystem::path pattern, std::uintmax_t rotationSize,
                               boost::shared_ptr<boost::log::sinks::file::collector> collector)
    : pattern_(std::move(pattern)), rotationSize_(rotationSize), collector_(std::move(collector)) {}

LogFileBackend::~LogFileBackend() {
    if (fd_ < 0) {
        return;
    }
    try {
        rotate();
    } catch (...) {
        // The collector could not take the last file: it stays where it is, as a file the next
        // scan finds.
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

void LogFileBackend::scanForFiles() {
    unsigned int next = 0;
    collector_->scan_for_files(boost::log::sinks::file::scan_matching, pattern_, &next);
    nextNumber_ = next;
}

bool LogFileBackend::consume(const boost::log::record_view&, const std::string& line) {
    if (fd_ >= 0 && written_ + line.size() >= rotationSize_) {
        rotate();
    }
    if (fd_ < 0) {
        open();
    }
    std::string text;
    text.reserve(line.size() + 2);
    if (endsMidLine_) {
        text += kLineFeed;
    }
    text += line;
    text += kLineFeed;
    const std::size_t wrote = writeWhole(fd_, text);
    if (wrote == text.size()) {
        written_ += wrote;
        endsMidLine_ = false;
        return true;
    }
    // The file is this backend's alone and appended to, so it ends where the line began: cut
    // back there, the rotation size counts only whole lines.
    if (wrote > 0 && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) {
        struct stat status {};
        written_ = ::fstat(fd_, &status) == 0 ? static_cast<std::uintmax_t>(status.st_size) : written_ + wrote;
        endsMidLine_ = true;
    }
    return false;
}

boost::filesystem::path LogFileBackend::fileName(unsigned int number) const {
    std::string name = pattern_.filename().string();
    const std::size_t placeholder = name.find(kNumberPlaceholder);
    if (placeholder != std::string::npos) {
        name.replace(placeholder, kNumberPlaceholder.size(), std::to_string(number));
    }
    return pattern_.parent_path() / name;
}

void LogFileBackend::open() {
    const boost::filesystem::path name = fileName(nextNumber_++);
    boost::filesystem::create_directories(name.parent_path());
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw boost::filesystem::filesystem_error(kOpenFailed, name,
                                                  boost::system::error_code(errno, boost::system::system_category()));
    }
    struct stat status {};
    written_ = ::fstat(fd, &status) == 0 ? static_cast<std::uintmax_t>(status.st_size) : 0;
    fd_ = fd;
    current_ = name;
}

void LogFileBackend::rotate() {
    ::close(fd_);
    fd_ = -1;
    boost::system::error_code error;
    if (boost::filesystem::exists(current_, error)) {
        collector_->store_file(current_);
    }
}

}  // namespace sdk
}  // namespace vln
