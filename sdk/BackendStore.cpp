#include "sdk/BackendStore.h"

#include <mutex>

#include "velanor.h"

namespace vln {
namespace sdk {

IBackend* BackendStore::get(std::string_view name) const {
    agent::StripedSharedLock shared(mutex_);
    const auto found = backends_.find(name);
    return found == backends_.end() ? nullptr : found->second.get();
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
    return taken;
}

}  // namespace sdk
}  // namespace vln
