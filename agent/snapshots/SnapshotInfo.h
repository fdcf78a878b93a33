#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "agent/core/Logger.h"
#include "agent/core/RepeatedLineLimit.h"
#include "agent/snapshots/SnapshotPolicy.h"

namespace velanor {
namespace pb {
namespace Agent {
class DiagnosticSession;
}  // namespace Agent
}  // namespace pb
}  // namespace velanor

namespace vln {
namespace agent {

// The summary of a diagnostic session the controller was asked for by hand.
extern const char* const kOnDemandDiagnosticSummaryMessage;

// The snapshot bookkeeping of one business transaction: the minute counter of periodic
// snapshots, the diagnostic session (on demand or automatic) with its per-minute quota, the
// quiet time between automatic sessions and the per-minute quota of error snapshots. It owns the
// transaction's snapshot policy.
//
// Transaction threads ask and count while the minute's timed actions roll the counters, so the
// counters are atomics. The session's GUID, type and summary are read and, when a session's time
// is up, cleared at transaction start, which runs under the agent lock held only shared; they have
// a short lock of their own, taken for no call out.
class SnapshotInfo {
public:
    enum SessionType : std::int32_t { ON_DEMAND = 0, AUTOMATIC = 1, NONE = 2 };

    // The refusal of an error snapshot past the minute's quota, which startErrorSnapshot's
    // refusalLines thins out.
    static constexpr const char* kErrorSnapshotLimit = "Per bt error snapshot limit hit, curr/max %1% %2%";

    explicit SnapshotInfo(const Logger& logger);
    SnapshotInfo(const SnapshotInfo&) = delete;
    SnapshotInfo& operator=(const SnapshotInfo&) = delete;

    // A snapshot was started for the running diagnostic session.
    void startedSnapshot();
    // Takes one of this minute's error snapshots while fewer than the maximum were taken, and
    // logs the refusal otherwise, as far as refusalLines admits: every later error of the
    // minute is refused. Requests of one transaction end on many threads at once, so the check
    // and the count are one step.
    bool startErrorSnapshot(RepeatedLineLimit& refusalLines);
    // Gives back an error snapshot taken for a snapshot that did not start after all.
    void returnErrorSnapshot();

    // The minute roll of the session and error-snapshot counters.
    void completedOneMinute();
    // The periodic minute tick.
    void updatePeriodicSnapshotTimer();
    // A periodic snapshot is due; taking the answer consumes it.
    bool isPeriodicSnapshotRequired();
    // The same, with the frequency of a policy the caller has read already.
    bool isPeriodicSnapshotRequired(std::int32_t frequency);

    void addOnDemandSession(const velanor::pb::Agent::DiagnosticSession& session);
    void addAutomaticSession(const velanor::pb::Agent::DiagnosticSession& session, const std::string& summary);
    // Installs the session unless it is the one running.
    void update(const velanor::pb::Agent::DiagnosticSession& session, SessionType type, const std::string& summary);
    void resetSession();
    // Whether the current session still runs; ends it once its minutes are up.
    bool evaluateSession();
    // Inline: every request's start asks, and without a session the answer is no at once; only
    // the DEBUG line of the quota needs the full look then.
    bool isDiagnosticSnapshotRequired() {
        return (sessionRunning_.load() ||
                logger_.shouldLog(AGENT_CHANNEL, DEFAULT_LOG_COMPONENT_NAME, LogLevel::DEBUG)) &&
               evaluateSessionQuota();
    }

    bool canStartSLAViolationDiagnosticSession() const;
    void startSLAViolationDiagnosticSession(std::int32_t quietTimeMinutes);

    std::string getDiagnosticSessionSummaryMessage() const;
    std::string sessionGuid() const;
    SessionType sessionType() const;

    SnapshotPolicy& policy() { return policy_; }
    const SnapshotPolicy& policy() const { return policy_; }

private:
    // The session's quota under sessionMutex_, with its DEBUG line.
    bool evaluateSessionQuota();
    // Both under sessionMutex_.
    void resetSessionLocked();
    bool evaluateSessionLocked();

    const Logger& logger_;
    std::atomic<std::uint32_t> errorSnapshotsThisMinute_{0};
    std::atomic<std::int32_t> sessionMinutes_{0};
    std::atomic<std::int32_t> sessionSnapshotsPerMinute_{0};
    std::atomic<std::int32_t> sessionSnapshotsThisMinute_{0};
    std::atomic<std::int32_t> periodicMinuteCounter_{0};
    std::atomic<std::int32_t> minutesSinceLastAutomaticSession_{0};
    // -1 until the first automatic session starts.
    std::atomic<std::int32_t> automaticSessionQuietMinutes_{-1};
    // Whether sessionType_ is not NONE, written with it: every thread's transactions of the
    // transaction ask at start, and without a session they need not take sessionMutex_.
    std::atomic<bool> sessionRunning_{false};

    // Guards the diagnostic session's GUID, type and summary; a leaf.
    mutable std::mutex sessionMutex_;
    // Guarded by sessionMutex_.
    std::string sessionGuid_;
    SessionType sessionType_ = NONE;
    std::string sessionSummary_;

    SnapshotPolicy policy_;
};

}  // namespace agent
}  // namespace vln
