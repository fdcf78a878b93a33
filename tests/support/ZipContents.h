#pragma once

#include <map>
#include <string>

namespace vln::test {

// The entries of a zip archive, name -> uncompressed bytes, directory entries (names ending
// in "/") with empty contents. Throws std::runtime_error when the bytes are no archive.
std::map<std::string, std::string> zipContents(const std::string& archiveBytes);

// The same for an archive file.
std::map<std::string, std::string> zipFileContents(const std::string& path);

}  // namespace vln::test
