#include "agent/core/LogCapture.h"

#include <algorithm>
#include <iomanip>

#include <boost/filesystem/operations.hpp>
#include <zip.h>

#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace fs = boost::filesystem;

namespace {
constexpr char kCreateFailed[] = "Failed to create log file archive: ";
constexpr char kBuildFailed[] = "Failed to build log file archive: ";
constexpr char kWriteFailed[] = "Failed to write log file archive: ";
constexpr char kAddDirectoryFailed[] = "Failed to add directory to log file archive: ";
constexpr char kAddFileFailed[] = "Failed to add file ";
constexpr char kAddFileFailedReason[] = " to log file archive: ";
constexpr char kExamineFailed[] = "Failed to examine ";
constexpr char kExamineFailedReason[] = " for log file archive: ";

// Archives of earlier captures are written into a log directory; never capture them.
constexpr char kArchivePrefix[] = "tmp-";
constexpr char kArchiveExtension[] = ".zip";

bool isCaptureArchive(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.size() > 4 && name.compare(0, 4, kArchivePrefix) == 0 && path.extension() == kArchiveExtension;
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
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
        << kExamineFailed << path.string() << kExamineFailedReason << error.message();
    // So that the archive's error text says why the walk failed.
    zip_error_set(zip_get_error(archive), ZIP_ER_READ, error.value());
    return false;
}

bool LogCapture::zipLogs(const std::string& archivePath, const std::set<std::string>& directories) const {
    int openError = 0;
    zip* archive = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &openError);
    if (archive == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << kCreateFailed << std::quoted(archivePath, '"', '&') << ", " << openErrorText(openError);
        return false;
    }
    if (!addDirectories(archive, directories)) {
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

bool LogCapture::addDirectories(zip* archive, const std::set<std::string>& directories) const {
    for (const std::string& directory : directories) {
        const fs::path path(directory);
        std::vector<fs::path> ancestors;
        if (!addFile(archive, path.parent_path(), path.filename(), ancestors)) {
            return false;
        }
    }
    return true;
}

bool LogCapture::addFile(zip* archive, const fs::path& base, const fs::path& relative,
                         std::vector<fs::path>& ancestors) const {
    const fs::path full = base / relative;
    boost::system::error_code error;
    const bool directory = fs::is_directory(full, error);
    if (error) {
        return examineFailed(archive, full, error);
    }
    if (directory) {
        return addDirectory(archive, base, relative, ancestors);
    }
    if (isCaptureArchive(full)) {
        return true;
    }
    zip_source_t* source = zip_source_file(archive, full.c_str(), 0, -1);
    if (source == nullptr || zip_file_add(archive, relative.generic_string().c_str(), source, 0) < 0) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << kAddFileFailed << full.string() << kAddFileFailedReason << zip_strerror(archive);
        zip_source_free(source);
        return false;
    }
    return true;
}

bool LogCapture::addDirectory(zip* archive, const fs::path& base, const fs::path& relative,
                              std::vector<fs::path>& ancestors) const {
    const fs::path full = base / relative;
    boost::system::error_code error;
    const fs::path real = fs::canonical(full, error);
    if (error) {
        return examineFailed(archive, full, error);
    }
    // A link back to a directory being walked would never end; what it leads to is captured
    // already.
    if (std::find(ancestors.begin(), ancestors.end(), real) != ancestors.end()) {
        return true;
    }
    if (zip_dir_add(archive, relative.generic_string().c_str(), 0) < 0) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kAddDirectoryFailed << zip_strerror(archive);
        return false;
    }
    fs::directory_iterator entry(full, error);
    ancestors.push_back(real);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        if (!addFile(archive, base, relative / entry->path().filename(), ancestors)) {
            return false;
        }
    }
    ancestors.pop_back();
    if (error) {
        return examineFailed(archive, full, error);
    }
    return true;
}

}  // namespace agent
}  // namespace vln
