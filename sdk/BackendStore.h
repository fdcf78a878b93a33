#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/concurrency/Published.h"
#include "agent/concurrency/StripedSharedMutex.h"
#include "sdk/Backend.h"

namespace vln {
namespace sdk {

// The process-wide table of declared backends by name. It owns every backend until SDK
// termination takes them all; callers use the backend found after the table's lock is
// released, so the context destroys what it took only once no call can still use one.
class BackendStore {
public:
    BackendStore();
    BackendStore(const BackendStore&) = delete;
    BackendStore& operator=(const BackendStore&) = delete;

    // The backend declared under this name, or null. The backend the calling thread found last
    // is found again without the lock while the store has not let go of its backends since.
    IBackend* get(std::string_view name) const;
    // Declares a backend; false, with nothing changed, when the name is already taken or the
    // store holds VLN_MAX_DECLARED_BACKENDS. Two threads declaring one name concurrently
    // create exactly one backend.
    bool create(const std::string& type, const std::string& name);
    // Takes every backend out of the table; the caller destroys them once no call can still use
    // one.
    std::vector<std::unique_ptr<IBackend>> takeAll();

private:
    // Striped: every exit call of every thread looks its backend up.
    // Guards the declared backends by name: shared to find, exclusive to declare one or take all.
    mutable agent::StripedSharedMutex mutex_;
    // Keyed by a view of each backend's own name, which lives as long as the backend: the name
    // is kept once, not twice.
    std::unordered_map<std::string_view, std::unique_ptr<IBackend>> backends_;
    // The number of the backends the store holds since it was made or last let go of them all,
    // drawn from a count of the process, so that no two sets of backends of any stores share
    // one: a thread's last find names a backend still held only while this number is the same.
    agent::Published<std::uint64_t> generation_;
};

}  // namespace sdk
}  // namespace vln
