/*
 * Keeps the parsed gai.conf behind a mutex and hands out shared pointers to its tables, so a sort
 * keeps the tables it started with while another thread replaces the reading. current decides
 * whether to read; readFile completes a new Reading before swapping it in. For the machine's file
 * the reading is also published in an atomic pointer, from which a forked child's own object
 * starts.
 */
#include "agent/resolver/AddressPolicyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "agent/concurrency/ProcessLocal.h"

namespace vln {
namespace agent {
namespace resolver {

namespace {

constexpr std::size_t kPolicyReadBytes = 8192;
const char* const kMachineFile = "/etc/gai.conf";

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The machine's reading last used, for a forked child; never freed in a child.
std::atomic<const AddressPolicyFile::Reading*> s_machineReading{nullptr};

AddressPolicyFile* makeMachineFile() { return new AddressPolicyFile(kMachineFile, &s_machineReading); }

// A thread of the parent may hold the file's lock at the fork instant.
ProcessLocal<AddressPolicyFile, makeMachineFile> s_machineFile;

}  // namespace

AddressPolicyFile::AddressPolicyFile(std::string path, std::atomic<const Reading*>* lastReading)
    : path_(std::move(path)), lastReading_(lastReading) {
    if (lastReading_ != nullptr) {
        if (const Reading* const inherited = lastReading_->load(std::memory_order_acquire)) {
            // Copies the reading instead of adopting the raw pointer, whose object a shared_ptr
            // already owns. The tables are shared through the copied policy pointer.
            reading_ = std::make_shared<const Reading>(*inherited);
        }
    }
}

std::shared_ptr<const AddressPolicy> AddressPolicyFile::current() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!reading_) {
        readFile();
    } else if (reading_->reload) {
        struct stat status {};
        // Tests for a different time, not a later one, so a file replaced by an older one is read
        // again too.
        if (stat(path_.c_str(), &status) != 0 || !sameTime(status.st_mtim, reading_->modified)) {
            readFile();
        }
    }
    return reading_->policy;
}

void AddressPolicyFile::readFile() {
    auto next = std::make_shared<Reading>();
    if (reading_) {
        next->reload = reading_->reload;
        next->modified = reading_->modified;
    }
    // O_NONBLOCK lets the opening of a FIFO without a writer return at once; O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const int descriptor = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat status {};
    if (descriptor >= 0 && fstat(descriptor, &status) == 0) {
        AddressPolicyReader reader;
        std::array<char, kPolicyReadBytes> buffer;
        for (std::size_t left = kMostBytes; left > 0;) {
            const ssize_t got = read(descriptor, buffer.data(), std::min(buffer.size(), left));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            reader.read(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            left -= static_cast<std::size_t>(got);
        }
        auto policy = std::make_shared<const AddressPolicy>(reader.finish());
        next->reload = policy->reload().value_or(next->reload);
        next->modified = status.st_mtim;
        next->policy = std::move(policy);
    } else {
        next->policy = std::make_shared<const AddressPolicy>();
    }
    if (descriptor >= 0) {
        close(descriptor);
    }
    if (lastReading_ != nullptr) {
        // Must come before the assignment below, which may free the old reading: in this order the
        // pointer leads to a live one at every instant. The release pairs with the constructor's
        // acquire.
        lastReading_->store(next.get(), std::memory_order_release);
    }
    reading_ = std::move(next);
}

std::shared_ptr<const AddressPolicy> machineAddressPolicy() { return s_machineFile.get().current(); }

}  // namespace resolver
}  // namespace agent
}  // namespace vln
