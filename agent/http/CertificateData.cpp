#include "agent/http/CertificateData.h"

namespace vln {
namespace agent {

namespace detail {
// Generated from the CA store when the library is built.
extern const char kBuiltInCaBundle[];
}  // namespace detail

std::string const& get_certificate_data() {
    static const std::string data(detail::kBuiltInCaBundle);
    return data;
}

}  // namespace agent
}  // namespace vln
