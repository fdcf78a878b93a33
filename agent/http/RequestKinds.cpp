#include "agent/http/RequestKinds.h"

namespace vln {
namespace agent {
namespace http {

std::string const& protobufContentType() {
    static const std::string contentType(kContentTypeProtobuf);
    return contentType;
}

std::size_t maxResponseBytesOf(std::string const& requestName) {
    for (RequestKind const* kind : kRequestKinds) {
        if (requestName == kind->name) {
            return kind->maxResponseBytes;
        }
    }
    return kSmallResponseBytes;
}

std::string RequestKind::path(std::string const& id) const {
    std::string result(pathPrefix);
    result += id;
    result += pathSuffix;
    return result;
}

}  // namespace http
}  // namespace agent
}  // namespace vln
