#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <forward_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/circular_buffer.hpp>

#include "agent/concurrency/RelaxedValue.h"
#include "agent/core/Logger.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/core/RepeatedLineLimit.h"
#include "agent/snapshots/DiagnosticCount.h"

namespace google {
namespace protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace protobuf
}  // namespace google

namespace com {
namespace orrisant {
namespace ee {
namespace dto {
namespace pb {
class DotnetTransactionSnapshotDataWrapper;
class ProcessSnapshotData;
class RequestSegmentData;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace orrisant
}  // namespace com

namespace velanor {
namespace pb {
namespace Agent {
class ProcessSnapshotRequest;
}  // namespace Agent
}  // namespace pb
}  // namespace velanor

namespace vln {
namespace agent {

class AppAgentState;
class DiagnosticData;
struct DiagnosticErrorDetails;
class IncompleteSnapshot;

// A transaction's diagnostics with their occurrences, as its context collected them.
using SnapshotDiagnostics = std::unordered_map<const DiagnosticData*, DiagnosticCount>;

// Keeps the finished snapshots of one application agent state until the next upload.
//
// A transaction snapshot whose errors are all settled with the controller is queued at once; one
// that still waits for the registration of an error is held, for at most six upload cycles, until
// the diagnostic registry reports the last of them. Every snapshot held counts its serialised
// size into the queue's bytes, and a snapshot that would take them past
// "max-snapshot-reporter-queue-size-kb" is dropped, so the memory stays bounded also when the
// controller is out of reach.
//
// Transactions end on application threads, which queue their snapshots once they have released
// the agent lock, so every operation runs under the manager's own mutex, held for no call out
// but its log lines. Compression reads nothing of the manager and runs outside it.
class SnapshotManager {
public:
    using RequestSegmentData = com::orrisant::ee::dto::pb::RequestSegmentData;
    using ProcessSnapshotData = com::orrisant::ee::dto::pb::ProcessSnapshotData;
    using ProcessSnapshotRequest = velanor::pb::Agent::ProcessSnapshotRequest;

    static const char* const kMinLoadForDiagnosticSessionsName;

    explicit SnapshotManager(const AppAgentState& state);
    // Reviews the snapshots still held; uploads nothing.
    ~SnapshotManager();
    SnapshotManager(const SnapshotManager&) = delete;
    SnapshotManager& operator=(const SnapshotManager&) = delete;

    // Stores the call graph gzip-compressed in the snapshot. A failure of the serialiser or the
    // compressor (out of memory) is logged and leaves the snapshot without its graph.
    void compressSnapshotData(RequestSegmentData& rsd,
                              const com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper& wrapper) const;

    // Takes a finished snapshot with the diagnostics of its transaction; the entries it takes
    // over leave the map.
    void queueSnapshot(std::unique_ptr<RequestSegmentData> rsd, SnapshotDiagnostics& diagnostics, bool partialErrorInfo,
                       bool controllerLimitReached, bool hasRegisteredError);
    // The registry settled this diagnostic (registered, refused or limited).
    void onDiagnosticProcessed(const DiagnosticData& diagnostic, bool errorRegistrationLimitHit);
    // One upload cycle: held snapshots six cycles old are sent or dropped.
    void flushQueuedSnapshots();

    // Append the queued snapshots, the most recent first, and empty the queue.
    void processSnapshots(google::protobuf::RepeatedPtrField<RequestSegmentData>& rsds);
    void processSnapshots(google::protobuf::RepeatedPtrField<ProcessSnapshotData>& psds);

    std::size_t queuedSnapshotCount() const;
    std::size_t queuedProcessSnapshotCount() const;
    // The snapshots held have reached the queue's size limit, or one was turned away for lack of
    // room since the last upload; logs when so.
    bool isQueueSizeLimitReached() const;
    std::uint64_t queuedBytes() const;

    std::uint64_t minLoadForDiagnosticSessions() const;
    // Most registered error ids written into one snapshot.
    std::uint64_t errorIdsLimit() const;

    // Keeps the controller's requests, each id once and a bounded number of them.
    void setProcessSnapshotRequests(const google::protobuf::RepeatedPtrField<ProcessSnapshotRequest>& requests);
    // The oldest request: its id and its capture time in seconds.
    std::optional<std::pair<std::int64_t, std::int32_t>> popProcessSnapshotRequest();
    // Queues a process snapshot; the one being taken ends with it.
    void addProcessSnapshot(std::unique_ptr<ProcessSnapshotData> processSnapshot);
    // While a process snapshot is being taken, every transaction counts its completed requests
    // into it. Read by every request's stop, so an atomic flag outside the mutex.
    void setProcessSnapshotInProgress(bool inProgress) { processSnapshotInProgress_.store(inProgress); }
    bool isProcessSnapshotInProgress() const { return processSnapshotInProgress_.load(); }

    // Minutes after an automatic diagnostic session during which a transaction starts no other;
    // set by each configuration response that carries one. Read and written under the agent lock
    // held exclusively.
    std::int32_t slaViolationQuietMinutes = 30;

private:
    friend class IncompleteSnapshot;

    struct Queued {
        std::unique_ptr<RequestSegmentData> rsd;
        // Counted into queuedBytes_ when it came in.
        std::uint64_t bytes;
    };
    struct QueuedProcessSnapshot {
        std::unique_ptr<ProcessSnapshotData> snapshot;
        std::uint64_t bytes;
    };
    using Slot = std::forward_list<std::unique_ptr<IncompleteSnapshot>>;

    // Each under mutex_.
    bool admit(std::uint64_t bytes, const std::string& what);
    void addRSD(std::unique_ptr<RequestSegmentData> rsd, std::uint64_t bytes, const DiagnosticErrorDetails& details,
                bool partialErrorInfo, bool controllerLimitReached);
    void updateDiagnosticsToQueuedSnapshots(IncompleteSnapshot& snapshot);
    void updateSnapshotErrorFlags(const DiagnosticData& diagnostic, bool errorRegistrationLimitHit,
                                  IncompleteSnapshot& snapshot) const;
    bool reviewExpiringIncompleteSnapshot(IncompleteSnapshot& snapshot);
    void cleanupIncompleteSnapshot(IncompleteSnapshot& snapshot);
    void sendIncompleteSnapshot(IncompleteSnapshot& snapshot);
    // With mutex_ held.
    bool isQueueSizeLimitReachedLocked() const;

    const Logger& logger_;
    const NodeProperty& minLoadForDiagnosticSessionsProperty_;
    const NodeProperty& errorIdsLimitProperty_;
    const AppAgentState& appAgentState_;
    const NodeProperty& maxQueueSizeKbProperty_;
    RelaxedValue<bool> processSnapshotInProgress_{false};
    // While the queue is full, every new snapshot would tell so.
    mutable RepeatedLineLimit queueFullLines_;
    mutable RepeatedLineLimit droppedLines_;

    // Guards the queues below; only a diagnostic's own mutex is taken under it, and call graphs
    // are compressed before it is taken.
    mutable std::mutex mutex_;
    // Everything below is guarded by mutex_.
    // Complete snapshots awaiting upload, the newest first.
    std::forward_list<Queued> queuedSnapshots_;
    std::size_t queuedSnapshotCount_ = 0;
    std::forward_list<QueuedProcessSnapshot> queuedProcessSnapshots_;
    std::size_t queuedProcessSnapshotCount_ = 0;
    // Which held snapshot waits for which diagnostic, both ways.
    std::unordered_multimap<const DiagnosticData*, IncompleteSnapshot*> waitingByDiagnostic_;
    std::unordered_multimap<const IncompleteSnapshot*, const DiagnosticData*> waitingBySnapshot_;
    // One slot per upload cycle; the last is the newest.
    boost::circular_buffer<Slot> incompleteSnapshots_;
    std::deque<std::pair<std::int64_t, std::int32_t>> processSnapshotRequests_;
    // Serialised bytes of every snapshot held, queued or waiting.
    std::uint64_t queuedBytes_ = 0;
    // A snapshot was turned away for lack of room since the last upload: the queue is full even
    // when it holds less than its limit, so that no request builds a snapshot to have it dropped.
    bool turnedAway_ = false;
    // Request GUID -> exit sequences of the thread segments queued since the last upload.
    std::unordered_map<std::string, std::unordered_set<std::string>> threadSegments_;
};

}  // namespace agent
}  // namespace vln
