#pragma once

#include <cstdint>

namespace vln {
namespace agent {

// The thread add id of work that ran on its request's own thread rather than across an
// asynchronous hop: containers, header chains and exit calls all key on it, so they must agree.
constexpr std::int64_t kNoThreadAddId = -1;

}  // namespace agent
}  // namespace vln
