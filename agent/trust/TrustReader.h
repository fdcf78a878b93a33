#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <pplx/pplxtasks.h>

#include "agent/concurrency/ForkGate.h"

namespace vln {
namespace agent {
namespace trust {

// What one exchange may wait for its trust reads and issuer look-ups together: its deadline is
// set at its first wait, and every wait after uses what is left of it. A read that is parsing
// (inside OpenSSL, busy on a processor, sure to end) is waited for up to the exchange's own
// time-out instead, as is one whose call into the system began less than a second ago (each read
// of a large file's bytes is one); a read longer in the system (open, stat, read of a file) may
// never return, and is waited for until the deadline alone. No wait goes past the cancellation.
class TrustWait {
public:
    TrustWait(pplx::cancellation_token cancellation, std::chrono::milliseconds bound,
              std::chrono::milliseconds timeout);
    TrustWait(const TrustWait&) = delete;
    TrustWait& operator=(const TrustWait&) = delete;

    const pplx::cancellation_token& cancellation() const { return cancellation_; }
    std::chrono::milliseconds bound() const { return bound_; }
    // The first call sets the start of the exchange's waits.
    std::chrono::steady_clock::time_point deadline() const { return start() + bound_; }
    std::chrono::steady_clock::time_point parsingDeadline() const { return start() + timeout_; }

private:
    std::chrono::steady_clock::time_point start() const;

    const pplx::cancellation_token cancellation_;
    const std::chrono::milliseconds bound_;
    const std::chrono::milliseconds timeout_;
    mutable std::atomic<std::chrono::steady_clock::rep> start_{0};
};

// Runs the reads of trust files and directories one at a time, each on a thread of its own that
// nobody joins, while the thread that needs it waits a bounded time (a TrustWait). open() and
// read() of a pipe nobody writes, or of a network file system that hangs, cannot be
// interrupted: such a read keeps its thread for ever and nothing else (no lock, nothing a term
// or the process's exit waits for); the reads that come after it wait for it first, and their
// waiters give up at their deadline, naming the file or directory it is stuck in. A read that
// began keeps going after its waiter gave up, to its end.
//
// A read parses inside OpenSSL only through the process's gate, which the process's exit closes
// first thing in OpenSSL's shutdown, then waits for the reads inside it (parsing, which ends), 10 s
// at most: in a forked child, a read may wait for an OpenSSL lock that a thread of the parent the
// child does not have held at the fork (a host's thread using OpenSSL itself), and never end.
// Each call a read makes into the system goes out of the gate (SystemCall): the exit does not
// wait for it, and a call that returns after the gate closed stops its thread there for good,
// so that nothing touches OpenSSL's state once it is being freed. Every member may be called
// from any thread; a read may outlive the reader.
class TrustReader {
public:
    // Where the reads of the reader are; a read says each file or directory it goes into.
    class Place {
    public:
        // What the reads of one reader and their waiters share.
        struct Shared;

        void at(const std::string& path);

    private:
        friend class TrustReader;
        explicit Place(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        const std::shared_ptr<Shared> shared_;
    };
    // What a read reaches must stay valid until it returns, whenever that is: it holds its own
    // references (to the store it fills, say), never the waiter's.
    using Read = std::function<void(Place& place)>;

    // Around a call into the system made inside an OpenSSL call (the stream OpenSSL parses reads
    // its file): out of the fork gate (agent/concurrency/ForkGate.h) while it lasts, on any
    // thread, so that no fork waits for it. On a reader's thread also out of OpenSSL's gate, and
    // back in at its end, or, once the process's exit began, never back: the thread stops there,
    // out of both gates.
    class SystemCall {
    public:
        SystemCall();
        ~SystemCall();
        SystemCall(const SystemCall&) = delete;
        SystemCall& operator=(const SystemCall&) = delete;

    private:
        const ForkGate::Outside outsideForkGate_;
        Place::Shared* const read_;
    };

    enum class Outcome {
        // The read ran to its end.
        ran,
        // The wait ended with the read under way (in the system, or parsing past the time-out).
        stillReading,
        // The wait ended before the read could start: the read before it had not ended.
        queued,
        // The wait ended with the exchange's cancellation, or the process's exit.
        cancelled,
    };

    TrustReader();

    // The reader the connections of the process share: one stuck read holds one thread in the
    // whole process, whatever the clients made and gone. A forked child makes its own.
    static const std::shared_ptr<const TrustReader>& ofProcess();

    // Runs read once the reads before it have ended and waits for it, as the wait allows, out of
    // the fork gate (the handshake's issuer look-ups wait here from inside an OpenSSL call). When
    // it did not run to its end, where names the file or directory the read under way was in
    // (this one, or the one before it it was queued behind); a read that had not started never
    // runs.
    Outcome run(Read read, const TrustWait& wait, std::string& where) const;

private:
    const std::shared_ptr<Place::Shared> shared_;
};

// What the reads waited for on the thread that makes it see of their exchange while it lives
// (the handshake's issuer look-ups, which the TLS library calls with nothing of the exchange):
// the exchange's wait, and where it collects the files and directories whose reads they gave up
// waiting for, since a look-up cannot fail with a reason of its own. Nested ones: the innermost
// counts.
class AbandonedReads {
public:
    explicit AbandonedReads(const TrustWait& wait);
    ~AbandonedReads();
    AbandonedReads(const AbandonedReads&) = delete;
    AbandonedReads& operator=(const AbandonedReads&) = delete;

    // Separated by ", "; empty while none was given up: the reads still going when their wait
    // ended, and those that had not started, queued behind the one named.
    const std::string& stillReading() const { return stillReading_; }
    const std::string& queued() const { return queued_; }
    // Adds the path to this thread's innermost collection, once; nothing when there is none.
    static void note(const std::string& path, TrustReader::Outcome outcome);
    // The wait of this thread's innermost collection; null when there is none.
    static const TrustWait* wait();

private:
    AbandonedReads* const outer_;
    const TrustWait& wait_;
    std::string stillReading_;
    std::string queued_;
};

}  // namespace trust
}  // namespace agent
}  // namespace vln
