#pragma once

#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "agent/core/Loggable.h"

struct zip;

namespace vln {
namespace agent {

// Writes log directories into one zip archive: each directory under its own name, with a
// directory entry for it and for every sub-directory and a file entry for every file below
// it. Earlier capture archives lying in a directory are left out.
class LogCapture : private Loggable {
public:
    explicit LogCapture(Logger& logger) : Loggable(logger) {}

    // True when the archive has been written; on failure it logs why.
    bool zipLogs(const std::string& archivePath, const std::set<std::string>& directories) const;

private:
    bool addDirectories(zip* archive, const std::set<std::string>& directories) const;
    // ancestors: the real paths of the directories being walked, to stop at link cycles.
    bool addFile(zip* archive, const boost::filesystem::path& base, const boost::filesystem::path& relative,
                 std::vector<boost::filesystem::path>& ancestors) const;
    bool addDirectory(zip* archive, const boost::filesystem::path& base, const boost::filesystem::path& relative,
                      std::vector<boost::filesystem::path>& ancestors) const;
    // Logs why a path could not be examined or listed; always false.
    bool examineFailed(zip* archive, const boost::filesystem::path& path, const boost::system::error_code& error) const;
};

}  // namespace agent
}  // namespace vln
