#pragma once

#include <cstddef>

namespace vln {
namespace agent {

namespace thread_number_detail {

// The number plus one, 0 until the thread first asks. Constant-initialised and defined inline,
// so that every caller sees its initialiser and reads it with one load, without a call or the
// guard of a thread-local that might be initialised at run time: each request reads it several
// times.
inline thread_local std::size_t numberPlusOne = 0;

// Takes the thread's number at its first call.
std::size_t takeNumberOfThread();

}  // namespace thread_number_detail

// A small number of the calling thread, fixed for its life: a thread takes the smallest number
// no live thread holds, and gives it back when it ends, so that striped structures give the
// threads alive at one time stripes of their own however many threads came and went before.
// A number only ever picks a stripe, never an owner: a call from a thread-local destructor that
// runs after the number went back keeps it, though a new thread may then hold it too.
inline std::size_t threadNumber() {
    const std::size_t plusOne = thread_number_detail::numberPlusOne;
    return plusOne != 0 ? plusOne - 1 : thread_number_detail::takeNumberOfThread();
}

}  // namespace agent
}  // namespace vln
