#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/shared_ptr.hpp>

namespace vln {
namespace sdk {

// Writes the text to the descriptor whole, going on after an interrupted or partial write and
// waiting for room on a descriptor that is non-blocking; stops at the first write that fails (a
// full disk, an I/O error, a closed descriptor). Returns the bytes written.
std::size_t writeWhole(int fd, const std::string& text);

// Writes the lines of a sink to a set of numbered files, each opened close-on-exec, so that no
// program the host runs inherits one: Boost.Log's file backend opens its files through a
// standard stream, which cannot ask for that. Otherwise it does what that backend does with the
// SDK's settings: it appends to the file it opens, writes each line through to the file at once,
// goes on to the next number when a line would bring the file to the rotation size, and hands
// each file it leaves, and the last one when it goes, to the collector.
class LogFileBackend
    : public boost::log::sinks::basic_formatted_sink_backend<char, boost::log::sinks::synchronized_feeding> {
public:
    // The files' path, in which "%N" stands for a file's number.
    LogFileBackend(boost::filesystem::path pattern, std::uintmax_t rotationSize,
                   boost::shared_ptr<boost::log::sinks::file::collector> collector);
    ~LogFileBackend();
    LogFileBackend(const LogFileBackend&) = delete;
    LogFileBackend& operator=(const LogFileBackend&) = delete;

    // Has the collector look for the files already there and numbers the next file after them.
    void scanForFiles();

    // Writes the line and a line feed; whether the file took them whole. A line the file system
    // refuses (a full disk, an I/O error) is taken back whole, so that no part of it stays to
    // run into the next, and the next line is tried. Throws boost::filesystem::filesystem_error
    // when no file can be opened.
    bool consume(const boost::log::record_view& record, const std::string& line);

private:
    boost::filesystem::path fileName(unsigned int number) const;
    void open();
    // Closes the file and hands it to the collector.
    void rotate();

    const boost::filesystem::path pattern_;
    const std::uintmax_t rotationSize_;
    const boost::shared_ptr<boost::log::sinks::file::collector> collector_;
    unsigned int nextNumber_ = 0;
    // The file being written, while fd_ is open.
    boost::filesystem::path current_;
    int fd_ = -1;
    // The bytes in the current file.
    std::uintmax_t written_ = 0;
    // The current file ends inside a line that could be neither finished nor taken back: the next
    // line starts on a line of its own.
    bool endsMidLine_ = false;
};

}  // namespace sdk
}  // namespace vln
