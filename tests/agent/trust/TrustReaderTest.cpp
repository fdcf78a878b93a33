#include "agent/trust/TrustReader.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pplx/pplxtasks.h>

namespace vln {
namespace {

using agent::trust::AbandonedReads;
using agent::trust::TrustReader;
using agent::trust::TrustWait;
using std::chrono::milliseconds;

// A call into the system on the reader's thread that lasts until the test lets it return.
struct HeldSystemCall {
    std::atomic<bool> inside{false};
    std::atomic<bool> released{false};

    void enter() {
        const TrustReader::SystemCall call;
        inside.store(true);
        while (!released.load()) {
            std::this_thread::sleep_for(milliseconds(1));
        }
    }
    void waitUntilInside() const {
        while (!inside.load()) {
            std::this_thread::sleep_for(milliseconds(1));
        }
    }
};

// A wait whose deadline has passed by the time the read is in its call: only a read still making
// its way is waited for, up to the exchange's time-out.
TrustWait pastDeadline() {
    return TrustWait(pplx::cancellation_token::none(), milliseconds(0), std::chrono::seconds(30));
}

// A call into the system that returns soon after it began (a large file's read of its next
// bytes) is a read making its way, even with the waiter's deadline gone: the waiter sees it end.
TEST(TrustReaderTest, AReadInACallThatBeganJustNowIsWaitedForPastTheDeadline) {
    const auto reader = std::make_shared<TrustReader>();
    const auto call = std::make_shared<HeldSystemCall>();
    std::thread releaser([call] {
        call->waitUntilInside();
        call->released.store(true);
    });
    const TrustWait wait = pastDeadline();
    std::string where;
    const TrustReader::Outcome outcome = reader->run([call](TrustReader::Place&) { call->enter(); }, wait, where);
    releaser.join();
    EXPECT_EQ(outcome, TrustReader::Outcome::ran) << where;
}

// A call that outlasts its grace (a pipe nobody writes) may never return: past the deadline, the
// waiter gives up on it, naming where it is stuck, and the read goes on to its end later.
TEST(TrustReaderTest, AReadLongerInACallThanItsGraceIsGivenUpAtTheDeadline) {
    const auto reader = std::make_shared<TrustReader>();
    const auto call = std::make_shared<HeldSystemCall>();
    const TrustWait wait = pastDeadline();
    std::string where;
    const TrustReader::Outcome outcome = reader->run(
        [call](TrustReader::Place& place) {
            place.at("/stuck/fifo.pem");
            call->enter();
        },
        wait, where);
    call->released.store(true);
    EXPECT_EQ(outcome, TrustReader::Outcome::stillReading);
    EXPECT_EQ(where, "/stuck/fifo.pem");
    // The read ends once released: the next one runs.
    const TrustWait next(pplx::cancellation_token::none(), std::chrono::seconds(30), std::chrono::seconds(30));
    EXPECT_EQ(reader->run([](TrustReader::Place&) {}, next, where), TrustReader::Outcome::ran);
}

// Each path is noted once in its list, whatever the paths before it: a path one character shorter
// than the list (the look-ups of one handshake note many) is no exception.
TEST(AbandonedReadsTest, EachPathIsNotedOnceWhateverThePathsBeforeIt) {
    struct Case {
        std::vector<std::string> noted;
        std::string listed;
    };
    const Case cases[] = {
        {{"/a/bc", "/a/b"}, "/a/bc, /a/b"},
        {{"/a/b", "/a/bc", "/a/b"}, "/a/b, /a/bc"},
        {{"/a/bc", "/a/b", "/a/bc", "/a/b"}, "/a/bc, /a/b"},
        {{"x/a", "/a"}, "x/a, /a"},
    };
    const TrustWait wait(pplx::cancellation_token::none(), milliseconds(1), milliseconds(1));
    for (const Case& row : cases) {
        const AbandonedReads reads(wait);
        for (const std::string& path : row.noted) {
            AbandonedReads::note(path, TrustReader::Outcome::stillReading);
        }
        EXPECT_EQ(reads.stillReading(), row.listed) << row.noted.front();
        EXPECT_EQ(reads.queued(), "");
    }
}

}  // namespace
}  // namespace vln
