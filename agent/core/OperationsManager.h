#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "agent/core/Loggable.h"

namespace com {
namespace orrisant {
namespace ee {
namespace dto {
namespace pb {
class AppAgentOperation;
class AppAgentOperationInfo;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace orrisant
}  // namespace com

namespace vln {
namespace agent {

// Where an operation stands, as reported to the controller. The manager assigns only
// IN_PROGRESS, CANCELLED, SUCCESSFUL and FAILED; the others exist for the controller's sake.
enum class OperationStatus : int {
    PENDING = 0,
    IN_PROGRESS = 1,
    MARKED_AS_CANCELLED = 2,
    CANCELLED = 3,
    SUCCESSFUL = 4,
    FAILED = 5,
    TIMEDOUT = 6,
    MARKED_AS_TIMEDOUT = 7,
};

// The controller's name of each status, at the status's value.
extern const char* const kOperationStatusNames[8];

// The one operation this agent carries out: capture its log directories and upload them.
extern const char kOperationAppAgentLogs[];

// The upload that takes a finished log archive to the controller.
class LogArchiveUpload {
public:
    virtual ~LogArchiveUpload() = default;
    // Reads the archive file into the upload of that operation; false when it could not.
    virtual bool addFile(std::int64_t operationId, const std::string& archivePath) = 0;
};

// The operations the controller ordered of one agent state and their statuses, which the
// configuration polls report. A log capture is zipped when its order arrives and waits for
// the upload action to take it. No lock: every caller holds the agent lock.
class OperationsManager : private Loggable {
public:
    static constexpr std::int64_t kNoOperation = -1;

    struct Operation {
        std::int64_t id;
        OperationStatus status;
    };
    // Ordered by id, the order in which the statuses are reported.
    using Operations = std::map<std::int64_t, Operation>;

    explicit OperationsManager(Logger& logger);
    OperationsManager(const OperationsManager&) = delete;
    OperationsManager& operator=(const OperationsManager&) = delete;
    // Leaves an archive that still waits for upload on disk.
    virtual ~OperationsManager();

    void addOperations(const com::orrisant::ee::dto::pb::AppAgentOperationInfo& info);
    // Accepts a log capture order without properties and captures at once; anything else is
    // ignored and gets no status. True when the capture succeeded.
    bool handleOperation(const com::orrisant::ee::dto::pb::AppAgentOperation& operation);
    // Hands the waiting archive to the upload and deletes the file; no capture waits after.
    // When the upload cannot take the archive, its operation fails at once and the result is
    // false: there is nothing to send.
    bool reportLogs(LogArchiveUpload& upload);

    // Each changes the status of an existing entry; an unknown id is ignored.
    void completeOperation(std::int64_t id);
    void cancelOperation(std::int64_t id);
    void failOperation(std::int64_t id);

    static const char* operationStatusName(OperationStatus status);
    // Forgets the operations whose final status has been reported.
    void removeOperations(const std::set<std::int64_t>& ids);

    const Operations& operations() const { return operations_; }
    // The operation whose archive waits for upload, kNoOperation when none does.
    std::int64_t pendingLogOperationId() const { return pendingLogOperationId_; }

protected:
    // Writes one archive of the given directories; true when it was written.
    virtual bool zipLogs(const std::string& archivePath, const std::set<std::string>& directories);

private:
    bool handleCaptureLogOperation(const com::orrisant::ee::dto::pb::AppAgentOperation& operation);
    void setStatus(std::int64_t id, OperationStatus status, const char* logText);

    Operations operations_;
    std::int64_t pendingLogOperationId_ = kNoOperation;
    std::string logArchivePath_;
};

}  // namespace agent
}  // namespace vln
