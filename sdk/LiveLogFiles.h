#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

#include <boost/filesystem/path.hpp>

namespace vln {
namespace sdk {

// Tells which log files a process still writes, through locks every process sees: a writer holds a
// read lock on one byte far past any line a file can hold (kLiveByte) for as long as it has the
// file open, and writes each line under a write lock on the bytes before it (lineLockLength). The
// kernel lets go of a process's locks when the process ends, however it ends, and a forked child
// holds none of its parent's: a file whose byte nobody holds has no writer left, and may go. A
// deleter holds a write lock on that byte while it deletes, so that no writer starts on the file
// meanwhile.
// A process neither sees its own locks nor keeps any on a file once it closes any descriptor of it:
// the files this process writes are listed here, and a file is opened to be examined or deleted
// only under the same lock as the list, and never one in it.
class LiveLogFiles {
public:
    static constexpr off_t kLiveByte = 0x7ffffffffffffffeLL;
    static constexpr off_t lineLockLength() { return kLiveByte; }

    // What opening a log file to write came to.
    enum class Opened { File, NotARegularFile, BeingDeleted, Failed };

    // Opens the file to append to (and read its last byte), creating it, close-on-exec, and marks
    // it written; never opens an entry of another kind there (a FIFO, a directory, a socket, a
    // device, a symbolic link), nor a file being deleted. fd is set for File; errno tells a failure.
    Opened openToWrite(const boost::filesystem::path& file, int& fd);

    // Closes a descriptor openToWrite gave.
    void close(int fd);

    // What a log file is when examined.
    struct State {
        bool regular = false;
        // This process or another writes it, or it could not be examined: it stays.
        bool written = false;
        std::uintmax_t size = 0;
        // When it was last written, in nanoseconds since the epoch.
        std::int64_t lastWritten = 0;
    };
    State examine(const boost::filesystem::path& file);

    enum class Removal { Removed, Gone, Written, Refused };
    // Deletes the log file through remove (::unlink's contract) unless it is no regular file or
    // somebody writes it; errno tells why it was Refused.
    Removal removeUnlessWritten(const boost::filesystem::path& file, int (*remove)(const char*));

private:
    using Identity = std::pair<dev_t, ino_t>;

    // Whether a file that examine or removeUnlessWritten may open is one of this process's.
    bool writtenHere(const Identity& identity) const;

    // Guards written_, and spans every open, lock and close of a log file of the process, so that
    // no descriptor this process writes through loses its locks to one closed beside it. Taken by
    // the writers as they open and close files and by the retentions as they examine and delete,
    // under their own lock; a leaf. A forked child makes its own.
    std::mutex mutex_;
    std::multiset<Identity> written_;
};

// The list of this process; a forked child makes its own, holding none of its parent's locks.
LiveLogFiles& liveLogFiles();

}  // namespace sdk
}  // namespace vln
