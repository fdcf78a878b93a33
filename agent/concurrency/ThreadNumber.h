#pragma once

#include <cstddef>

namespace vln {
namespace agent {

// A small number of the calling thread, fixed for its life: a thread takes the smallest number
// no live thread holds, and gives it back when it ends, so that striped structures give the
// threads alive at one time stripes of their own however many threads came and went before.
// A number only ever picks a stripe, never an owner: a call from a thread-local destructor that
// runs after the number went back keeps it, though a new thread may then hold it too.
std::size_t threadNumber();

}  // namespace agent
}  // namespace vln
