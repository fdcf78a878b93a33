#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace vln {
namespace sdk {

// The log files of one folder, shared by the loggers of the process that write there (one
// retention total), with the least limits among them: at most maxFiles files and maxBytes bytes of
// files that no process writes any more, whatever size they ended at (a file the process's size
// limit closed early counts as one file). What goes is chosen when files go, from the folder as it
// is then: the files of every logger of the process that wrote there, its own and other processes'
// (a host and the children it forked, prefork workers), those of processes that ended without
// closing theirs included, by their last write, oldest first; a file any process still writes
// stays (LiveLogFiles), and so does anything but a regular file. A folder that refuses a delete is
// left as it is from then on, for the life of the retention, so that no rotation pays for deletes
// that keep failing; it is said once (takeNote).
// It stands for Boost.Log's file collector, whose objects live in a process-wide registry behind
// a mutex of its own and lock a mutex of their own while they delete: a forked child making its
// sink would meet the parent's collector of the folder, and wait for ever for a lock that a thread
// of the parent (the writer at a rotation, a host thread at term) held at the fork. These are made
// per process (retentionOf): a child never reaches its parent's, nor their locks.
class LogFileRetention {
public:
    // File numbers stay below it, 19 digits at most, which the scan reads whole; the numbering
    // wraps to 0 there.
    static constexpr std::uint64_t kNumberEnd = 10000000000000000000ULL;

    // remove deletes a file as ::unlink does.
    LogFileRetention(boost::filesystem::path directory, std::uintmax_t maxFiles, std::uintmax_t maxBytes,
                     int (*remove)(const char*));
    LogFileRetention(const LogFileRetention&) = delete;
    LogFileRetention& operator=(const LogFileRetention&) = delete;

    // Lowers the limits to these where they are lower.
    void limitTo(std::uintmax_t maxFiles, std::uintmax_t maxBytes);

    // Takes on the files of the folder named "<stem>.<number>.log", deletes the oldest beyond the
    // limits (the files of processes gone among them), and returns one past the highest number
    // among them, 0 when none: the number of the logger's next file.
    std::uint64_t scan(const std::string& stem);

    // After its writer closed the file: deletes the oldest files beyond the limits, never this one.
    void store(const boost::filesystem::path& file);

    // The note that the folder's files cannot be deleted, once; else empty.
    std::string takeNote();

private:
    struct File {
        boost::filesystem::path path;
        std::uintmax_t size;
        std::int64_t lastWritten;
    };

    // The number of a file of the stem, or false for a name of anything else.
    static bool numberOf(const std::string& name, const std::string& stem, std::uint64_t& number);
    // The files of the known stems that no process writes.
    std::vector<File> unwrittenFiles();
    void deleteBeyondLimits(const boost::filesystem::path& kept);

    const boost::filesystem::path directory_;
    int (*const remove_)(const char*);
    // Guards the rest. Taken by the host threads that make a sink in this process (scan, limits),
    // by the writer thread at each rotation and by the host thread that ends the sink (store);
    // LiveLogFiles's lock is taken under it. A forked child never takes it: it makes retentions of
    // its own.
    std::mutex mutex_;
    std::uintmax_t maxFiles_;
    std::uintmax_t maxBytes_;
    std::vector<std::string> stems_;
    bool deletesRefused_ = false;
    std::string note_;
};

// The retention of the folder (an absolute, normal path) that the loggers of this process writing
// there share, made at the first of them with these limits, else lowered to them; it goes with
// the last of them. A forked child makes its own.
std::shared_ptr<LogFileRetention> retentionOf(const boost::filesystem::path& directory, std::uintmax_t maxFiles,
                                              std::uintmax_t maxBytes);

}  // namespace sdk
}  // namespace vln
