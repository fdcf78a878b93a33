#include "sdk/LogDirectory.h"

#include <cerrno>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace vln {
namespace sdk {

namespace {

namespace fs = boost::filesystem;

constexpr mode_t kPrivateDirectoryMode = 0700;
const char* const kSymbolicLink = "it is a symbolic link";
const char* const kOtherOwner = "it belongs to another user";

[[noreturn]] void fail(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, boost::system::error_code(errno, boost::system::system_category()));
}

// Missing folders are made one by one from the root down, each private to this user.
void createMissing(const fs::path& directory) {
    fs::path current;
    for (const fs::path& part : directory) {
        current /= part;
        if (::mkdir(current.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST) {
            fail("cannot create log directory", current);
        }
    }
}

}  // namespace

std::string prepareLogDirectory(const std::string& path) {
    fs::path directory = fs::absolute(path).lexically_normal();
    // "dir/" normalises to "dir/.", which would look through a link instead of at it.
    if (directory.filename() == ".") {
        directory = directory.parent_path();
    }
    createMissing(directory);
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0) {
        fail("cannot examine log directory", directory);
    }
    if (S_ISLNK(status.st_mode)) {
        return kSymbolicLink;
    }
    if (status.st_uid != ::geteuid()) {
        return kOtherOwner;
    }
    return {};
}

}  // namespace sdk
}  // namespace vln
