#include "agent/http/ControllerTrust.h"

#include <cstddef>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "agent/core/LoggerAdapter.h"
#include "agent/http/CertificateData.h"

namespace vln {
namespace agent {
namespace http {

namespace {
constexpr char kBeginCertificate[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEndCertificate[] = "-----END CERTIFICATE-----";
constexpr char kLoadingCertificateFile[] = "loading certificate file ";
constexpr char kLoadingCertificateFileFailed[] = "loading certificate failed from ";
constexpr char kLoadingCertificateDirectory[] = "loading certificate directory ";
constexpr char kAddingVerifyPathFailed[] = "adding verify path for certificate failed: ";
constexpr char kCertificateAlreadyTrusted[] = "cert already in hash table, skipping";
constexpr char kLoadingDefaultCertificateFailed[] = "loading default certificate failed: ";
constexpr char kDefaultCertificatesLoaded[] = "successfully loaded the default cert file (";
constexpr char kDefaultCertificatesLoadedEnd[] = " certificates)";
}  // namespace

ControllerTrust::ControllerTrust(Logger& logger, std::string certificateFile, std::string certificateDir)
    : Loggable(logger), certificateFile_(std::move(certificateFile)), certificateDir_(std::move(certificateDir)) {}

void ControllerTrust::configure(boost::asio::ssl::context& context) const {
    context.set_options(boost::asio::ssl::context::default_workarounds);
    boost::system::error_code error;
    if (!certificateFile_.empty()) {
        if (certificateMessagePending_.exchange(false)) {
            VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::INFO) << kLoadingCertificateFile << certificateFile_;
        }
        context.load_verify_file(certificateFile_, error);
        if (!error) {
            return;
        }
        VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::WARN)
            << kLoadingCertificateFileFailed << certificateFile_ << ": " << error.message();
    } else if (!certificateDir_.empty()) {
        if (certificateMessagePending_.exchange(false)) {
            VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::INFO) << kLoadingCertificateDirectory << certificateDir_;
        }
        context.add_verify_path(certificateDir_, error);
        if (!error) {
            return;
        }
        VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::WARN) << kAddingVerifyPathFailed << error.message();
    }
    addCertificatesFromBundle(logger(), get_certificate_data(), context);
}

void addCertificatesFromBundle(Logger const& logger, std::string const& bundle, boost::asio::ssl::context& context) {
    std::string block;
    unsigned count = 0;
    std::size_t lineStart = 0;
    while (lineStart <= bundle.size()) {
        std::size_t lineEnd = bundle.find('\n', lineStart);
        if (lineEnd == std::string::npos) {
            lineEnd = bundle.size();
        }
        const std::string line = bundle.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (block.empty() && line != kBeginCertificate) {
            continue;
        }
        block += line;
        block += '\n';
        if (line != kEndCertificate) {
            continue;
        }
        boost::system::error_code error;
        context.add_certificate_authority(boost::asio::buffer(block), error);
        block.clear();
        if (!error) {
            ++count;
        } else if (ERR_GET_REASON(static_cast<unsigned long>(error.value())) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
            VLN_LOG(logger, HTTP_CHANNEL, LogLevel::DEBUG) << kCertificateAlreadyTrusted;
        } else {
            VLN_LOG(logger, HTTP_CHANNEL, LogLevel::ERROR) << kLoadingDefaultCertificateFailed << error.message();
            return;
        }
    }
    VLN_LOG(logger, HTTP_CHANNEL, LogLevel::INFO) << kDefaultCertificatesLoaded << count << kDefaultCertificatesLoadedEnd;
}

}  // namespace http
}  // namespace agent
}  // namespace vln
