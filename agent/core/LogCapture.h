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
// it. Earlier capture archives lying in a directory are left out. Symbolic links are followed
// only while they stay inside the log directories, each directory is walked once however many
// links lead to it, and nothing deeper than kMaxDepth levels below a log directory is taken.
class LogCapture : private Loggable {
public:
    static constexpr int kMaxDepth = 16;

    explicit LogCapture(Logger& logger) : Loggable(logger) {}

    // True when the archive has been written; on failure it logs why.
    bool zipLogs(const std::string& archivePath, const std::set<std::string>& directories) const;

private:
    // What one walk knows: the real paths of the log directories, and of every directory
    // walked so far.
    struct Walk {
        zip* archive;
        std::vector<boost::filesystem::path> roots;
        std::set<boost::filesystem::path> walked;
    };

    bool addDirectories(Walk& walk, const std::set<std::string>& directories) const;
    // depth: how many levels relative lies below its log directory.
    bool addFile(Walk& walk, const boost::filesystem::path& base, const boost::filesystem::path& relative,
                 int depth) const;
    bool addDirectory(Walk& walk, const boost::filesystem::path& real, const boost::filesystem::path& base,
                      const boost::filesystem::path& relative, int depth) const;
    // Logs why a path could not be examined or listed; always false.
    bool examineFailed(zip* archive, const boost::filesystem::path& path, const boost::system::error_code& error) const;
};

}  // namespace agent
}  // namespace vln
