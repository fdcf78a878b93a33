#pragma once

#include <cstddef>

namespace vln {
namespace agent {

// A small number of the calling thread, fixed for its life: threads are numbered in the order
// they first ask, so that striped structures give the first threads stripes of their own.
std::size_t threadNumber();

}  // namespace agent
}  // namespace vln
