/*
 * Creates a uniquely named directory with mkdtemp and deletes the whole tree when the owning
 * object goes.
 */
#include "tests/support/TempDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vln::test {

TempDirectory::TempDirectory(const std::string& namePrefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (namePrefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so it gets a writable, null-terminated copy and pattern
    // stays intact for the error message.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory from " + pattern + ": " + std::strerror(errno));
    }
    path_ = buffer.data();
}

TempDirectory::~TempDirectory() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDirectory::file(const std::string& name) const { return path_ + "/" + name; }

}  // namespace vln::test
