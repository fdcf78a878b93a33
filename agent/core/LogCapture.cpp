#include "agent/core/LogCapture.h"

#include <algorithm>
#include <iomanip>

#include <zip.h>
#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace fs = boost::filesystem;

namespace {
const char* const kCreateFailed = "Failed to create log file archive: %1%, %2%";
const char* const kBuildFailed = "Failed to build log file archive: ";
const char* const kWriteFailed = "Failed to write log file archive: ";
const char* const kAddDirectoryFailed = "Failed to add directory to log file archive: ";
const char* const kAddFileFailed = "Failed to add file %1% to log file archive: %2%";
const char* const kExamineFailed = "Failed to examine %1% for log file archive: %2%";

const char* const kLeavesLogDirectories =
    "Not capturing %1% in the log file archive: it leads outside the log directories";
const char* const kTooDeep = "Not capturing what lies below %1% in the log file archive: deeper than %2% levels";

// Archives of earlier captures are written into a log directory; never capture them.
const char* const kArchivePrefix = "tmp-";
const char* const kArchiveExtension = ".zip";

bool isCaptureArchive(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.size() > 4 && name.compare(0, 4, kArchivePrefix) == 0 && path.extension() == kArchiveExtension;
}

// Compares whole components, so that /var/log/app2 does not lie within /var/log/app.
bool within(const fs::path& path, const fs::path& root) {
    auto component = path.begin();
    for (const fs::path& rootComponent : root) {
        if (component == path.end() || *component != rootComponent) {
            return false;
        }
        ++component;
    }
    return true;
}

std::string openErrorText(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}
}  // namespace

bool LogCapture::examineFailed(zip* archive, const fs::path& path, const boost::system::error_code& error) const {
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kExamineFailed) % path.string() % error.message();
    // So that the archive's error text says why the walk failed.
    zip_error_set(zip_get_error(archive), ZIP_ER_READ, error.value());
    return false;
}

bool LogCapture::zipLogs(const std::string& archivePath, const std::set<std::string>& directories) const {
    int openError = 0;
    zip* archive = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &openError);
    if (archive == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kCreateFailed) % std::quoted(archivePath, '"', '&') % openErrorText(openError);
        return false;
    }
    Walk walk{archive, {}, {}};
    if (!addDirectories(walk, directories)) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kBuildFailed << zip_strerror(archive);
        zip_discard(archive);
        return false;
    }
    // The file sources are read only now, while the archive is written.
    if (zip_close(archive) != 0) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kWriteFailed << zip_strerror(archive);
        zip_discard(archive);
        return false;
    }
    return true;
}

bool LogCapture::addDirectories(Walk& walk, const std::set<std::string>& directories) const {
    for (const std::string& directory : directories) {
        boost::system::error_code error;
        const fs::path real = fs::canonical(directory, error);
        if (error) {
            return examineFailed(walk.archive, directory, error);
        }
        walk.roots.push_back(real);
    }
    // Each log directory is captured under its own name, also when a link in another one
    // leads to it.
    walk.walked.insert(walk.roots.begin(), walk.roots.end());
    for (const std::string& directory : directories) {
        const fs::path path(directory);
        if (!addFile(walk, path.parent_path(), path.filename(), 0)) {
            return false;
        }
    }
    return true;
}

bool LogCapture::addFile(Walk& walk, const fs::path& base, const fs::path& relative, int depth) const {
    const fs::path full = base / relative;
    boost::system::error_code error;
    const fs::path real = fs::canonical(full, error);
    if (error) {
        return examineFailed(walk.archive, full, error);
    }
    // The archive leaves the machine: a link must not carry other files into it.
    const bool inside =
        std::any_of(walk.roots.begin(), walk.roots.end(), [&real](const fs::path& root) { return within(real, root); });
    if (!inside) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kLeavesLogDirectories) % full.string();
        return true;
    }
    const bool directory = fs::is_directory(real, error);
    if (error) {
        return examineFailed(walk.archive, full, error);
    }
    if (directory) {
        // A directory reached again, through a link back up or a second link, is captured
        // already; walking it again could go on for ever or multiply the archive.
        if (depth > 0 && !walk.walked.insert(real).second) {
            return true;
        }
        return addDirectory(walk, real, base, relative, depth);
    }
    if (isCaptureArchive(full)) {
        return true;
    }
    // The file is read through the path just checked, not through the link.
    zip_source_t* source = zip_source_file(walk.archive, real.c_str(), 0, -1);
    if (source == nullptr || zip_file_add(walk.archive, relative.generic_string().c_str(), source, 0) < 0) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kAddFileFailed) % full.string() % zip_strerror(walk.archive);
        zip_source_free(source);
        return false;
    }
    return true;
}

bool LogCapture::addDirectory(Walk& walk, const fs::path& real, const fs::path& base, const fs::path& relative,
                              int depth) const {
    if (zip_dir_add(walk.archive, relative.generic_string().c_str(), 0) < 0) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kAddDirectoryFailed << zip_strerror(walk.archive);
        return false;
    }
    if (depth == kMaxDepth) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kTooDeep) % (base / relative).string() % kMaxDepth;
        return true;
    }
    boost::system::error_code error;
    fs::directory_iterator entry(real, error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        if (!addFile(walk, base, relative / entry->path().filename(), depth + 1)) {
            return false;
        }
    }
    if (error) {
        return examineFailed(walk.archive, base / relative, error);
    }
    return true;
}

}  // namespace agent
}  // namespace vln
