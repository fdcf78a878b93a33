#include "agent/trust/TrustReader.h"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include <openssl/crypto.h>

namespace vln {
namespace agent {
namespace trust {

struct TrustReader::Place::Shared {
    // Held while the fields below change or are read; never across a read.
    std::mutex mutex;
    std::condition_variable changed;
    // A read runs (or is stuck) on its thread.
    bool busy = false;
    // Reads started and ended so far: a waiter knows its own by its number.
    std::uint64_t started = 0;
    std::uint64_t ended = 0;
    // The file or directory the read under way is in.
    std::string place;
};

namespace {
// The innermost collection of the thread's given-up reads; a pointer, so that no thread-local
// destructor is registered.
thread_local AbandonedReads* innermostAbandonedReads = nullptr;

// How long the process's exit waits for the reads under way before OpenSSL frees its state: a
// read still running then is one stuck in the system (a pipe nobody writes), which touches
// nothing of OpenSSL's while it stays stuck.
constexpr std::chrono::milliseconds kExitWait{1000};
constexpr std::chrono::milliseconds kExitPoll{1};

// The reads under way in the process, on threads of their own; a forked child has none of its
// parent's.
std::atomic<int> s_readsUnderWay{0};

void forgetParentsReads() { s_readsUnderWay.store(0); }

[[maybe_unused]] const int s_readsAfterFork = ::pthread_atfork(nullptr, nullptr, forgetParentsReads);

// Run first thing in OpenSSL's shutdown at exit: a read that is parsing a file ends before the
// state it parses with goes.
void waitForReadsAtExit() {
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    while (s_readsUnderWay.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kExitPoll);
    }
}

void countReadStarting() {
    static const bool exitWaitRegistered = OPENSSL_atexit(waitForReadsAtExit) == 1;
    static_cast<void>(exitWaitRegistered);
    s_readsUnderWay.fetch_add(1);
}
}  // namespace

void TrustReader::Place::at(const std::string& path) {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->place = path;
}

TrustReader::TrustReader(std::chrono::milliseconds bound) : bound_(bound), shared_(std::make_shared<Place::Shared>()) {}

bool TrustReader::run(Read read, const pplx::cancellation_token& cancellation, std::string& stuckIn) const {
    const std::shared_ptr<Place::Shared> shared = shared_;
    // Registered before the lock is taken: a token already cancelled runs the callback at once.
    const bool cancellable = cancellation.is_cancelable();
    pplx::cancellation_token_registration registration;
    if (cancellable) {
        registration = cancellation.register_callback([shared] {
            std::lock_guard<std::mutex> guard(shared->mutex);
            shared->changed.notify_all();
        });
    }
    bool ran = false;
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        const auto deadline = std::chrono::steady_clock::now() + bound_;
        const auto cancelled = [&cancellation] { return cancellation.is_canceled(); };
        if (shared->changed.wait_until(lock, deadline, [&] { return !shared->busy || cancelled(); }) && !cancelled()) {
            shared->busy = true;
            shared->place.clear();
            const std::uint64_t ticket = ++shared->started;
            countReadStarting();
            try {
                std::thread([shared, read = std::move(read)]() mutable {
                    {
                        Read running = std::move(read);
                        Place place(shared);
                        try {
                            running(place);
                        } catch (...) {
                            // Without memory the read ends with what it had read; its waiter looks
                            // at the store, not at the read.
                        }
                        // Its references (to a store, say) go before it counts as ended: the
                        // waiter, which may drop the last one, comes after them.
                        running = nullptr;
                    }
                    {
                        std::lock_guard<std::mutex> guard(shared->mutex);
                        shared->busy = false;
                        ++shared->ended;
                        shared->changed.notify_all();
                    }
                    // Its state in OpenSSL goes now, not in a key destructor that could run while
                    // the process's exit frees OpenSSL.
                    OPENSSL_thread_stop();
                    s_readsUnderWay.fetch_sub(1);
                }).detach();
                ran = shared->changed.wait_until(lock, deadline, [&] {
                    return shared->ended >= ticket || cancelled();
                }) && shared->ended >= ticket;
            } catch (const std::exception&) {
                // No thread (or no memory for the read's copy): nothing was read, and nothing is
                // stuck.
                s_readsUnderWay.fetch_sub(1);
                shared->busy = false;
                --shared->started;
            }
        }
        if (!ran) {
            stuckIn = shared->busy ? shared->place : std::string();
        }
    }
    if (cancellable) {
        cancellation.deregister_callback(registration);
    }
    return ran;
}

AbandonedReads::AbandonedReads(pplx::cancellation_token cancellation)
    : outer_(innermostAbandonedReads), cancellation_(std::move(cancellation)) {
    innermostAbandonedReads = this;
}

AbandonedReads::~AbandonedReads() { innermostAbandonedReads = outer_; }

void AbandonedReads::note(const std::string& path) {
    AbandonedReads* const reads = innermostAbandonedReads;
    if (reads == nullptr) {
        return;
    }
    if (!reads->paths_.empty()) {
        reads->paths_ += ", ";
    }
    reads->paths_ += path;
}

pplx::cancellation_token AbandonedReads::cancellation() {
    const AbandonedReads* const reads = innermostAbandonedReads;
    return reads != nullptr ? reads->cancellation_ : pplx::cancellation_token::none();
}

}  // namespace trust
}  // namespace agent
}  // namespace vln
