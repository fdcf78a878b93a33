#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "agent/concurrency/SpinLock.h"

namespace vln {
namespace agent {

// A shared pointer that threads copy while another replaces it. Readers get the object current
// at that moment and keep it alive for as long as they hold it. A lock of its own covers only the
// copy or the swap: the previous object goes back to the one who replaced it, and is destroyed
// outside the lock.
//
// std::atomic_load and std::atomic_store on a std::shared_ptr would do the same, but take one of
// a small pool of mutexes that the C++ runtime shares among every such call of the process, the
// host's own included; a child forked while another thread held one inherits it held for ever,
// and waits for good at its first call that picks it. This lock is the object's own, and a child
// never uses its parent's objects (ProcessLocal.h).
template <typename T>
class SpinLockedPointer {
public:
    SpinLockedPointer() = default;
    explicit SpinLockedPointer(std::shared_ptr<T> initial) : pointer_(std::move(initial)) {}
    SpinLockedPointer(const SpinLockedPointer&) = delete;
    SpinLockedPointer& operator=(const SpinLockedPointer&) = delete;

    std::shared_ptr<T> load() const {
        const std::lock_guard<SpinLock> guard(lock_);
        return pointer_;
    }

    // Makes the object current and hands back the previous one.
    std::shared_ptr<T> exchange(std::shared_ptr<T> fresh) {
        {
            const std::lock_guard<SpinLock> guard(lock_);
            pointer_.swap(fresh);
        }
        return fresh;
    }

private:
    // Guards the pointer: readers copy it under the lock and use the object without it.
    mutable SpinLock lock_;
    std::shared_ptr<T> pointer_;
};

}  // namespace agent
}  // namespace vln
