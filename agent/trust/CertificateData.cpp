#include "agent/trust/CertificateData.h"

namespace vln {
namespace agent {

namespace detail {
// Generated from the CA store when the library is built.
extern const char kBuiltInCaBundle[];
}  // namespace detail

const std::string& get_certificate_data() {
    // Never destroyed: the exchanges of the term at process exit read it after the static
    // objects built since the first connection are gone.
    static const std::string* const data = new std::string(detail::kBuiltInCaBundle);
    return *data;
}

}  // namespace agent
}  // namespace vln
