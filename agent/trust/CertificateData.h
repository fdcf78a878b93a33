#pragma once

#include <string>

namespace vln {
namespace agent {

// The built-in bundle of public root certificates (PEM blocks, LF line ends), taken from the
// build machine's CA store. Trusted for the controller when neither a certificate file nor
// a certificate directory is configured.
const std::string& get_certificate_data();

}  // namespace agent
}  // namespace vln
