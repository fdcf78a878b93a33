/*
 * Opens the descriptor with open() and hands it to a Boost stream that closes it.
 */
#include "agent/core/InputFile.h"

#include <fcntl.h>

#include <cerrno>
#include <ios>

namespace vln {
namespace agent {

InputFile::InputFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, before another call can change errno.
        openError_ = errno;
        stream_.setstate(std::ios_base::failbit);
        return;
    }
    stream_.open(boost::iostreams::file_descriptor_source(fd, boost::iostreams::close_handle));
}

}  // namespace agent
}  // namespace vln
