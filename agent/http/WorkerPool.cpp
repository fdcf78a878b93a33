#include "agent/http/WorkerPool.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <pthread.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <pplx/threadpool.h>
#include <boost/asio/detail/thread.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace {

// Any value above one selects the event loop's multi-threaded, locking mode.
constexpr std::size_t kConcurrencyHint = 40;

class threadpool_impl final : public crossplat::threadpool {
public:
    explicit threadpool_impl(std::size_t workers)
        : crossplat::threadpool(kConcurrencyHint), work_(boost::asio::make_work_guard(m_service)) {
        try {
            for (std::size_t i = 0; i < workers; ++i) {
                addWorker();
            }
        } catch (...) {
            stopAndJoin();
            throw;
        }
    }

    // A pool of its own (not the shared one, which is only ever stopped) ends with its workers.
    ~threadpool_impl() override { stopAndJoin(); }

    void addWorker() {
        // Room first, so that a started thread is never left without an owner.
        threads_.reserve(threads_.size() + 1);
        threads_.push_back(std::make_unique<boost::asio::detail::thread>([this] { runWorker(); }));
    }

    std::size_t size() const { return threads_.size(); }

    // Each worker returns after its current handler; handlers still queued are not run.
    void stopAndJoin() {
        m_service.stop();
        for (auto& thread : threads_) {
            thread->join();
        }
    }

    // The same at the process's exit, for as long as the bound: a worker still in its handler
    // after it waits for a lock it never gets (in a forked child, an OpenSSL lock that a thread of
    // the parent held at the fork, the host's own use of OpenSSL, say), and is left as it is,
    // never joined. Its handler's other waits end with the exchanges that term aborted.
    // A second stop (the static objects' after OpenSSL's shutdown) waits no more for one left.
    void stopAndJoinWithin(std::chrono::steady_clock::duration bound) {
        m_service.stop();
        {
            std::unique_lock<std::mutex> lock(endedMutex_);
            if (workerLeft_ || !workerEnded_.wait_for(lock, bound, [this] { return ended_ == threads_.size(); })) {
                workerLeft_ = true;
                return;
            }
        }
        stopAndJoin();
    }

private:
    void runWorker() {
        for (;;) {
            try {
                m_service.run();
                break;
            } catch (...) {
                // A failing handler must not take the host application down; the worker
                // goes back to serving the loop.
            }
        }
        std::lock_guard<std::mutex> lock(endedMutex_);
        ++ended_;
        workerEnded_.notify_all();
    }

    std::vector<std::unique_ptr<boost::asio::detail::thread>> threads_;
    // Workers that returned from the loop; guarded by endedMutex_, taken by a worker as it ends
    // and by the exit's stop.
    std::mutex endedMutex_;
    std::condition_variable workerEnded_;
    std::size_t ended_ = 0;
    bool workerLeft_ = false;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

// Created by the first HTTP client (under the SDK's lock), before any exchange exists, so the
// HTTP library's own calls from its threads only ever read it. Deliberately never deleted:
// deleting the event loop deletes the handlers still queued in it, and with them the pending
// tasks of their exchanges, whose continuations the task library then runs, asking for a pool
// again while the process exits. At exit the pool is only stopped.
threadpool_impl* s_shared = nullptr;

// Live HTTP clients, and the lock under which they are counted and the pool grows. Clients
// come and go on any thread (an SDK context ends its agents while others may start).
std::mutex s_leasesMutex;
std::size_t s_leases = 0;

// Whether OpenSSL's shutdown stops the pool: registered once for the process and the children
// it forks, which inherit the registration.
bool s_stopRegistered = false;

// A forked child has none of the pool's workers, and a parent thread may have held the lease
// lock at the fork. The child leaves its parent's pool as it is, never stopped nor joined (that
// would wait for threads it does not have; kept reachable so that leak checks do not take it
// for lost), and makes a pool of its own with its first client.
threadpool_impl* s_parentsPool = nullptr;

void forgetParentsPool() {
    if (s_shared) {
        s_parentsPool = s_shared;
    }
    s_shared = nullptr;
    s_leases = 0;
    // The lock holds nothing but its own bytes, so a fresh one made in place loses nothing.
    new (&s_leasesMutex) std::mutex;
}

[[maybe_unused]] const int s_poolAfterFork = ::pthread_atfork(nullptr, nullptr, forgetParentsPool);

// How long the exit waits for the workers to end: each finishes the handler it runs, work of a
// processor (a handshake's step, a body's piece) once term aborted the exchanges.
constexpr std::chrono::seconds kLongestWorkerEnd{10};

void stopSharedPool() {
    if (s_shared) {
        s_shared->stopAndJoinWithin(kLongestWorkerEnd);
    }
}

// Stops the pool when this library's static objects go, in case OpenSSL's shutdown (below)
// did not run first.
struct SharedPoolStopper {
    ~SharedPoolStopper() { stopSharedPool(); }
} const s_sharedPoolStopper;

threadpool_impl& sharedPool() {
    if (!s_shared) {
        s_shared = new threadpool_impl(1);
        // The workers run TLS handshakes, and OpenSSL keeps state per thread that it releases
        // when the thread ends; so the pool is stopped, and its workers joined, first thing in
        // OpenSSL's own shutdown at exit. OpenSSL registers that shutdown with atexit when it
        // is first initialised. Doing that here, as the first client is built, and not at the
        // first TLS connection, keeps the pool running for the SDK's exit handler (registered
        // after the clients), which still stops the agents and waits for their exchanges.
        if (!s_stopRegistered) {
            OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
            s_stopRegistered = OPENSSL_atexit(stopSharedPool) == 1;
        }
    }
    return *s_shared;
}

}  // namespace

// Takes the place of the HTTP library's own pool in the agent's private copy of the library,
// which is built without it; libvelanor exports neither, so a host's copy keeps its own pool.
crossplat::threadpool& crossplat::threadpool::shared_instance() { return sharedPool(); }

// A pool apart from the shared one, for whoever wants workers of their own.
std::unique_ptr<crossplat::threadpool> crossplat::threadpool::construct(std::size_t workers) {
    return std::make_unique<threadpool_impl>(workers);
}

namespace vln {
namespace agent {
namespace http {

WorkerPoolLease::WorkerPoolLease() {
    threadpool_impl& pool = sharedPool();
    std::lock_guard<std::mutex> lock(s_leasesMutex);
    ++s_leases;
    try {
        while (pool.size() < s_leases + 1) {
            pool.addWorker();
        }
    } catch (...) {
        --s_leases;
        throw;
    }
}

WorkerPoolLease::~WorkerPoolLease() {
    std::lock_guard<std::mutex> lock(s_leasesMutex);
    --s_leases;
}

std::size_t threadpool_size() {
    std::lock_guard<std::mutex> lock(s_leasesMutex);
    return s_shared != nullptr ? s_shared->size() : 0;
}

}  // namespace http
}  // namespace agent
}  // namespace vln
