#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "agent/concurrency/ThreadStripe.h"

namespace vln {
namespace agent {

// Shared references to one object that many threads take and let go of at once: each stripe
// holds a reference of its own to the object, and a reference handed out is counted on the
// calling thread's stripe only, so that threads of different stripes write no common count. The
// stripe is the thread's leased stripe (ThreadStripe.h), which only threads that make requests
// hold: by the thread's number, which the agent's own threads and idle host threads hold too, the
// eighth of eight request threads shared its count with the first. The object lives while this
// or any reference handed out does.
template <typename T>
class StripedReferences {
public:
    explicit StripedReferences(const std::shared_ptr<T>& target) {
        for (std::shared_ptr<Stripe>& stripe : stripes_) {
            stripe = std::make_shared<Stripe>(Stripe{target});
        }
    }
    StripedReferences(const StripedReferences&) = delete;
    StripedReferences& operator=(const StripedReferences&) = delete;

    // A reference to the object counted on the calling thread's stripe, as T or as the type
    // derived from T that the caller knows the object to be.
    template <typename Derived = T>
    std::shared_ptr<Derived> reference() const {
        const std::shared_ptr<Stripe>& stripe = stripes_[threadStripe()];
        return std::shared_ptr<Derived>(stripe, static_cast<Derived*>(stripe->target.get()));
    }

private:
    // Its count on lines of its own.
    struct alignas(64) Stripe {
        std::shared_ptr<T> target;
    };
    static constexpr std::size_t kStripes = kThreadStripes;

    std::array<std::shared_ptr<Stripe>, kStripes> stripes_;
};

}  // namespace agent
}  // namespace vln
