#include "sdk/LiveLogFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/concurrency/ProcessLocal.h"

namespace vln {
namespace sdk {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
// Never waits on a FIFO, nor makes a terminal the process's own, nor follows a link.
constexpr int kLogFileFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

std::int64_t lastWritten(const struct stat& status) {
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * kNanosecondsPerSecond + status.st_mtim.tv_nsec;
}

struct flock liveByte(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = LiveLogFiles::kLiveByte;
    lock.l_len = 1;
    return lock;
}

int setLock(int fd, struct flock lock) {
    int result;
    while ((result = ::fcntl(fd, F_SETLK, &lock)) != 0 && errno == EINTR) {
    }
    return result;
}

// Another process holds the lock, as opposed to a file system that keeps none.
bool heldElsewhere(int error) { return error == EAGAIN || error == EACCES; }

// The regular file the path names, opened without waiting or following a link; -1 for anything
// else. status describes it.
int openRegular(const boost::filesystem::path& file, int flags, struct stat& status) {
    const int fd = ::open(file.c_str(), flags | kLogFileFlags, 0666);
    if (fd < 0) {
        return -1;
    }
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

LiveLogFiles* makeLiveLogFiles() { return new LiveLogFiles; }

// Never destroyed: a writer may close its file while the process's static objects go.
agent::ProcessLocal<LiveLogFiles, makeLiveLogFiles> processLogFiles;

}  // namespace

LiveLogFiles::Opened LiveLogFiles::openToWrite(const boost::filesystem::path& file, int& fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    struct stat status {};
    if (::lstat(file.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        return Opened::NotARegularFile;
    }
    fd = openRegular(file, O_RDWR | O_CREAT | O_APPEND, status);
    if (fd < 0) {
        // Made in between, or one opening it would wait for (a FIFO without a reader).
        const bool other = errno == EINVAL || errno == ELOOP || errno == EISDIR || errno == ENXIO;
        return other ? Opened::NotARegularFile : Opened::Failed;
    }
    if (setLock(fd, liveByte(F_RDLCK)) != 0 && heldElsewhere(errno)) {
        ::close(fd);
        fd = -1;
        return Opened::BeingDeleted;
    }
    written_.emplace(status.st_dev, status.st_ino);
    return Opened::File;
}

void LiveLogFiles::close(int fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    struct stat status {};
    if (::fstat(fd, &status) == 0) {
        const auto found = written_.find(Identity(status.st_dev, status.st_ino));
        if (found != written_.end()) {
            written_.erase(found);
        }
    }
    ::close(fd);
}

bool LiveLogFiles::writtenHere(const Identity& identity) const { return written_.count(identity) > 0; }

LiveLogFiles::State LiveLogFiles::examine(const boost::filesystem::path& file) {
    std::lock_guard<std::mutex> guard(mutex_);
    State state;
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return state;
    }
    state.regular = true;
    state.written = true;
    if (writtenHere(Identity(status.st_dev, status.st_ino))) {
        return state;
    }
    const int fd = openRegular(file, O_RDONLY, status);
    if (fd < 0) {
        return state;
    }
    struct flock probe = liveByte(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &probe) == 0) {
        state.written = probe.l_type != F_UNLCK;
        state.size = static_cast<std::uintmax_t>(status.st_size);
        state.lastWritten = lastWritten(status);
    }
    ::close(fd);
    return state;
}

LiveLogFiles::Removal LiveLogFiles::removeUnlessWritten(const boost::filesystem::path& file,
                                                        int (*remove)(const char*)) {
    std::lock_guard<std::mutex> guard(mutex_);
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) {
        return Removal::Gone;
    }
    if (!S_ISREG(status.st_mode) || writtenHere(Identity(status.st_dev, status.st_ino))) {
        return Removal::Written;
    }
    const int fd = openRegular(file, O_RDONLY, status);
    if (fd < 0) {
        return errno == ENOENT ? Removal::Gone : Removal::Written;
    }
    // Held until the file is gone: a writer that opens it meanwhile finds it being deleted.
    if (setLock(fd, liveByte(F_WRLCK)) != 0 && heldElsewhere(errno)) {
        ::close(fd);
        return Removal::Written;
    }
    Removal removal = Removal::Removed;
    if (remove(file.c_str()) != 0) {
        removal = errno == ENOENT ? Removal::Gone : Removal::Refused;
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    return removal;
}

LiveLogFiles& liveLogFiles() { return processLogFiles.get(); }

}  // namespace sdk
}  // namespace vln
