#pragma once

#include <map>
#include <string>

namespace vln::test {

// The entries of a zip archive, name -> uncompressed bytes, directory entries (names ending
// in "/") with empty contents. Throws std::runtime_error when the bytes are no archive.
std::map<std::string, std::string> zipContents(std::string const& archiveBytes);

// The same for an archive file.
std::map<std::string, std::string> zipFileContents(std::string const& path);

}  // namespace vln::test
