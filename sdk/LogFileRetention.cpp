#include "sdk/LogFileRetention.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <utility>

#include <boost/filesystem/directory.hpp>
#include <boost/system/error_code.hpp>

#include "agent/concurrency/ProcessLocal.h"

namespace vln {
namespace sdk {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

std::int64_t lastWritten(const struct stat& status) {
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * kNanosecondsPerSecond + status.st_mtim.tv_nsec;
}

// The folders' retentions of the process, by folder.
class RetentionRegistry {
public:
    std::shared_ptr<LogFileRetention> retentionOf(const boost::filesystem::path& directory, std::uintmax_t maxFiles,
                                                  std::uintmax_t maxBytes) {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = retentions_.find(directory.string());
        if (found != retentions_.end()) {
            if (std::shared_ptr<LogFileRetention> shared = found->second.lock()) {
                shared->limitTo(maxFiles, maxBytes);
                return shared;
            }
        }
        // The folders no logger writes to any more are forgotten as another one comes.
        for (auto entry = retentions_.begin(); entry != retentions_.end();) {
            entry = entry->second.expired() ? retentions_.erase(entry) : std::next(entry);
        }
        auto made = std::make_shared<LogFileRetention>(directory, maxFiles, maxBytes);
        retentions_[directory.string()] = made;
        return made;
    }

private:
    // Guards retentions_. Taken only by the host threads that make a sink in this process (a
    // retention goes without it); a leaf. A forked child makes a registry of its own.
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<LogFileRetention>> retentions_;
};

RetentionRegistry* makeRetentionRegistry() { return new RetentionRegistry; }

// Never destroyed: a logger may end while the process's static objects go.
agent::ProcessLocal<RetentionRegistry, makeRetentionRegistry> processRetentions;

}  // namespace

LogFileRetention::LogFileRetention(boost::filesystem::path directory, std::uintmax_t maxFiles, std::uintmax_t maxBytes)
    : directory_(std::move(directory)), maxFiles_(maxFiles), maxBytes_(maxBytes) {}

void LogFileRetention::limitTo(std::uintmax_t maxFiles, std::uintmax_t maxBytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    maxFiles_ = std::min(maxFiles_, maxFiles);
    maxBytes_ = std::min(maxBytes_, maxBytes);
}

unsigned int LogFileRetention::scan(const boost::regex& ownFiles) {
    std::lock_guard<std::mutex> guard(mutex_);
    unsigned int next = 0;
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator entry(directory_, error), end; !error && entry != end;
         entry.increment(error)) {
        const boost::filesystem::path& path = entry->path();
        const std::string name = path.filename().string();
        boost::smatch match;
        struct stat status {};
        if (!boost::regex_match(name, match, ownFiles) || ::stat(path.c_str(), &status) != 0 ||
            !S_ISREG(status.st_mode)) {
            continue;
        }
        const unsigned int number = static_cast<unsigned int>(std::stoul(match.str(1)));
        next = std::max(next, number + 1);
        if (std::none_of(files_.begin(), files_.end(), [&](const File& kept) { return kept.path == path; })) {
            const std::uintmax_t size = static_cast<std::uintmax_t>(status.st_size);
            files_.push_back(File{path, size, lastWritten(status)});
            totalBytes_ += size;
        }
    }
    files_.sort([](const File& one, const File& other) { return one.written < other.written; });
    return next;
}

void LogFileRetention::store(const boost::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) {
        return;
    }
    const std::uintmax_t size = static_cast<std::uintmax_t>(status.st_size);
    std::lock_guard<std::mutex> guard(mutex_);
    // Another process writing the same files may have closed this one before, or a scan found it.
    const auto known = std::find_if(files_.begin(), files_.end(), [&](const File& kept) { return kept.path == file; });
    if (known != files_.end()) {
        totalBytes_ -= known->size;
        files_.erase(known);
    }
    for (auto oldest = files_.begin();
         oldest != files_.end() && (files_.size() >= maxFiles_ || totalBytes_ + size > maxBytes_);) {
        if (::unlink(oldest->path.c_str()) != 0 && errno != ENOENT) {
            ++oldest;
            continue;
        }
        totalBytes_ -= oldest->size;
        oldest = files_.erase(oldest);
    }
    files_.push_back(File{file, size, lastWritten(status)});
    totalBytes_ += size;
}

std::shared_ptr<LogFileRetention> retentionOf(const boost::filesystem::path& directory, std::uintmax_t maxFiles,
                                              std::uintmax_t maxBytes) {
    return processRetentions.get().retentionOf(directory, maxFiles, maxBytes);
}

}  // namespace sdk
}  // namespace vln
