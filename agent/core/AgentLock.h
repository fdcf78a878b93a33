#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

#include "agent/concurrency/StripedSharedMutex.h"

namespace vln {
namespace agent {

// The lock of one agent: held exclusively around every timed action (but the purge check),
// every controller completion and every operation that creates or configures; shared by the
// operations that only report into registries safe for concurrent reports.
//
// Lock order: SDK context lock -> agent lock -> metric container mutexes -> metric registry
// mutex. Nothing that runs under the agent lock (timed actions, completions, delegate
// callbacks) may take the SDK context's lock: the context stops agents while holding it.
//
// Functions that rely on the lock say so in their signature by taking one of the proofs
// below, which can only be made from a held lock.
//
// Every transaction and exit call of every application thread takes it shared, so it is
// striped: threads holding it shared share no memory, and a waiting writer holds new readers
// back (a thread must never take it shared twice).
class AgentLock {
public:
    AgentLock() = default;
    AgentLock(const AgentLock&) = delete;
    AgentLock& operator=(const AgentLock&) = delete;

private:
    friend class ExclusiveAgentLock;
    friend class SharedAgentLock;
    // What it guards is said where the agent holds it (the native agent's agentLock_).
    StripedSharedMutex mutex_;
};

// The agent lock held exclusively for the life of this object. Once released, it runs what its
// thread left for after it (runAfterExclusiveAgentLock).
class ExclusiveAgentLock {
public:
    explicit ExclusiveAgentLock(AgentLock& lock);
    ExclusiveAgentLock(const ExclusiveAgentLock&) = delete;
    ExclusiveAgentLock& operator=(const ExclusiveAgentLock&) = delete;
    ~ExclusiveAgentLock();

private:
    StripedSharedMutex& mutex_;
};

// The agent lock held shared for the life of this object. Once released, it runs what its
// thread left for after it (runAfterSharedAgentLock).
class SharedAgentLock {
public:
    explicit SharedAgentLock(AgentLock& lock);
    SharedAgentLock(const SharedAgentLock&) = delete;
    SharedAgentLock& operator=(const SharedAgentLock&) = delete;
    ~SharedAgentLock();

private:
    StripedSharedMutex& mutex_;
    const std::size_t stripe_;
};

// Runs the work once this thread has released the agent lock it holds shared, or at once when
// it holds none. Slow work at the end of a request (compressing its snapshot) then keeps no
// writer, and so no other application thread, waiting. The work must not throw.
void runAfterSharedAgentLock(std::function<void()> work);

// Runs the work once this thread has released the agent lock it holds exclusively, or at once
// when it holds none. What a controller answer replaced is then freed while application
// threads run again. The work must not throw.
void runAfterExclusiveAgentLock(std::function<void()> work);

// Proof that the caller holds the agent lock exclusively. Pass it on by value; it is only
// valid while the lock it was made from is held.
class AgentLockExclusive {
public:
    AgentLockExclusive(const ExclusiveAgentLock&) {}  // NOLINT: a held lock is the proof
};

// Proof that the caller holds the agent lock, shared or exclusive.
class AgentLockHeld {
public:
    AgentLockHeld(const SharedAgentLock&) {}     // NOLINT: a held lock is the proof
    AgentLockHeld(const ExclusiveAgentLock&) {}  // NOLINT
    AgentLockHeld(AgentLockExclusive) {}         // NOLINT: exclusive implies held
};

}  // namespace agent
}  // namespace vln
