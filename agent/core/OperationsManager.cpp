/*
 * Carries out requests to upload the agent's log files and tracks the status of each by id.
 * handleOperation zips the log directories into a temporary archive at once; reportLogs later
 * hands that archive to the upload and deletes it, and completeOperation or failOperation records
 * the outcome. One archive waits at a time, held by pendingLogOperationId_ and logArchivePath_, so
 * a newer request cancels the one still waiting.
 */
#include "agent/core/OperationsManager.h"

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>

#include "DTOProtocolBuffers.pb.h"
#include "agent/core/LogCapture.h"
#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace fs = boost::filesystem;

// Indexed by the numeric value of OperationStatus, so the order must follow the enum.
const char* const kOperationStatusNames[8] = {
    "PENDING", "IN_PROGRESS", "MARKED_AS_CANCELLED", "CANCELLED", "SUCCESSFUL",
    "FAILED",  "TIMEDOUT",    "MARKED_AS_TIMEDOUT",
};

const char kOperationAppAgentLogs[] = "OPERATION_APP_AGENT_LOGS";

namespace {
const char* const kHandling = "Handling log file upload operation ";
const char* const kNoLogDirectories = "Failed to upload log files: no log directories configured.";
const char* const kAdded = "Added log upload request ";
const char* const kOperationsReporting = "Report log upload request ";
const char* const kCompleted = "Completed log upload request ";
const char* const kCancelled = "Cancelled log upload request ";
const char* const kFailed = "Failed log upload request ";
// unique_path replaces each percent sign with a random hexadecimal digit, giving an archive name
// such as "tmp-1a2b-3c4d-5e6f-7a8b.zip".
const char* const kUniqueNameModel = "%%%%-%%%%-%%%%-%%%%";
const char* const kArchiveNameFormat = "tmp-%1%.zip";

// A missing file is no error; one that cannot be removed is left behind.
void removeArchive(const std::string& path) {
    boost::system::error_code ignored;
    fs::remove(path, ignored);
}
}  // namespace

OperationsManager::OperationsManager(Logger& logger) : Loggable(logger) {}

OperationsManager::~OperationsManager() = default;

void OperationsManager::addOperations(const com::orrisant::ee::dto::pb::AppAgentOperationInfo& info) {
    for (const auto& operation : info.newoperations()) {
        handleOperation(operation);
    }
}

bool OperationsManager::handleOperation(const com::orrisant::ee::dto::pb::AppAgentOperation& operation) {
    // Operations of another name, or with properties, are not recorded at all and leave the
    // waiting archive alone.
    if (operation.operationname() != kOperationAppAgentLogs || operation.properties_size() > 0) {
        return false;
    }
    if (pendingLogOperationId_ != kNoOperation) {
        cancelOperation(pendingLogOperationId_);
        removeArchive(logArchivePath_);
    }
    const std::int64_t id = operation.parent().id();
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kHandling << id;
    const auto entry = operations_.emplace(id, Operation{id, OperationStatus::IN_PROGRESS}).first;
    // A successful capture makes itself the waiting one.
    const bool captured = handleCaptureLogOperation(operation);
    if (!captured) {
        entry->second.status = OperationStatus::FAILED;
        // The id may still be that of the operation cancelled above, whose archive is gone; a
        // failed capture does not overwrite it.
        pendingLogOperationId_ = kNoOperation;
    }
    return captured;
}

bool OperationsManager::handleCaptureLogOperation(const com::orrisant::ee::dto::pb::AppAgentOperation& operation) {
    const std::set<std::string> directories = logger().logDirectories();
    if (directories.empty()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << kNoLogDirectories;
        return false;
    }
    boost::system::error_code error;
    const fs::path uniqueName = fs::unique_path(kUniqueNameModel, error);
    if (error) {
        return false;
    }
    const std::string fileName = (boost::format(kArchiveNameFormat) % uniqueName.string()).str();
    const std::string archivePath = (fs::path(*directories.begin()) / fileName).string();
    if (!zipLogs(archivePath, directories)) {
        removeArchive(archivePath);
        return false;
    }
    // Set only after the archive is complete, so a failed capture never makes itself the waiting
    // one.
    logArchivePath_ = archivePath;
    pendingLogOperationId_ = operation.parent().id();
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kAdded << pendingLogOperationId_;
    return true;
}

bool OperationsManager::zipLogs(const std::string& archivePath, const std::set<std::string>& directories) {
    return LogCapture(logger()).zipLogs(archivePath, directories);
}

// Expects an operation to be waiting: the pending id and path are used as they stand.
bool OperationsManager::reportLogs(LogArchiveUpload& upload) {
    const std::int64_t id = pendingLogOperationId_;
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kOperationsReporting << id;
    const bool taken = upload.addFile(id, logArchivePath_);
    // Deleted even when the upload refuses it, so there is no second attempt; addFile must have
    // finished with the file when it returns. A taken operation keeps its status until
    // completeOperation or another call changes it.
    removeArchive(logArchivePath_);
    pendingLogOperationId_ = kNoOperation;
    if (!taken) {
        failOperation(id);
    }
    return taken;
}

void OperationsManager::completeOperation(std::int64_t id) { setStatus(id, OperationStatus::SUCCESSFUL, kCompleted); }

void OperationsManager::cancelOperation(std::int64_t id) { setStatus(id, OperationStatus::CANCELLED, kCancelled); }

void OperationsManager::failOperation(std::int64_t id) { setStatus(id, OperationStatus::FAILED, kFailed); }

void OperationsManager::setStatus(std::int64_t id, OperationStatus status, const char* logText) {
    const auto entry = operations_.find(id);
    // An id that was removed or never added is ignored without a log line.
    if (entry == operations_.end()) {
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << logText << id;
    entry->second.status = status;
}

const char* OperationsManager::operationStatusName(OperationStatus status) {
    return kOperationStatusNames[static_cast<int>(status)];
}

void OperationsManager::removeOperations(const std::set<std::int64_t>& ids) {
    for (const std::int64_t id : ids) {
        // Erasing an unknown id does nothing. Only the record goes; a waiting archive stays and
        // can still be reported.
        operations_.erase(id);
    }
}

}  // namespace agent
}  // namespace vln
