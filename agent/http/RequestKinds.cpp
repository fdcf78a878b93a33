#include "agent/http/RequestKinds.h"

namespace vln {
namespace agent {
namespace http {

const std::string& protobufContentType() {
    // Never destroyed, like every object an exchange reads: the exit-time term's last exchanges
    // run after the static objects built since the first one are gone.
    static const std::string* const contentType = new std::string(kContentTypeProtobuf);
    return *contentType;
}

std::size_t maxResponseBytesOf(const std::string& requestName) {
    for (const RequestKind* kind : kRequestKinds) {
        if (requestName == kind->name) {
            return kind->maxResponseBytes;
        }
    }
    return kSmallResponseBytes;
}

std::string RequestKind::path(const std::string& id) const {
    std::string result(pathPrefix);
    result += id;
    result += pathSuffix;
    return result;
}

}  // namespace http
}  // namespace agent
}  // namespace vln
