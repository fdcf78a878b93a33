#pragma once

#include <string>

namespace vln {
namespace sdk {

// Makes a log directory ready for files that may hold requests and configuration: every
// missing folder of its path is created with mode 0700, so no other user can read them. Returns
// why the directory must not be used, empty when it may: a symbolic link (another user could
// point it elsewhere) or a directory that belongs to another user. Throws
// boost::filesystem::filesystem_error when a folder cannot be created or examined.
std::string prepareLogDirectory(const std::string& path);

}  // namespace sdk
}  // namespace vln
