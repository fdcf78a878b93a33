#include "sdk/BackendStore.h"

#include <mutex>

#include <boost/thread/locks.hpp>

namespace vln {
namespace sdk {

IBackend* BackendStore::get(const std::string& name) const {
    boost::shared_lock<boost::shared_mutex> shared(mutex_);
    const auto found = backends_.find(name);
    return found == backends_.end() ? nullptr : found->second.get();
}

bool BackendStore::create(const std::string& type, const std::string& name) {
    // Upgradeable: lookups by other threads go on while this one checks the name.
    boost::upgrade_lock<boost::shared_mutex> upgradeable(mutex_);
    if (backends_.count(name) != 0) {
        return false;
    }
    auto backend = std::make_unique<Backend>(type, name);
    boost::upgrade_to_unique_lock<boost::shared_mutex> exclusive(upgradeable);
    backends_.emplace(name, std::move(backend));
    return true;
}

void BackendStore::clear() {
    std::unique_lock<boost::shared_mutex> exclusive(mutex_);
    backends_.clear();
}

}  // namespace sdk
}  // namespace vln
