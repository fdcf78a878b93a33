#include "agent/http/NameLookups.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

#include "agent/concurrency/ProcessLocal.h"

namespace vln {
namespace agent {
namespace http {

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

LookupRecord* makeLookupRecord() { return new LookupRecord(); }

// A lookup thread of the parent may hold the record's lock at the fork instant.
ProcessLocal<LookupRecord, makeLookupRecord> lookupRecord;

}  // namespace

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

}  // namespace http
}  // namespace agent
}  // namespace vln
