#pragma once

#include <cstddef>

namespace vln {
namespace agent {
namespace http {

// The HTTP library runs all its asynchronous work (sockets, name resolution, TLS, time-outs,
// task continuations) on one process-wide pool of workers that it reaches through
// crossplat::threadpool::shared_instance(). This library provides that pool itself: it starts
// with one worker and grows by one per HTTP client, never shrinks, and is stopped and joined
// only when the process exits.

// Adds one worker, creating the pool first if needed. Throws boost::system::system_error
// when the thread cannot be started.
void expand_threadpool();

// Workers started so far; 0 before the pool exists.
std::size_t threadpool_size();

}  // namespace http
}  // namespace agent
}  // namespace vln
