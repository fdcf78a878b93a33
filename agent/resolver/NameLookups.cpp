#include "agent/resolver/NameLookups.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

#include "agent/concurrency/ProcessLocal.h"

namespace vln {
namespace agent {
namespace resolver {

namespace {

class LookupRecord {
public:
    // False when lookups are closed; otherwise the lookup is woken when they close.
    bool admit(int wakeup, std::chrono::microseconds& timeout) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closures_ > 0) {
            return false;
        }
        wakeups_.push_back(wakeup);
        timeout = timeouts_.empty() ? std::chrono::microseconds(LookupTimeoutLease::kTimeoutWithoutClients)
                                    : *timeouts_.begin();
        return true;
    }

    void leave(int wakeup) {
        std::lock_guard<std::mutex> lock(mutex_);
        wakeups_.erase(std::find(wakeups_.begin(), wakeups_.end(), wakeup));
    }

    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++closures_;
        for (const int wakeup : wakeups_) {
            eventfd_write(wakeup, 1);
        }
    }

    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        --closures_;
    }

    void addTimeout(std::chrono::microseconds timeout) {
        std::lock_guard<std::mutex> lock(mutex_);
        timeouts_.insert(timeout);
    }

    void removeTimeout(std::chrono::microseconds timeout) {
        std::lock_guard<std::mutex> lock(mutex_);
        timeouts_.erase(timeouts_.find(timeout));
    }

private:
    // Guards the members below; held for no wait (an eventfd write never blocks); a leaf.
    std::mutex mutex_;
    // The wake-up descriptors of the lookups under way; each is closed only after it left.
    std::vector<int> wakeups_;
    std::size_t closures_ = 0;
    // The time-outs of the live HTTP clients.
    std::multiset<std::chrono::microseconds> timeouts_;
};

// Each word holds an open descriptor plus one, or 0 when free: zero-initialised before any code
// of the library runs.
std::array<std::atomic<int>, kMostLookupDescriptors> s_lookupDescriptors;

int tracked(int descriptor) noexcept {
    if (descriptor < 0) {
        return descriptor;
    }
    for (auto& slot : s_lookupDescriptors) {
        int free = 0;
        if (slot.compare_exchange_strong(free, descriptor + 1, std::memory_order_acq_rel)) {
            return descriptor;
        }
    }
    close(descriptor);
    errno = EMFILE;
    return -1;
}

// In a child forked during lookups: the parent's lookups go on in the parent alone.
void closeParentsLookupDescriptors() noexcept {
    for (auto& slot : s_lookupDescriptors) {
        const int held = slot.exchange(0, std::memory_order_acq_rel);
        if (held != 0) {
            close(held - 1);
        }
    }
}

[[maybe_unused]] const int s_childHandler = pthread_atfork(nullptr, nullptr, closeParentsLookupDescriptors);

LookupRecord* makeLookupRecord() { return new LookupRecord(); }

// A lookup thread of the parent may hold the record's lock at the fork instant.
ProcessLocal<LookupRecord, makeLookupRecord> lookupRecord;

}  // namespace

int openLookupSocket(int family, int type, int protocol) noexcept {
    return tracked(socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
}

int openLookupWakeup() noexcept { return tracked(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void closeLookupDescriptor(int descriptor) noexcept {
    if (descriptor < 0) {
        return;
    }
    for (auto& slot : s_lookupDescriptors) {
        int held = descriptor + 1;
        if (slot.compare_exchange_strong(held, 0, std::memory_order_acq_rel)) {
            close(descriptor);
            return;
        }
    }
}

LookupsClosed::LookupsClosed() { lookupRecord.get().close(); }

LookupsClosed::~LookupsClosed() { lookupRecord.get().open(); }

LookupTimeoutLease::LookupTimeoutLease(std::chrono::microseconds timeout)
    : timeout_(timeout), record_(&lookupRecord.get()) {
    lookupRecord.get().addTimeout(timeout_);
}

LookupTimeoutLease::~LookupTimeoutLease() {
    if (lookupRecord.isCurrent(static_cast<const LookupRecord*>(record_))) {
        lookupRecord.get().removeTimeout(timeout_);
    }
}

LookupAdmission::LookupAdmission(int wakeup) : wakeup_(wakeup) {
    admitted_ = lookupRecord.get().admit(wakeup_, timeout_);
}

LookupAdmission::~LookupAdmission() {
    if (admitted_) {
        lookupRecord.get().leave(wakeup_);
    }
}

}  // namespace resolver
}  // namespace agent
}  // namespace vln
