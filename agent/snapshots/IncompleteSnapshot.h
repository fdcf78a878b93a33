#pragma once

#include <cstdint>
#include <memory>

#include "TransactionMonitor.pb.h"
#include "agent/core/Logger.h"
#include "agent/snapshots/DiagnosticCount.h"
#include "agent/snapshots/DiagnosticErrorDetails.h"
#include "agent/snapshots/SnapshotManager.h"

namespace vln {
namespace agent {

// A finished transaction snapshot held back until the controller has settled every error of its
// transaction. When it expires still holding its snapshot, its manager decides whether it is
// sent without the missing errors or dropped.
class IncompleteSnapshot {
public:
    // Takes over the snapshot and the entries of the diagnostics (the map is left empty).
    IncompleteSnapshot(std::unique_ptr<SnapshotManager::RequestSegmentData> rsd, SnapshotDiagnostics& diagnostics,
                       DiagnosticErrorDetails diagnosticErrorDetails, SnapshotManager& manager, bool partialErrorInfo,
                       bool controllerLimitReached, bool hasRegisteredError, std::uint64_t bytes);
    // Runs the expiry review under the manager's lock, which its destroyer holds.
    ~IncompleteSnapshot();
    IncompleteSnapshot(const IncompleteSnapshot&) = delete;
    IncompleteSnapshot& operator=(const IncompleteSnapshot&) = delete;

    const Logger& logger;
    // Empty once sent.
    std::unique_ptr<SnapshotManager::RequestSegmentData> rsd;
    SnapshotDiagnostics pendingDiagnostics;
    DiagnosticErrorDetails diagnosticErrorDetails;
    SnapshotManager& manager;
    bool partialErrorInfo;
    bool controllerLimitReached;
    bool hasRegisteredError;
    // What the snapshot counts in the manager's queued bytes.
    const std::uint64_t bytes;
};

}  // namespace agent
}  // namespace vln
