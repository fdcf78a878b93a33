#include "sdk/BackendStore.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "agent/concurrency/ThreadMemo.h"
#include "velanor.h"

namespace vln {
namespace sdk {

namespace {

// The next number of a store's set of backends.
std::atomic<std::uint64_t> nextBackendsGeneration{1};

// The backend the thread found last, kept with its store's address and the number of that
// store's backends then: the exit calls a thread begins mostly name the backend it named last,
// found again here without the store's striped lock and the name's hash. Plain, so that it is
// read without a guard, also from thread-local destructors.
struct FoundDeclaredBackend {
    IBackend* backend = nullptr;
};

using FoundDeclaredBackends = agent::ThreadMemo<FoundDeclaredBackend>;

}  // namespace

BackendStore::BackendStore() : generation_(nextBackendsGeneration.fetch_add(1)) {}

// A backend is destroyed only after takeAll drew a new number and every call that may have read
// the old one ended: a call that reads the number it found the backend under still holds it.
IBackend* BackendStore::get(std::string_view name) const {
    const std::uint64_t generation = generation_.load();
    FoundDeclaredBackends& memo = FoundDeclaredBackends::ofThisThread();
    const auto store = reinterpret_cast<std::uintptr_t>(this);
    if (const FoundDeclaredBackend* last = memo.find(
            store, generation, [name](const FoundDeclaredBackend& kept) { return kept.backend->name() == name; })) {
        return last->backend;
    }
    IBackend* backend = nullptr;
    {
        agent::StripedSharedLock shared(mutex_);
        const auto found = backends_.find(name);
        if (found == backends_.end()) {
            return nullptr;
        }
        backend = found->second.get();
    }
    // Read before the lock: should takeAll have drawn a new number meanwhile, the entry never
    // matches again.
    memo.keep(store, generation, {backend});
    return backend;
}

bool BackendStore::create(const std::string& type, const std::string& name) {
    auto backend = std::make_unique<Backend>(type, name);
    const std::lock_guard<agent::StripedSharedMutex> exclusive(mutex_);
    if (backends_.size() >= VLN_MAX_DECLARED_BACKENDS || backends_.count(name) != 0) {
        return false;
    }
    const std::string_view key = backend->name();
    backends_.emplace(key, std::move(backend));
    return true;
}

std::vector<std::unique_ptr<IBackend>> BackendStore::takeAll() {
    std::vector<std::unique_ptr<IBackend>> taken;
    const std::lock_guard<agent::StripedSharedMutex> exclusive(mutex_);
    taken.reserve(backends_.size());
    for (auto& entry : backends_) {
        taken.push_back(std::move(entry.second));
    }
    backends_.clear();
    generation_.store(nextBackendsGeneration.fetch_add(1));
    return taken;
}

}  // namespace sdk
}  // namespace vln
