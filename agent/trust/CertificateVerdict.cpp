#include "agent/trust/CertificateVerdict.h"

#include <arpa/inet.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <boost/format.hpp>

#include "agent/concurrency/ForkGate.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/trust/TrustFiles.h"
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

std::atomic<VerificationClock> s_clock{nullptr};

// How many times a verification may run to find the issuers it looks up before its last run: a
// run that wants names not read yet reads at least one more, and the depth of a chain is bounded.
constexpr int kReadAheadRuns = 16;

// The time the checks of a verification run at, unless the connection set one: read once, so
// that its runs choose the same issuers.
void fixTime(X509_STORE_CTX* store) {
    X509_VERIFY_PARAM* const parameters = X509_STORE_CTX_get0_param(store);
    if ((X509_VERIFY_PARAM_get_flags(parameters) & X509_V_FLAG_USE_CHECK_TIME) == 0) {
        const VerificationClock clock = s_clock.load();
        X509_VERIFY_PARAM_set_time(parameters, clock != nullptr ? clock() : std::time(nullptr));
    }
}

using StoreContext = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;

// Runs the verification the connection's context sets up on a context of its own, without the
// connection's callback (the issuers a verification looks up do not depend on it), for the
// look-ups of the thread's read-ahead to note the names they want; false when it could not run.
bool rehearse(X509_STORE_CTX* store) {
    const StoreContext rehearsal(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    if (!rehearsal ||
        X509_STORE_CTX_init(rehearsal.get(), X509_STORE_CTX_get0_store(store), X509_STORE_CTX_get0_cert(store),
                            X509_STORE_CTX_get0_untrusted(store)) != 1 ||
        X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(rehearsal.get()), X509_STORE_CTX_get0_param(store)) != 1) {
        return false;
    }
    // Its errors are not the handshake's.
    ERR_set_mark();
    {
        const ForkGate gate;
        X509_verify_cert(rehearsal.get());
    }
    ERR_pop_to_mark();
    return true;
}
}  // namespace

void setVerificationClock(VerificationClock clock) { s_clock.store(clock); }

void CertificateVerdict::watch(boost::asio::ssl::context& context) {
    SSL_CTX_set_cert_verify_callback(context.native_handle(), &CertificateVerdict::verifyAndRecord, this);
}

void CertificateVerdict::watchWithoutTrust(boost::asio::ssl::context& context) {
    withoutTrust_.store(true);
    watch(context);
}

std::string CertificateVerdict::refusal() const {
    const int error = error_.load();
    return error == X509_V_OK ? std::string() : X509_verify_cert_error_string(error);
}

void CertificateVerdict::logRefusal(const Logger& logger) const {
    const std::string reason = refusal();
    if (!reason.empty() && !withoutTrust_.load()) {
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
    int verified = 0;
    {
        IssuerReadAhead readAhead;
        fixTime(store);
        try {
            for (int run = 0; run < kReadAheadRuns && rehearse(store) && readAhead.readWanted(); ++run) {
            }
        } catch (...) {
            // Without memory for a read, its names are not found.
        }
        // OpenSSL's date checks read the calendar through gmtime_r, under the C library's
        // time-zone lock; its look-ups read nothing here.
        const ForkGate gate;
        verified = X509_verify_cert(store);
    }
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
