#include "agent/trust/TrustReader.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include <openssl/crypto.h>

#include "agent/concurrency/ProcessLocal.h"

namespace vln {
namespace agent {
namespace trust {

struct TrustReader::Place::Shared {
    // Held while the fields below change or are read; never across a read.
    std::mutex mutex;
    std::condition_variable changed;
    // A read runs (or is stuck) on its thread.
    bool busy = false;
    // The read under way is in a call into the system, which may never return, since
    // systemCallStart; else it parses.
    bool inSystem = false;
    std::chrono::steady_clock::time_point systemCallStart;
    // A read found the process's exit begun and never ran.
    bool exitBegan = false;
    // Reads started and ended so far: a waiter knows its own by its number.
    std::uint64_t started = 0;
    std::uint64_t ended = 0;
    // The file or directory the read under way is in.
    std::string place;
};

namespace {
// The innermost collection of the thread's given-up reads, and the read the thread runs inside
// OpenSSL's gate (outside its system calls); pointers, so that no thread-local destructor is
// registered.
thread_local AbandonedReads* innermostAbandonedReads = nullptr;
thread_local TrustReader::Place::Shared* readInsideGate = nullptr;

// The gate of the reads into OpenSSL: twice the reads inside it, and whether the process's exit
// closed it. A forked child has none of its parent's reads.
constexpr unsigned kClosed = 1;
constexpr unsigned kOneInside = 2;
std::atomic<unsigned> s_gate{0};
// How long a read's call into the system may last and still count as a read making its way (a
// regular file's read, say) when its waiter's deadline comes: one that lasts longer may never
// return.
constexpr std::chrono::seconds kSystemCallGrace{1};
// How often the exit looks whether the reads inside the gate left: they parse, and end.
constexpr std::chrono::milliseconds kGatePoll{1};
// How long the exit waits for them at most: parsing takes milliseconds, a large bundle on a loaded
// machine seconds; a read still inside after that waits for a lock it never gets.
constexpr std::chrono::seconds kLongestParsingAtExit{10};

void forgetParentsReads() { s_gate.store(0); }

[[maybe_unused]] const int s_readsAfterFork = ::pthread_atfork(nullptr, nullptr, forgetParentsReads);

// First thing in OpenSSL's shutdown at exit, before it frees its state: no read enters from now
// on, and the ones parsing end.
void closeGateAtExit() {
    s_gate.fetch_or(kClosed);
    const auto deadline = std::chrono::steady_clock::now() + kLongestParsingAtExit;
    while (s_gate.load() != kClosed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kGatePoll);
    }
}

bool enterGate() {
    unsigned state = s_gate.load();
    do {
        if ((state & kClosed) != 0) {
            return false;
        }
    } while (!s_gate.compare_exchange_weak(state, state + kOneInside));
    return true;
}

void leaveGate() { s_gate.fetch_sub(kOneInside); }

// The thread of a read that the process's exit overtook: it never returns into OpenSSL, nor
// frees what it holds of it; the process ends it.
[[noreturn]] void stopForGood() {
    for (;;) {
        ::pause();
    }
}

void setInSystem(TrustReader::Place::Shared& read, bool inSystem) {
    std::lock_guard<std::mutex> guard(read.mutex);
    read.inSystem = inSystem;
    read.systemCallStart = std::chrono::steady_clock::now();
    read.changed.notify_all();
}

std::shared_ptr<const TrustReader>* makeProcessReader() {
    return new std::shared_ptr<const TrustReader>(std::make_shared<TrustReader>());
}

ProcessLocal<std::shared_ptr<const TrustReader>, makeProcessReader> s_processReader;
}  // namespace

TrustWait::TrustWait(pplx::cancellation_token cancellation, std::chrono::milliseconds bound,
                     std::chrono::milliseconds timeout)
    : cancellation_(std::move(cancellation)), bound_(bound), timeout_(std::max(bound, timeout)) {}

std::chrono::steady_clock::time_point TrustWait::start() const {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto started = start_.load();
    if (started == 0 && start_.compare_exchange_strong(started, now)) {
        started = now;
    }
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(started));
}

void TrustReader::Place::at(const std::string& path) {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->place = path;
}

TrustReader::SystemCall::SystemCall() : outsideForkGate_(), read_(readInsideGate) {
    if (read_ == nullptr) {
        return;
    }
    readInsideGate = nullptr;
    leaveGate();
    setInSystem(*read_, true);
}

TrustReader::SystemCall::~SystemCall() {
    if (read_ == nullptr) {
        return;
    }
    if (!enterGate()) {
        stopForGood();
    }
    readInsideGate = read_;
    setInSystem(*read_, false);
}

TrustReader::TrustReader() : shared_(std::make_shared<Place::Shared>()) {
    static const bool gateClosedAtExit = OPENSSL_atexit(closeGateAtExit) == 1;
    static_cast<void>(gateClosedAtExit);
}

const std::shared_ptr<const TrustReader>& TrustReader::ofProcess() { return s_processReader.get(); }

TrustReader::Outcome TrustReader::run(Read read, const TrustWait& wait, std::string& where) const {
    const ForkGate::Outside outsideForkGate;
    const std::shared_ptr<Place::Shared> shared = shared_;
    const pplx::cancellation_token& cancellation = wait.cancellation();
    // Registered before the lock is taken: a token already cancelled runs the callback at once.
    const bool cancellable = cancellation.is_cancelable();
    pplx::cancellation_token_registration registration;
    if (cancellable) {
        registration = cancellation.register_callback([shared] {
            std::lock_guard<std::mutex> guard(shared->mutex);
            shared->changed.notify_all();
        });
    }
    Outcome outcome = Outcome::queued;
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        const auto cancelled = [&] { return cancellation.is_canceled() || shared->exitBegan; };
        // Until the deadline, or, while the read under way makes its way (it parses, or its call
        // into the system began less than the grace ago), until the exchange's time-out.
        const auto waitUntil = [&](const auto& done) {
            for (;;) {
                if (done() || cancelled()) {
                    return done();
                }
                const auto now = std::chrono::steady_clock::now();
                const auto graceEnd = shared->systemCallStart + kSystemCallGrace;
                const bool makingItsWay = shared->busy && (!shared->inSystem || now < graceEnd);
                auto until = makingItsWay ? wait.parsingDeadline() : wait.deadline();
                if (now >= until) {
                    return false;
                }
                // A call into the system that outlasts its grace may never return: look again then.
                if (shared->busy && shared->inSystem) {
                    until = std::min(until, std::max(graceEnd, wait.deadline()));
                }
                shared->changed.wait_until(lock, until);
            }
        };
        if (waitUntil([&] { return !shared->busy; }) && !cancelled()) {
            shared->busy = true;
            shared->inSystem = false;
            shared->place.clear();
            const std::uint64_t ticket = ++shared->started;
            try {
                std::thread([shared, read = std::move(read)]() mutable {
                    if (!enterGate()) {
                        {
                            std::lock_guard<std::mutex> guard(shared->mutex);
                            shared->exitBegan = true;
                            shared->changed.notify_all();
                        }
                        stopForGood();
                    }
                    readInsideGate = shared.get();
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
                    // Its state in OpenSSL goes now, not in a key destructor that could run while
                    // the process's exit frees OpenSSL.
                    OPENSSL_thread_stop();
                    readInsideGate = nullptr;
                    leaveGate();
                    std::lock_guard<std::mutex> guard(shared->mutex);
                    shared->busy = false;
                    shared->inSystem = false;
                    ++shared->ended;
                    shared->changed.notify_all();
                }).detach();
                outcome = waitUntil([&] { return shared->ended >= ticket; }) ? Outcome::ran : Outcome::stillReading;
            } catch (const std::exception&) {
                // No thread (or no memory for the read's copy): nothing was read, and nothing is
                // stuck.
                shared->busy = false;
                --shared->started;
            }
        }
        if (outcome != Outcome::ran) {
            if (cancelled()) {
                outcome = Outcome::cancelled;
            }
            where = shared->busy ? shared->place : std::string();
        }
    }
    if (cancellable) {
        cancellation.deregister_callback(registration);
    }
    return outcome;
}

AbandonedReads::AbandonedReads(const TrustWait& wait) : outer_(innermostAbandonedReads), wait_(wait) {
    innermostAbandonedReads = this;
}

AbandonedReads::~AbandonedReads() { innermostAbandonedReads = outer_; }

void AbandonedReads::note(const std::string& path, TrustReader::Outcome outcome) {
    AbandonedReads* const reads = innermostAbandonedReads;
    if (reads == nullptr) {
        return;
    }
    std::string& paths = outcome == TrustReader::Outcome::queued ? reads->queued_ : reads->stillReading_;
    // The later look-ups of a handshake find the same read in the way.
    if ((", " + paths + ", ").find(", " + path + ", ") != std::string::npos) {
        return;
    }
    if (!paths.empty()) {
        paths += ", ";
    }
    paths += path;
}

const TrustWait* AbandonedReads::wait() {
    const AbandonedReads* const reads = innermostAbandonedReads;
    return reads != nullptr ? &reads->wait_ : nullptr;
}

}  // namespace trust
}  // namespace agent
}  // namespace vln
