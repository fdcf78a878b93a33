#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "agent/core/OperationsManager.h"
#include "agent/http/BaseRequest.h"
#include "agent/http/FileUploadBody.h"
#include "agent/http/RequestKinds.h"
#include "agent/http/RequestLog.h"
#include "agent/http/RequestSlot.h"
#include "agent/http/ResponseStatusLog.h"

namespace vln {
namespace agent {
namespace http {

// Uploads the archive of a controller-ordered log capture and reports the outcome to the
// operations manager. Built when a capture waits: its constructor takes the archive (whose
// file is gone afterwards), so the request is complete when constructed. It is sent only when
// hasArchive(): otherwise its operation has already failed and there is nothing to upload.
// It lives in the session's fileUploadSlot and its completion empties that slot.
//
// State is the application agent state. It provides:
//   state.logger              the agent's Logger;
//   state.appAgentInfo        the node's names (tierName, applicationName);
//   state.operationsManager   pointer-like owner of the state's OperationsManager;
//   state.appAgentSession()   the AppAgentControllerSession.
template <class State>
class FileUploadRequest : public BaseRequest<State>, public LogArchiveUpload {
public:
    explicit FileUploadRequest(std::shared_ptr<State> const& state)
        : BaseRequest<State>(state->logger, state, kFileUploadKind.method, std::string()) {
        state->operationsManager->reportLogs(*this);
    }

    bool hasArchive() const { return archiveRead_; }

    std::string const& name() const override { return name_; }
    int receiver() const override { return kFileUploadKind.receiver; }
    std::string const& contentType() const override { return multipartContentType(); }
    std::size_t postDataSize() const override { return body_.size(); }
    void writePostData(unsigned char* buffer) const override { body_.copy(reinterpret_cast<char*>(buffer), body_.size()); }

    bool addFile(std::int64_t operationId, std::string const& archivePath) override {
        const std::shared_ptr<State> state = this->state().lock();
        if (!state) {
            logInvalidAgentState(this->logger());
            return false;
        }
        this->setPath(kFileUploadKind.path(std::to_string(operationId)));
        operationId_ = operationId;
        const std::optional<std::string> archive = readLogArchive(this->logger(), archivePath);
        if (!archive) {
            return false;
        }
        const std::string fileName = logArchiveFileName(state->appAgentInfo.tierName, state->appAgentInfo.applicationName,
                                                        boost::posix_time::microsec_clock::universal_time());
        body_ = multipartBody(fileName, *archive);
        archiveRead_ = true;
        return true;
    }

    void onComplete(Request::ResponseType type, int status, unsigned char const*, unsigned long) const override {
        // Released after the slot has been emptied.
        const std::shared_ptr<State> state = this->state().lock();
        if (!state) {
            logInvalidAgentState(this->logger());
            return;
        }
        RequestReset reset(state->appAgentSession().fileUploadSlot);
        logCompletionStatus(this->logger(), name_, type, status);
        // An upload without the archive delivered nothing, whatever the controller said.
        if (type == Request::RESPONSE_RECEIVED && archiveRead_) {
            state->operationsManager->completeOperation(operationId_);
        } else {
            state->operationsManager->failOperation(operationId_);
        }
    }

private:
    inline static const std::string name_ = kFileUploadKind.name;

    std::int64_t operationId_ = OperationsManager::kNoOperation;
    std::string body_;
    bool archiveRead_ = false;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
