#include "agent/http/WorkerPool.h"

#include <memory>
#include <vector>

#include <boost/asio/detail/thread.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/crypto.h>
#include <pplx/threadpool.h>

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

    // Handlers still queued are discarded, not run.
    ~threadpool_impl() override { stopAndJoin(); }

    void addWorker() {
        // Room first, so that a started thread is never left without an owner.
        threads_.reserve(threads_.size() + 1);
        threads_.push_back(std::make_unique<boost::asio::detail::thread>([this] { runWorker(); }));
    }

    std::size_t size() const { return threads_.size(); }

private:
    void runWorker() {
        for (;;) {
            try {
                m_service.run();
                return;
            } catch (...) {
                // A failing handler must not take the host application down; the worker
                // goes back to serving the loop.
            }
        }
    }

    void stopAndJoin() {
        m_service.stop();
        for (auto& thread : threads_) {
            thread->join();
        }
        work_.reset();
        threads_.clear();
    }

    std::vector<std::unique_ptr<boost::asio::detail::thread>> threads_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

// Created by the first HTTP client (under the SDK's lock), before any exchange exists, so the
// HTTP library's own calls from its threads only ever read it.
std::unique_ptr<threadpool_impl> s_shared;

void stopSharedPool() {
    s_shared.reset();
}

threadpool_impl& sharedPool() {
    if (!s_shared) {
        s_shared = std::make_unique<threadpool_impl>(1);
        // The workers run TLS handshakes, and OpenSSL keeps state per thread that it releases
        // when the thread ends. At exit OpenSSL may shut down before this file's static
        // objects go, after which that state could no longer be released; so the pool is
        // also stopped, and its workers joined, first thing in OpenSSL's own shutdown.
        OPENSSL_atexit(stopSharedPool);
    }
    return *s_shared;
}

}  // namespace

// Replaces the HTTP library's own definition: libvelanor exports it, and the library calls it
// through its procedure linkage table.
crossplat::threadpool& crossplat::threadpool::shared_instance() {
    return sharedPool();
}

namespace vln {
namespace agent {
namespace http {

void expand_threadpool() {
    sharedPool().addWorker();
}

std::size_t threadpool_size() {
    return s_shared ? s_shared->size() : 0;
}

}  // namespace http
}  // namespace agent
}  // namespace vln
