#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <pplx/pplxtasks.h>

namespace vln {
namespace agent {
namespace trust {

// Runs the reads of trust files and directories one at a time, each on a thread of its own that
// nobody joins, while the thread that needs it waits a bounded time. open() and read() of a pipe
// nobody writes, or of a network file system that hangs, cannot be interrupted: such a read
// keeps its thread for ever and nothing else (no lock, nothing a term or the process's exit
// waits for); the reads that come after it wait for it first, and their waiters give up at
// their bound, naming the file or directory it is stuck in. Every member may be called from any
// thread; a read may outlive the reader.
class TrustReader {
public:
    // Where the reads of the reader are; a read says each file or directory it goes into.
    class Place {
    public:
        void at(const std::string& path);

    private:
        friend class TrustReader;
        struct Shared;
        explicit Place(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        const std::shared_ptr<Shared> shared_;
    };
    // What a read reaches must stay valid until it returns, whenever that is: it holds its own
    // references (to the store it fills, say), never the waiter's.
    using Read = std::function<void(Place& place)>;

    explicit TrustReader(std::chrono::milliseconds bound);

    std::chrono::milliseconds bound() const { return bound_; }

    // Runs read once the reads before it have ended and waits for it, at most the bound and
    // never past the cancellation. True once it has run; false when the wait ended first:
    // stuckIn then names the file or directory the read under way was in (this one or one
    // before it), and a read that had not started never runs.
    bool run(Read read, const pplx::cancellation_token& cancellation, std::string& stuckIn) const;

private:
    const std::chrono::milliseconds bound_;
    const std::shared_ptr<Place::Shared> shared_;
};

// What the reads waited for on the thread that makes it see of their exchange while it lives
// (the handshake's issuer look-ups, which the TLS library calls with nothing of the exchange):
// the cancellation their waits end with, and where it collects the files and directories whose
// reads they gave up waiting for, since a look-up cannot fail with a reason of its own. Nested
// ones: the innermost counts.
class AbandonedReads {
public:
    explicit AbandonedReads(pplx::cancellation_token cancellation);
    ~AbandonedReads();
    AbandonedReads(const AbandonedReads&) = delete;
    AbandonedReads& operator=(const AbandonedReads&) = delete;

    // Separated by ", "; empty while none was given up.
    const std::string& paths() const { return paths_; }
    // Adds the path to this thread's innermost collection; nothing when there is none.
    static void note(const std::string& path);
    // The cancellation of this thread's innermost collection; none when there is none.
    static pplx::cancellation_token cancellation();

private:
    AbandonedReads* const outer_;
    const pplx::cancellation_token cancellation_;
    std::string paths_;
};

}  // namespace trust
}  // namespace agent
}  // namespace vln
