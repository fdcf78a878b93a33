#include "agent/trust/CertificateVerdict.h"

#include <arpa/inet.h>

#include <openssl/x509v3.h>
#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"
#include "agent/trust/TrustReader.h"

namespace vln {
namespace agent {
namespace trust {

namespace {
const char* const kCertificateRefused = "certificate of %1% refused: %2%";
const char* const kIssuerReadsStillGoing =
    "the certificate checks of %1% gave up waiting for the trust read of %2%, which is still going; its issuers "
    "there were not looked at";
const char* const kIssuerReadsQueued =
    "the certificate checks of %1% gave up with their trust reads not started, queued behind the read of %2%, "
    "which has not ended; their issuers were not looked up";

bool isIpAddress(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}
}  // namespace

void CertificateVerdict::watch(boost::asio::ssl::context& context) {
    SSL_CTX_set_cert_verify_callback(context.native_handle(), &CertificateVerdict::verifyAndRecord, this);
}

std::string CertificateVerdict::refusal() const {
    const int error = error_.load();
    return error == X509_V_OK ? std::string() : X509_verify_cert_error_string(error);
}

void CertificateVerdict::logRefusal(const Logger& logger) const {
    const std::string reason = refusal();
    if (!reason.empty()) {
        VLN_LOG(logger, HTTP_CHANNEL, LogLevel::ERROR) << boost::format(kCertificateRefused) % host_ % reason;
    }
    std::lock_guard<std::mutex> guard(abandonedMutex_);
    if (!readsStillGoing_.empty()) {
        VLN_LOG(logger, HTTP_CHANNEL, LogLevel::WARN)
            << boost::format(kIssuerReadsStillGoing) % host_ % readsStillGoing_;
    }
    if (!readsQueued_.empty()) {
        VLN_LOG(logger, HTTP_CHANNEL, LogLevel::WARN) << boost::format(kIssuerReadsQueued) % host_ % readsQueued_;
    }
}

int CertificateVerdict::verifyAndRecord(X509_STORE_CTX* store, void* verdict) {
    auto* const recording = static_cast<CertificateVerdict*>(verdict);
    const AbandonedReads abandoned(recording->wait_);
    const int verified = X509_verify_cert(store);
    if (verified <= 0) {
        recording->record(store);
    }
    if (!abandoned.stillReading().empty() || !abandoned.queued().empty()) {
        try {
            std::lock_guard<std::mutex> guard(recording->abandonedMutex_);
            recording->readsStillGoing_ = abandoned.stillReading();
            recording->readsQueued_ = abandoned.queued();
        } catch (...) {
            // Called by the TLS library, which no exception may cross: the line goes, not the verdict.
        }
    }
    return verified;
}

void CertificateVerdict::record(X509_STORE_CTX* store) {
    int error = X509_STORE_CTX_get_error(store);
    // The HTTP library checks the host name itself once the TLS library's checks have passed, and
    // its refusal leaves no reason: the TLS library only knows that a check failed.
    if (error == X509_V_OK || error == X509_V_ERR_UNSPECIFIED) {
        error = !hostMismatch(X509_STORE_CTX_get0_cert(store)) ? X509_V_ERR_UNSPECIFIED
                : isIpAddress(host_)                           ? X509_V_ERR_IP_ADDRESS_MISMATCH
                                                               : X509_V_ERR_HOSTNAME_MISMATCH;
    }
    error_.store(error);
}

bool CertificateVerdict::hostMismatch(X509* certificate) const {
    if (certificate == nullptr) {
        return false;
    }
    if (isIpAddress(host_)) {
        return X509_check_ip_asc(certificate, host_.c_str(), 0) != 1;
    }
    return X509_check_host(certificate, host_.data(), host_.size(), 0, nullptr) != 1;
}

}  // namespace trust
}  // namespace agent
}  // namespace vln
