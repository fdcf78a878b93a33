#pragma once

#include <memory>
#include <utility>

namespace vln {
namespace agent {

// Owns an object through a deleter bound where the object is built. The agent states are
// declared and defined in the core but own members of every floor above it: their destructors
// cannot see those types, so each such member's deleter is made on the floor that builds it.
template <typename T>
using Owned = std::unique_ptr<T, void (*)(T*)>;

// Builds a `Built` owned as an `Owner`, its base or itself; called where `Built` is complete.
template <typename Owner, typename Built = Owner, typename... Args>
Owned<Owner> makeOwned(Args&&... args) {
    return Owned<Owner>(new Built(std::forward<Args>(args)...),
                        [](Owner* object) { delete static_cast<Built*>(object); });
}

}  // namespace agent
}  // namespace vln
