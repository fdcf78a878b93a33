#pragma once

#include <istream>
#include <string>

#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>

namespace vln {
namespace agent {

// A file read through a standard stream, its descriptor opened close-on-exec: the standard
// library's file streams cannot ask for that, and a program the host runs while the file is open
// would inherit the descriptor. The file is closed when the object goes.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // The file's bytes; when the file could not be opened, a stream that failed already.
    std::istream& stream() { return stream_; }
    // Why the file could not be opened (an errno value), 0 when it is open.
    int openError() const { return openError_; }

private:
    int openError_ = 0;
    boost::iostreams::stream<boost::iostreams::file_descriptor_source> stream_;
};

}  // namespace agent
}  // namespace vln
