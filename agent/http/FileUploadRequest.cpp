/*
 * Carries one log archive to the controller and settles the operation that ordered it. The
 * constructor hands the request to the operations manager, which delivers the archive through
 * addFile(); that sets the path, the operation id and the body. The body is then only read, by
 * postDataSize() and writePostData(). onComplete() reports success or failure to the same manager
 * under the stored id.
 */
#include "agent/http/FileUploadRequest.h"

#include <optional>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/FileUploadBody.h"
#include "agent/http/RequestKinds.h"
#include "agent/http/RequestLog.h"
#include "agent/http/RequestSlot.h"
#include "agent/http/ResponseStatusLog.h"

namespace vln {
namespace agent {
namespace http {

namespace {
const std::string kFileUploadName = kFileUploadKind.name;

// Counts from the Unix epoch: 1500 becomes one and a half seconds after it.
boost::posix_time::ptime utcTime(std::int64_t wallMillis) {
    return boost::posix_time::from_time_t(0) + boost::posix_time::milliseconds(wallMillis);
}
}  // namespace

FileUploadRequest::FileUploadRequest(const std::shared_ptr<AppAgentState>& state)
    : BaseRequest(state, kFileUploadKind.method, std::string()) {
    // By now the members have their initial values, so what addFile() stores during this call is
    // kept. The class is final, so the virtual call cannot miss an override further down.
    state->operationsManager->reportLogs(*this);
}

const std::string& FileUploadRequest::name() const { return kFileUploadName; }

int FileUploadRequest::receiver() const { return kFileUploadKind.receiver; }

const std::string& FileUploadRequest::contentType() const { return multipartContentType(); }

// The buffer must hold at least postDataSize() bytes; no terminating zero is written.
void FileUploadRequest::writePostData(unsigned char* buffer) const {
    body_.copy(reinterpret_cast<char*>(buffer), body_.size());
}

bool FileUploadRequest::addFile(std::int64_t operationId, const std::string& archivePath) {
    const std::shared_ptr<AppAgentState> state = this->state().lock();
    if (!state) {
        logInvalidAgentState(logger());
        return false;
    }
    // Path and id are set before the file is read, so that after a failed read onComplete() still
    // knows which operation to fail.
    setPath(kFileUploadKind.path(std::to_string(operationId)));
    operationId_ = operationId;
    const std::optional<std::string> archive = readLogArchive(logger(), archivePath);
    if (!archive) {
        return false;
    }
    const std::string fileName = logArchiveFileName(state->appAgentInfo.tierName, state->appAgentInfo.applicationName,
                                                    utcTime(state->clock.wallMillis()));
    body_ = multipartBody(fileName, *archive);
    // Set only once the body is complete; an exception on the way leaves it false.
    archiveRead_ = true;
    return true;
}

void FileUploadRequest::onComplete(Request::ResponseType type, int status, ResponseBody&) const {
    // Released after the slot has been emptied.
    const std::shared_ptr<AppAgentState> state = this->state().lock();
    if (!state) {
        logInvalidAgentState(logger());
        return;
    }
    // Declared after state and therefore destroyed before it, while the session is still held.
    RequestReset reset(state->appAgentSession().fileUploadSlot);
    logCompletionStatus(logger(), kFileUploadName, type, status);
    // An upload without the archive delivered nothing, whatever the controller said.
    if (type == Request::RESPONSE_RECEIVED && archiveRead_) {
        state->operationsManager->completeOperation(operationId_);
    } else {
        // The id is still kNoOperation here if addFile() did not get as far as storing one.
        state->operationsManager->failOperation(operationId_);
    }
}

}  // namespace http
}  // namespace agent
}  // namespace vln
