#include "sdk/LogFileRetention.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include <boost/filesystem/directory.hpp>
#include <boost/format.hpp>
#include <boost/system/error_code.hpp>

#include "agent/concurrency/ProcessLocal.h"
#include "sdk/LiveLogFiles.h"

namespace vln {
namespace sdk {
namespace {

const char* const kNumberedSuffix = ".log";
const std::size_t kLongestNumber = 19;
const char* const kDeletesRefused =
    "Log files in %1% cannot be deleted (%2%): the folder keeps them beyond the configured limits";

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
        auto made = std::make_shared<LogFileRetention>(directory, maxFiles, maxBytes, &::unlink);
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

LogFileRetention::LogFileRetention(boost::filesystem::path directory, std::uintmax_t maxFiles, std::uintmax_t maxBytes,
                                   int (*remove)(const char*))
    : directory_(std::move(directory)), remove_(remove), maxFiles_(maxFiles), maxBytes_(maxBytes) {}

void LogFileRetention::limitTo(std::uintmax_t maxFiles, std::uintmax_t maxBytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    maxFiles_ = std::min(maxFiles_, maxFiles);
    maxBytes_ = std::min(maxBytes_, maxBytes);
}

// A plain reading rather than a regular expression: a match takes Boost.Regex's memory cache,
// which a fork while the writer rotates must not leave held to a child.
bool LogFileRetention::numberOf(const std::string& name, const std::string& stem, std::uint64_t& number) {
    const std::string suffix = kNumberedSuffix;
    if (name.size() <= stem.size() + 1 + suffix.size() || name.compare(0, stem.size(), stem) != 0 ||
        name[stem.size()] != '.' || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    const std::size_t first = stem.size() + 1;
    const std::size_t digits = name.size() - suffix.size() - first;
    if (digits > kLongestNumber) {
        return false;
    }
    number = 0;
    for (std::size_t at = first; at < first + digits; ++at) {
        if (name[at] < '0' || name[at] > '9') {
            return false;
        }
        number = number * 10 + static_cast<std::uint64_t>(name[at] - '0');
    }
    return true;
}

std::uint64_t LogFileRetention::scan(const std::string& stem) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (std::find(stems_.begin(), stems_.end(), stem) == stems_.end()) {
        stems_.push_back(stem);
    }
    std::uint64_t next = 0;
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator entry(directory_, error), end; !error && entry != end;
         entry.increment(error)) {
        std::uint64_t number = 0;
        if (numberOf(entry->path().filename().string(), stem, number)) {
            next = std::max(next, number + 1);
        }
    }
    deleteBeyondLimits(boost::filesystem::path());
    return next < kNumberEnd ? next : 0;
}

void LogFileRetention::store(const boost::filesystem::path& file) {
    std::lock_guard<std::mutex> guard(mutex_);
    deleteBeyondLimits(file);
}

std::string LogFileRetention::takeNote() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string note;
    note.swap(note_);
    return note;
}

std::vector<LogFileRetention::File> LogFileRetention::unwrittenFiles() {
    std::vector<File> files;
    LiveLogFiles& live = liveLogFiles();
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator entry(directory_, error), end; !error && entry != end;
         entry.increment(error)) {
        const boost::filesystem::path& path = entry->path();
        const std::string name = path.filename().string();
        std::uint64_t number = 0;
        if (std::none_of(stems_.begin(), stems_.end(),
                         [&](const std::string& stem) { return numberOf(name, stem, number); })) {
            continue;
        }
        const LiveLogFiles::State state = live.examine(path);
        if (state.regular && !state.written) {
            files.push_back(File{path, state.size, state.lastWritten});
        }
    }
    return files;
}

void LogFileRetention::deleteBeyondLimits(const boost::filesystem::path& kept) {
    if (deletesRefused_) {
        return;
    }
    std::vector<File> files = unwrittenFiles();
    // Oldest first; files last written within one tick of the clock by name.
    std::sort(files.begin(), files.end(), [](const File& one, const File& other) {
        return one.lastWritten != other.lastWritten ? one.lastWritten < other.lastWritten : one.path < other.path;
    });
    std::uintmax_t count = files.size();
    std::uintmax_t bytes = 0;
    for (const File& file : files) {
        bytes += file.size;
    }
    LiveLogFiles& live = liveLogFiles();
    for (auto oldest = files.begin(); oldest != files.end() && (count > maxFiles_ || bytes > maxBytes_); ++oldest) {
        if (oldest->path == kept) {
            continue;
        }
        const LiveLogFiles::Removal removal = live.removeUnlessWritten(oldest->path, remove_);
        if (removal == LiveLogFiles::Removal::Refused) {
            const boost::system::error_code why(errno, boost::system::system_category());
            deletesRefused_ = true;
            note_ = (boost::format(kDeletesRefused) % directory_.string() % why.message()).str();
            return;
        }
        // A file a process started to write again since leaves the count as well: it is written.
        --count;
        bytes -= oldest->size;
    }
}

std::shared_ptr<LogFileRetention> retentionOf(const boost::filesystem::path& directory, std::uintmax_t maxFiles,
                                              std::uintmax_t maxBytes) {
    return processRetentions.get().retentionOf(directory, maxFiles, maxBytes);
}

}  // namespace sdk
}  // namespace vln
