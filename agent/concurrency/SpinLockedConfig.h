#pragma once

#include <memory>
#include <utility>

#include "agent/concurrency/SpinLockedPointer.h"

namespace vln {
namespace agent {

// An immutable copy of a controller configuration message that is replaced as a whole while
// other threads read it. Readers get a shared pointer to one whole copy, old or new, and keep
// it valid for as long as they hold it. The lock covers only the pointer copy or swap: copying
// and destroying messages happen outside it.
template <typename Config>
class SpinLockedConfig {
public:
    // Empty until the first replace.
    std::shared_ptr<const Config> current() const { return config_.load(); }

    void replace(const Config& config) { replace(std::make_shared<const Config>(config)); }

    // Takes a copy the caller has already made; null empties the holder. Hands back the previous
    // copy, so that the caller chooses where it goes unless a reader still holds it.
    std::shared_ptr<const Config> replace(std::shared_ptr<const Config> fresh) {
        return config_.exchange(std::move(fresh));
    }

private:
    SpinLockedPointer<const Config> config_;
};

}  // namespace agent
}  // namespace vln
