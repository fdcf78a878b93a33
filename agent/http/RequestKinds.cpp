#include "agent/http/RequestKinds.h"

namespace vln {
namespace agent {
namespace http {

std::string const& protobufContentType() {
    static const std::string contentType(kContentTypeProtobuf);
    return contentType;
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
