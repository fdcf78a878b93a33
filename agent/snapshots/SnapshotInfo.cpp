/*
 * Decides when snapshots may be taken: within a diagnostic session, for errors, or periodically.
 * One session at a time is held under sessionMutex_; addOnDemandSession and addAutomaticSession
 * install it, and the evaluate methods end it once its minutes are used up. The per-minute counts
 * and timers are atomics that completedOneMinute and updatePeriodicSnapshotTimer move on without
 * the lock. Time is thus measured in calls of those two methods, not read from a clock. Durations
 * and the periodic frequency are read from policy_ at each use, so a changed policy also affects a
 * session already running.
 */
#include "agent/snapshots/SnapshotInfo.h"

#include <boost/format.hpp>

#include "AppAgentConfigRequest.pb.h"
#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

const char* const kOnDemandDiagnosticSummaryMessage = "[Manual Diagnostic Session]";

namespace {

const char* const kSessionInstalled = "Diagnostic session %1% type %2% requires %3% snapshots per minute";
// The controller's logs have always read so, without a blank before "already".
const char* const kSessionAlreadyRunning = "Ignoring diagnostic session update, session %1%already running";
const char* const kResettingSession = "resetting session %1%";
const char* const kEvaluatingSession = "evaluating diagnostic session %1%";
const char* const kOnDemandMinutes = "ON_DEMAND_DIAGNOSTIC_SESSION minuteCount_ %1% configMinuteCount %2%";
const char* const kAutomaticMinutes = "AUTOMATIC_DIAGNOSTIC_SESSION minuteCount_ %1% configMinuteCount %2%";
const char* const kSessionQuota = "sessionType %1% lastMinuteSnapshotCount %2% snapshotsPerMinute %3%";
const char* const kAutomaticDisabled = "Automatic collection disabled for business transaction";
const char* const kSessionInProgress = "Skip automatic diagnostic session as session %1% is in progress";
const char* const kQuietTime = "Skip automatic diagnostic session as quiet time is in progress %1% %2%";

constexpr std::uint32_t kMaxErrorSnapshotsPerMinute = 2;
// Marks that no quiet time has been set, which lets the first automatic session start without
// waiting.
constexpr std::int32_t kNoAutomaticSessionYet = -1;

}  // namespace

SnapshotInfo::SnapshotInfo(const Logger& logger) : logger_(logger), policy_(logger) {}

void SnapshotInfo::startedSnapshot() {
    // The lock keeps a session from being installed or ended between the check and the increment.
    // Snapshots outside a session do not use up any quota.
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (sessionType_ != NONE) {
        ++sessionSnapshotsThisMinute_;
    }
}

bool SnapshotInfo::startErrorSnapshot(RepeatedLineLimit& refusalLines) {
    std::uint32_t started = errorSnapshotsThisMinute_.load();
    while (started < kMaxErrorSnapshotsPerMinute) {
        // A failed exchange reloads started, so the limit is tested again before the next try.
        // With one snapshot counted and two threads competing, one raises the count to 2 and
        // returns true; the other then sees 2 and is refused.
        if (errorSnapshotsThisMinute_.compare_exchange_weak(started, started + 1)) {
            return true;
        }
    }
    if (refusalLines.admit(logger_, AGENT_CHANNEL, LogLevel::INFO, kErrorSnapshotLimit)) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO)
            << boost::format(kErrorSnapshotLimit) % started % kMaxErrorSnapshotsPerMinute;
    }
    return false;
}

// The minute may have rolled since the snapshot was taken: the count never goes below 0.
void SnapshotInfo::returnErrorSnapshot() {
    std::uint32_t started = errorSnapshotsThisMinute_.load();
    // The body is empty because a failed exchange already puts the current count into started.
    while (started > 0 && !errorSnapshotsThisMinute_.compare_exchange_weak(started, started - 1)) {
    }
}

void SnapshotInfo::completedOneMinute() {
    // This runs on even when no session is held; installing one sets it back to 0. A session's
    // first counted minute may therefore be a partial one.
    ++sessionMinutes_;
    sessionSnapshotsThisMinute_ = 0;
    errorSnapshotsThisMinute_ = 0;
    ++minutesSinceLastAutomaticSession_;
}

void SnapshotInfo::updatePeriodicSnapshotTimer() {
    // With periodic snapshots off, the count is held at 0, so turning them on starts a full
    // interval instead of using minutes gathered before.
    if (policy_.periodicSnapshotFrequency() > 0) {
        ++periodicMinuteCounter_;
    } else {
        periodicMinuteCounter_ = 0;
    }
}

bool SnapshotInfo::isPeriodicSnapshotRequired() {
    return isPeriodicSnapshotRequired(policy_.periodicSnapshotFrequency());
}

// Despite its name this is no plain query: a true result uses up the interval, so the caller
// should ask only when ready to take the snapshot.
bool SnapshotInfo::isPeriodicSnapshotRequired(std::int32_t frequency) {
    if (frequency <= 0) {
        return false;
    }
    // Transactions start side by side: only the one that restarts the count takes the snapshot.
    std::int32_t minutes = periodicMinuteCounter_.load();
    while (minutes >= frequency) {
        // With a frequency of 10 and a count of 10, the first caller sets 0 and wins; a competing
        // caller's exchange fails, reloads 0 and leaves the loop. Surplus minutes are dropped: a
        // count of 13 also restarts at 0.
        if (periodicMinuteCounter_.compare_exchange_weak(minutes, 0)) {
            return true;
        }
    }
    return false;
}

void SnapshotInfo::addOnDemandSession(const velanor::pb::Agent::DiagnosticSession& session) {
    update(session, ON_DEMAND, kOnDemandDiagnosticSummaryMessage);
}

void SnapshotInfo::addAutomaticSession(const velanor::pb::Agent::DiagnosticSession& session,
                                       const std::string& summary) {
    update(session, AUTOMATIC, summary);
}

void SnapshotInfo::update(const velanor::pb::Agent::DiagnosticSession& session, SessionType type,
                          const std::string& summary) {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    // Receiving the running session again must not restart its minutes or its quota. A different
    // guid replaces the current session, whatever the type of either.
    if (session.sessionguid() == sessionGuid_) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kSessionAlreadyRunning) % sessionGuid_;
        return;
    }
    // The reset has to come first, as it clears the guid, type and summary that are assigned next.
    resetSessionLocked();
    sessionSnapshotsPerMinute_ = session.count();
    sessionGuid_ = session.sessionguid();
    sessionType_ = type;
    sessionRunning_.store(true);
    sessionSummary_ = summary;
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kSessionInstalled) % sessionGuid_ %
                                                            static_cast<std::int32_t>(sessionType_) %
                                                            sessionSnapshotsPerMinute_.load();
}

void SnapshotInfo::resetSession() {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    resetSessionLocked();
}

// The caller must hold sessionMutex_. Methods that already hold it call this form, because
// resetSession would lock the non-recursive mutex a second time. The per-minute quota is left in
// place; it is not consulted until another session is installed.
void SnapshotInfo::resetSessionLocked() {
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kResettingSession) % sessionGuid_;
    sessionMinutes_ = 0;
    sessionSnapshotsThisMinute_ = 0;
    sessionGuid_.clear();
    sessionSummary_.clear();
    sessionType_ = NONE;
    sessionRunning_.store(false);
}

bool SnapshotInfo::evaluateSession() {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return evaluateSessionLocked();
}

// The caller must hold sessionMutex_. This also ends an expired session, so asking can change the
// state.
bool SnapshotInfo::evaluateSessionLocked() {
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kEvaluatingSession) % sessionGuid_;
    std::int32_t configuredMinutes = 0;
    switch (sessionType_) {
        case ON_DEMAND:
            configuredMinutes = policy_.onDemandSnapshotDuration();
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE)
                << boost::format(kOnDemandMinutes) % sessionMinutes_.load() % configuredMinutes;
            break;
        case AUTOMATIC:
            configuredMinutes = policy_.onSLAViolationSnapshotCollectionDurationInMinutes();
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE)
                << boost::format(kAutomaticMinutes) % sessionMinutes_.load() % configuredMinutes;
            break;
        case NONE:
            return false;
    }
    // With 5 configured minutes, a session at 4 goes on and one at 5 is reset. A configured
    // duration of 0 ends the session at its first evaluation.
    if (configuredMinutes > sessionMinutes_.load()) {
        return true;
    }
    resetSessionLocked();
    return false;
}

bool SnapshotInfo::evaluateSessionQuota() {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kSessionQuota) % static_cast<std::int32_t>(sessionType_) % sessionSnapshotsThisMinute_.load() %
               sessionSnapshotsPerMinute_.load();
    // Expiry is evaluated first, so an outdated session is ended here even if its quota is not
    // exhausted. With a quota of 10, a count of 9 passes and 10 does not. Nothing is counted here;
    // startedSnapshot does that.
    return evaluateSessionLocked() && sessionSnapshotsThisMinute_.load() < sessionSnapshotsPerMinute_.load();
}

bool SnapshotInfo::canStartSLAViolationDiagnosticSession() const {
    if (!policy_.automaticCollectionEnabled()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kAutomaticDisabled;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        if (sessionType_ != NONE) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kSessionInProgress) % sessionGuid_;
            return false;
        }
    }
    // The quiet time is read before the minutes, the reverse of the order in which
    // startSLAViolationDiagnosticSession stores them. Whoever sees a new quiet time therefore also
    // sees the minutes restarted, not an old, large count.
    const std::int32_t quietMinutes = automaticSessionQuietMinutes_.load();
    const std::int32_t minutesSince = minutesSinceLastAutomaticSession_.load();
    // The comparison is strict because the first counted minute may be partial: with a quiet time
    // of 30, a count of 30 still refuses and 31 allows.
    if (quietMinutes == kNoAutomaticSessionYet || minutesSince > quietMinutes) {
        return true;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kQuietTime) % minutesSince % quietMinutes;
    return false;
}

// Only starts the quiet time; the session itself is installed by addAutomaticSession. The minutes
// must be reset before the quiet time is stored, as canStartSLAViolationDiagnosticSession depends
// on that order.
void SnapshotInfo::startSLAViolationDiagnosticSession(std::int32_t quietTimeMinutes) {
    minutesSinceLastAutomaticSession_ = 0;
    automaticSessionQuietMinutes_ = quietTimeMinutes;
}

std::string SnapshotInfo::getDiagnosticSessionSummaryMessage() const {
    // The summary is copied out under the lock, since update and a reset rewrite the string in
    // place.
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return sessionSummary_;
}

std::string SnapshotInfo::sessionGuid() const {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return sessionGuid_;
}

SnapshotInfo::SessionType SnapshotInfo::sessionType() const {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return sessionType_;
}

}  // namespace agent
}  // namespace vln
