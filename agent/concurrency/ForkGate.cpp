#include "agent/concurrency/ForkGate.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>

#include "agent/concurrency/Futex.h"
#include "agent/concurrency/ThreadEnd.h"

namespace vln {
namespace agent {

namespace {

// Out, inside, and inside while a fork sleeps until it leaves.
constexpr std::uint32_t kOut = 0;
constexpr std::uint32_t kInside = 1;
constexpr std::uint32_t kInsideWatched = 2;

// How long a fork waits at most for the other threads inside to leave. A thread that runs leaves
// after microseconds of its processor time, on a loaded machine too; a wait this long is reached
// by a thread that cannot run until the fork returned (one waiting for a lock that a thread
// interrupted by a signal handler's fork holds, or for a stopped thread that holds one), and by
// one the scheduler starves (SCHED_IDLE beside busy threads).
constexpr std::chrono::seconds kLongestWait{2};
// How often a fork looks whether a thread it waits for was stopped (by SIGSTOP or a tracer): one
// that is does not leave until someone else resumes it, which no wait can tell, so the fork gives
// up on it at once.
constexpr std::chrono::milliseconds kStoppedLookInterval{10};

pid_t threadId() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// One thread's record at the gate. Never freed, as a fork reads every slot at any moment: a
// thread's end gives its slot back for another thread to take.
struct alignas(64) GateSlot {
    constexpr GateSlot() = default;

    // kOut, kInside or kInsideWatched; the word a fork sleeps on.
    std::atomic<std::uint32_t> state{kOut};
    // The kernel's id of the thread holding the slot, set as it takes it, so that a fork can see
    // whether that thread was stopped.
    std::atomic<pid_t> thread{0};
    // Whether a thread holds the reserve slot; the word a thread waiting for it sleeps on.
    std::atomic<std::uint32_t> taken{0};
    // The slot made before this one; set before the slot is published, never changed.
    GateSlot* next = nullptr;
    // The next free slot while this one is free; written only by the thread that frees it.
    std::atomic<GateSlot*> nextFree{nullptr};
};

// Held for one pass at a time by a thread that could not get a slot of its own (no memory for
// one), so that every thread can pass.
GateSlot reserveSlot;
// Every slot, newest first, the reserve last; only ever grows.
std::atomic<GateSlot*> gateSlots{&reserveSlot};

// The free slots but the reserve, as a stack whose top is one word: the top's address and a
// count of the pushes and pops, so that a thread whose pop was overtaken by others that took the
// same top away and gave it back fails its exchange instead of installing a stale next slot
// (ABA). Lock-free, as a signal handler may pass the gate. A slot's address is below 2^47 (the
// x86-64 user space without 5-level paging) and a multiple of 64, so 41 bits hold it and 23 the
// count.
constexpr int kSlotAddressBits = 47;
constexpr int kSlotAlignmentBits = 6;
constexpr int kSlotBits = kSlotAddressBits - kSlotAlignmentBits;
static_assert(alignof(GateSlot) == std::uint64_t{1} << kSlotAlignmentBits);
std::atomic<std::uint64_t> freeSlots{0};

GateSlot* slotOf(std::uint64_t top) noexcept {
    const std::uint64_t address = (top & ((std::uint64_t{1} << kSlotBits) - 1)) << kSlotAlignmentBits;
    return reinterpret_cast<GateSlot*>(address);
}

std::uint64_t topOf(GateSlot* slot, std::uint64_t before) noexcept {
    const std::uint64_t count = (before >> kSlotBits) + 1;
    return (count << kSlotBits) | (reinterpret_cast<std::uintptr_t>(slot) >> kSlotAlignmentBits);
}

GateSlot* popFreeSlot() noexcept {
    std::uint64_t top = freeSlots.load(std::memory_order_acquire);
    for (GateSlot* slot = slotOf(top); slot != nullptr; slot = slotOf(top)) {
        // A slot is never freed, so its next free one can be read even once another thread took it.
        if (freeSlots.compare_exchange_weak(top, topOf(slot->nextFree.load(std::memory_order_relaxed), top),
                                            std::memory_order_acquire, std::memory_order_acquire)) {
            return slot;
        }
    }
    return nullptr;
}

void pushFreeSlot(GateSlot& slot) noexcept {
    std::uint64_t top = freeSlots.load(std::memory_order_relaxed);
    do {
        slot.nextFree.store(slotOf(top), std::memory_order_relaxed);
    } while (
        !freeSlots.compare_exchange_weak(top, topOf(&slot, top), std::memory_order_release, std::memory_order_relaxed));
}

// Forks from their prepare step until they returned. Two threads' forks may be under way at once:
// the first to return must leave the gate closed for the other. The word threads arriving at the
// closed gate sleep on.
std::atomic<std::uint32_t> forksUnderWay{0};

// The thread's state at the gate: plain and never destroyed, so valid whenever read, also by a
// log write from a thread-local destructor that runs at the thread's end.
// How many gates the thread is inside.
thread_local int depth = 0;
// The slot the thread marks, held for the thread's life (owned) or for its current pass only.
thread_local GateSlot* ownSlot = nullptr;
thread_local bool slotOwned = false;
// The thread's forks between their prepare step and their parent or child step: more than one
// only when a signal handler forked in the middle of its thread's fork.
thread_local std::uint32_t forksOfThisThread = 0;
// Bit n set: the thread's fork under way with n others before it copied the process while some
// thread may have been inside. Forks under way on one thread end last first: a signal handler's
// fork returns before the fork it interrupted goes on.
thread_local std::uint64_t forksWithThreadsInside = 0;
constexpr std::uint32_t kForksTracked = 64;

// Set in a child forked while some thread may have been inside: the logging core's locks, and
// those of its sinks, may stay held for ever there, so no pass admits the caller to the core, in
// the child's own children too. Passes still keep forks out of what else they guard.
std::atomic<bool> coreForsaken{false};

// A free slot, else a new one; null when no memory is left for one.
GateSlot* takeFreeOrNewSlot() noexcept {
    GateSlot* const free = popFreeSlot();
    if (free != nullptr) {
        return free;
    }
    GateSlot* const made = new (std::nothrow) GateSlot;
    if (made == nullptr) {
        return nullptr;
    }
    made->next = gateSlots.load();
    while (!gateSlots.compare_exchange_weak(made->next, made)) {
    }
    return made;
}

GateSlot& takeReserveSlot() noexcept {
    std::uint32_t free = 0;
    while (!reserveSlot.taken.compare_exchange_strong(free, 1)) {
        sleepWhile(reserveSlot.taken, free);
        free = 0;
    }
    return reserveSlot;
}

void giveBack(GateSlot& slot) noexcept {
    if (&slot == &reserveSlot) {
        reserveSlot.taken.store(0);
        wakeOne(reserveSlot.taken);
    } else {
        pushFreeSlot(slot);
    }
}

// Gives the thread's owned slot back at its end; a pass under way at that moment gives it back
// when it leaves.
void giveBackAtThreadEnd() noexcept {
    slotOwned = false;
    if (ownSlot != nullptr && depth == 0) {
        giveBack(*ownSlot);
        ownSlot = nullptr;
    }
}
thread_local ThreadEndStep slotAtThreadEnd{giveBackAtThreadEnd};

// The thread keeps the slot it takes until it ends, unless its end has come already: the slot
// then serves the pass only.
GateSlot& slotOfThisThread() noexcept {
    if (ownSlot != nullptr) {
        return *ownSlot;
    }
    GateSlot* const taken = takeFreeOrNewSlot();
    slotOwned = taken != nullptr && ThreadEnd::add(slotAtThreadEnd);
    ownSlot = taken != nullptr ? taken : &takeReserveSlot();
    ownSlot->thread.store(threadId());
    return *ownSlot;
}

void leave(GateSlot& slot) noexcept {
    if (slot.state.exchange(kOut) == kInsideWatched) {
        wakeAll(slot.state);
    }
}

void sleepWhileForksUnderWay() noexcept {
    for (std::uint32_t forks = forksUnderWay.load(); forks != 0; forks = forksUnderWay.load()) {
        sleepWhile(forksUnderWay, forks);
    }
}

// Whether the thread was stopped, read from the kernel's record of it with calls a signal handler
// may make: the state follows the last ')' of /proc/self/task/<id>/stat (the thread's name before
// it, in parentheses, may hold one too). A record that cannot be read tells nothing.
bool threadStopped(pid_t thread) noexcept {
    char path[48] = "/proc/self/task/";
    char digits[16];
    int count = 0;
    for (auto left = static_cast<unsigned long>(thread); count == 0 || left != 0; left /= 10) {
        digits[count++] = static_cast<char>('0' + left % 10);
    }
    char* end = path + sizeof("/proc/self/task/") - 1;
    while (count > 0) {
        *end++ = digits[--count];
    }
    const char stat[] = "/stat";
    std::copy(stat, stat + sizeof(stat), end);
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    char record[512];
    const ssize_t got = ::read(descriptor, record, sizeof(record));
    ::close(descriptor);
    ssize_t closing = -1;
    for (ssize_t i = 0; i < got; ++i) {
        if (record[i] == ')') {
            closing = i;
        }
    }
    // ") T"
    if (closing < 0 || got - closing < 3) {
        return false;
    }
    const char state = record[closing + 2];
    return state == 'T' || state == 't';
}

// Whether the slot says out by the deadline, before its thread was seen stopped.
bool sleepUntilOut(GateSlot& slot, std::chrono::steady_clock::time_point deadline) noexcept {
    std::uint32_t state = slot.state.load();
    while (state != kOut) {
        if (state == kInside && !slot.state.compare_exchange_strong(state, kInsideWatched)) {
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        const auto left = std::min<std::chrono::steady_clock::duration>(deadline - now, kStoppedLookInterval);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const ::timespec longest{static_cast<time_t>(seconds.count()),
                                 static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
        sleepWhileAtMost(slot.state, kInsideWatched, longest);
        state = slot.state.load();
        if (state != kOut && std::chrono::steady_clock::now() - now >= left && threadStopped(slot.thread.load())) {
            return false;
        }
    }
    return true;
}

// Whether every other thread left by the deadline. The thread's own pass is never waited for: a
// fork from a signal handler may have interrupted it inside.
bool othersOutBy(std::chrono::steady_clock::time_point deadline) noexcept {
    for (GateSlot* slot = gateSlots.load(); slot != nullptr; slot = slot->next) {
        if (slot != ownSlot && !sleepUntilOut(*slot, deadline)) {
            return false;
        }
    }
    return true;
}

// Inside, or marked inside on its way in: it may hold the logging core's locks, and another thread
// inside may be waiting for them.
bool thisThreadInside() noexcept { return ownSlot != nullptr && ownSlot->state.load() != kOut; }

// Whether the thread's fork under way with the given number of others before it copied the process
// while some thread may have been inside.
bool forkedWithThreadsInside(std::uint32_t fork) noexcept {
    return fork >= kForksTracked || (forksWithThreadsInside >> fork & 1) != 0;
}

// When the library loads, before any handler its host registers afterwards.
[[maybe_unused]] const int forkStepsRegistered =
    ::pthread_atfork(ForkGate::closeForFork, ForkGate::openInParent, ForkGate::openInChild);

// The mark comes before the look at the forks, and a fork's count before its look at the marks
// (all sequentially consistent): either the thread sees the fork and steps back out, or the
// fork sees the thread inside and waits for it.
void enter(GateSlot& slot) noexcept {
    for (;;) {
        slot.state.store(kInside);
        if (forksOfThisThread > 0 || forksUnderWay.load() == 0) {
            return;
        }
        leave(slot);
        sleepWhileForksUnderWay();
    }
}

}  // namespace

ForkGate::ForkGate() noexcept : passed_(!coreForsaken.load()) {
    if (depth++ > 0) {
        return;
    }
    enter(slotOfThisThread());
}

ForkGate::~ForkGate() {
    if (--depth > 0) {
        return;
    }
    leave(*ownSlot);
    if (!slotOwned) {
        giveBack(*ownSlot);
        ownSlot = nullptr;
    }
}

// The slot stays the thread's while it is out, whether owned or taken for the pass.
ForkGate::Outside::Outside() noexcept : depth_(depth) {
    if (depth_ == 0) {
        return;
    }
    depth = 0;
    leave(*ownSlot);
}

ForkGate::Outside::~Outside() {
    if (depth_ == 0) {
        return;
    }
    enter(*ownSlot);
    depth = depth_;
}

// A thread of the parent that was stopped inside or stays inside past the bound, or the forking
// thread itself inside, leaves the child a core it must not touch; the parent goes on as before.
void ForkGate::closeForFork() noexcept {
    const std::uint32_t fork = forksOfThisThread++;
    forksUnderWay.fetch_add(1);
    const bool threadsInside = thisThreadInside() || !othersOutBy(std::chrono::steady_clock::now() + kLongestWait);
    if (fork < kForksTracked) {
        const std::uint64_t bit = std::uint64_t{1} << fork;
        forksWithThreadsInside = threadsInside ? forksWithThreadsInside | bit : forksWithThreadsInside & ~bit;
    }
}

void ForkGate::openInParent() noexcept {
    --forksOfThisThread;
    if (forksUnderWay.fetch_sub(1) == 1) {
        wakeAll(forksUnderWay);
    }
}

// The child has only the forking thread: the parent's other threads, entering, inside, waiting
// or forking themselves, do not exist here, and nothing sleeps on any word. Only the forking
// thread's own forks that are still under way (a fork from a signal handler in the middle of
// its fork) keep the gate closed.
void ForkGate::openInChild() noexcept {
    if (forkedWithThreadsInside(--forksOfThisThread)) {
        coreForsaken.store(true);
    }
    if (ownSlot != nullptr) {
        ownSlot->thread.store(threadId());
    }
    // Made anew: a take or give-back under way in the parent may have left the free slots between
    // two states.
    freeSlots.store(0);
    for (GateSlot* slot = gateSlots.load(); slot != nullptr; slot = slot->next) {
        if (slot != ownSlot) {
            slot->state.store(kOut);
            giveBack(*slot);
        }
    }
    forksUnderWay.store(forksOfThisThread);
}

bool ForkGate::closed() noexcept { return forksUnderWay.load() != 0; }

bool ForkGate::coreUsable() noexcept { return !coreForsaken.load(); }

}  // namespace agent
}  // namespace vln
