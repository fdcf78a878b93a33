#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>

#include "sdk/LogFileRetention.h"

namespace vln {
namespace sdk {

// Writes the text to the descriptor whole, going on after an interrupted or partial write and
// waiting for room on a descriptor that is non-blocking; stops at the first write that fails (a
// full disk, an I/O error, a closed descriptor, a pipe nobody reads, the file size limit), whose
// error it leaves in errno. Returns the bytes written. The caller holds the signals such a write
// raises (WriteSignalsHeld).
std::size_t writeWhole(int fd, const std::string& text);

// Writes the lines of a sink to a set of numbered files, each opened close-on-exec, so that no
// program the host runs inherits one: Boost.Log's file backend opens its files through a
// standard stream, which cannot ask for that. Otherwise it does what that backend does with the
// SDK's settings: it appends to the file it opens, writes each line through to the file at once,
// goes on to the next number when a line would bring the file to the rotation size, and hands
// each file it leaves, and the last one when it goes, to the retention of its folder.
// Other processes may write the same files: a host and the child it forked with the same
// configuration, the workers of a server that forks them. Each line is therefore written under a
// write lock on the whole file (fcntl's, which the kernel lets go when its process ends, however
// it ends), and the size that decides rotation, where a refused line is cut back to, and whether
// the file ends inside a line are all read from the file under that lock, never remembered: so no
// process cuts off or runs into another's lines, and no file outgrows the rotation size. A line
// waits at most 1 s for another process's lock (one stopped inside its write), and once the end
// of the sink began (finishBy), no longer than its deadline, shared by every line left. Each file
// is marked as written for as long as it is open (LiveLogFiles), so that no retention deletes it;
// a name taken by anything but a regular file, or by a file being deleted, is passed over for the
// next number.
class LogFileBackend
    : public boost::log::sinks::basic_formatted_sink_backend<char, boost::log::sinks::synchronized_feeding> {
public:
    // The files' path, in which "%N" stands for a file's number.
    LogFileBackend(boost::filesystem::path pattern, std::uintmax_t rotationSize,
                   std::shared_ptr<LogFileRetention> retention);
    ~LogFileBackend();
    LogFileBackend(const LogFileBackend&) = delete;
    LogFileBackend& operator=(const LogFileBackend&) = delete;

    // Has the retention take on the files already there named "<stem>.<number>.log" and numbers
    // the next file after them.
    void scanForFiles(const std::string& stem);

    // From now on (any thread) no line waits for another process's lock past the deadline: the
    // sink is ending, and the lines left and its last report share it.
    void finishBy(std::chrono::steady_clock::time_point deadline);
    // Whether the end's deadline passed.
    bool pastFinish() const;

    // What the retention has to say about the folder, once; else empty.
    std::string takeRetentionNote();

    // The sink's entry: writes the record's formatted line.
    bool consume(const boost::log::record_view& record, const std::string& line);
    // Writes the line and a line feed; whether the file took them whole. A line the file system
    // refuses (a full disk, an I/O error) is taken back whole, so that no part of it stays to
    // run into the next, and the next line is tried in the same file, which takes it again once
    // there is room. A line refused because the file reached the process's size limit (EFBIG)
    // is tried again in the next file, which starts empty. Throws
    // boost::filesystem::filesystem_error when no file can be opened.
    bool writeLine(const std::string& line);

private:
    // What a try to write a line into the current file came to.
    enum class Outcome { Written, Refused, FileFull, FileGone, OverSizeLimit };

    boost::filesystem::path fileName(std::uint64_t number) const;
    void open();
    Outcome tryWrite(const std::string& line);
    // Closes the file and, when it still has its name, hands it to the retention.
    void rotate(bool stillNamed);

    const boost::filesystem::path pattern_;
    const std::uintmax_t rotationSize_;
    const std::shared_ptr<LogFileRetention> retention_;
    // The end's deadline, as the steady clock's time since its epoch; the largest value until then.
    std::atomic<std::chrono::steady_clock::duration::rep> finishDeadline_{
        std::chrono::steady_clock::duration::max().count()};
    std::uint64_t nextNumber_ = 0;
    // The file being written, while fd_ is open.
    boost::filesystem::path current_;
    int fd_ = -1;
    // The size this backend left the current file at, and whether the file then ended inside a
    // line that could be neither finished nor taken back; a file found at another size was
    // written by another process since, and its last byte tells.
    std::uintmax_t leftAt_ = 0;
    bool endsMidLine_ = false;
};

}  // namespace sdk
}  // namespace vln
