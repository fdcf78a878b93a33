#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/filesystem/path.hpp>
#include <boost/regex.hpp>

namespace vln {
namespace sdk {

// The log files of one folder that their writers closed, oldest first, shared by the loggers of
// the process that write there (one retention total), with the least limits among them: once a
// file is kept, the oldest go until at most maxFiles files and maxBytes bytes remain, whatever
// size the files ended at (a file the process's size limit closed early counts as one file).
// It stands for Boost.Log's file collector, whose objects live in a process-wide registry behind
// a mutex of its own and lock a mutex of their own while they delete: a forked child making its
// sink would meet the parent's collector of the folder, and wait for ever for a lock that a thread
// of the parent (the writer at a rotation, a host thread at term) held at the fork. These are made
// per process (retentionOf): a child never reaches its parent's, nor their locks.
class LogFileRetention {
public:
    LogFileRetention(boost::filesystem::path directory, std::uintmax_t maxFiles, std::uintmax_t maxBytes);
    LogFileRetention(const LogFileRetention&) = delete;
    LogFileRetention& operator=(const LogFileRetention&) = delete;

    // Lowers the limits to these where they are lower.
    void limitTo(std::uintmax_t maxFiles, std::uintmax_t maxBytes);

    // Takes on the files of the folder whose names ownFiles matches, its first group capturing
    // their number, that it does not keep yet, in the order they were last written. Returns one
    // past the highest number among them, 0 when none: the number of the logger's next file.
    unsigned int scan(const boost::regex& ownFiles);

    // Keeps the file its writer closed, after deleting the oldest files so that, with it, the
    // limits hold. A file gone already is forgotten; one that cannot be deleted is left and
    // kept.
    void store(const boost::filesystem::path& file);

private:
    struct File {
        boost::filesystem::path path;
        std::uintmax_t size;
        // When it was last written, in nanoseconds: the order of deletion.
        std::int64_t written;
    };

    const boost::filesystem::path directory_;
    // Guards the rest. Taken by the host threads that make a sink in this process (scan, limits),
    // by the writer thread at each rotation and by the host thread that ends the sink (store); a
    // leaf. A forked child never takes it: it makes retentions of its own.
    std::mutex mutex_;
    std::uintmax_t maxFiles_;
    std::uintmax_t maxBytes_;
    std::uintmax_t totalBytes_ = 0;
    std::list<File> files_;
};

// The retention of the folder (an absolute, normal path) that the loggers of this process writing
// there share, made at the first of them with these limits, else lowered to them; it goes with
// the last of them. A forked child makes its own.
std::shared_ptr<LogFileRetention> retentionOf(const boost::filesystem::path& directory, std::uintmax_t maxFiles,
                                              std::uintmax_t maxBytes);

}  // namespace sdk
}  // namespace vln
