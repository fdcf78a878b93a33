#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/core/AppAgentState.h"
#include "agent/core/OperationsManager.h"
#include "agent/http/BaseRequest.h"

namespace vln {
namespace agent {
namespace http {

// Uploads the archive of a controller-ordered log capture and reports the outcome to the
// operations manager. Built when a capture waits: its constructor takes the archive (whose
// file is gone afterwards), so the request is complete when constructed; without the archive
// the operation has failed already and there is nothing to send. It lives in the session's
// fileUploadSlot and its completion empties that slot.
class FileUploadRequest final : public BaseRequest<AppAgentState>, public LogArchiveUpload {
public:
    explicit FileUploadRequest(const std::shared_ptr<AppAgentState>& state);

    const std::string& name() const override;
    int receiver() const override;
    const std::string& contentType() const override;
    std::size_t postDataSize() const override { return body_.size(); }
    void writePostData(unsigned char* buffer) const override;

    bool addFile(std::int64_t operationId, const std::string& archivePath) override;
    // Whether the constructor found the archive; a request without it is not to be sent.
    bool hasArchive() const { return archiveRead_; }

    void onComplete(Request::ResponseType type, int status, ResponseBody& body) const override;

private:
    std::int64_t operationId_ = OperationsManager::kNoOperation;
    std::string body_;
    bool archiveRead_ = false;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
