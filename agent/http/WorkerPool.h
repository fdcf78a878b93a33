#pragma once

#include <cstddef>

namespace vln {
namespace agent {
namespace http {

// The HTTP library runs all its asynchronous work (sockets, name resolution, TLS, time-outs,
// task continuations) on one process-wide pool of workers that it reaches through
// crossplat::threadpool::shared_instance(). The agent's private copy of the library finds there
// the pool that this library provides, never a host's (nothing of it is exported): it starts
// with one worker and keeps at least one worker more than there are live HTTP clients. It
// never shrinks, so a client that goes leaves its worker to the next one, and it is stopped
// and joined only when the process exits.

// Held by every live HTTP client: its share of the pool's workers.
class WorkerPoolLease {
public:
    // Creates the pool if needed and adds a worker when the live clients would otherwise
    // outnumber the workers less one. Throws boost::system::system_error when a thread cannot
    // be started.
    WorkerPoolLease();
    ~WorkerPoolLease();
    WorkerPoolLease(const WorkerPoolLease&) = delete;
    WorkerPoolLease& operator=(const WorkerPoolLease&) = delete;
};

// Workers started so far; 0 before the pool exists.
std::size_t threadpool_size();

}  // namespace http
}  // namespace agent
}  // namespace vln
