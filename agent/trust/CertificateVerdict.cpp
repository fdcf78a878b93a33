#include "agent/trust/CertificateVerdict.h"

#include <arpa/inet.h>

#include <cctype>
#include <ctime>
#include <memory>
#include <string>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"
#include "agent/core/UtcTimeText.h"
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

using TimePointer = std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)>;

// The current time as the TLS library's date checks compare with it; null when it cannot be made.
TimePointer currentTime() {
    TimePointer now(ASN1_TIME_new(), &ASN1_TIME_free);
    try {
        if (now && ASN1_TIME_set_string_X509(now.get(), utcGeneralizedTime(std::time(nullptr)).c_str()) == 1) {
            return now;
        }
    } catch (...) {
        // A clock outside the calendar's years: no date can be checked, as when the text is not made.
    }
    return TimePointer(nullptr, &ASN1_TIME_free);
}

// What the TLS library's X509_cmp_time answers for a certificate's date: -1 when it is before
// now, 1 when it is now or later, 0 when it is malformed. The same strict form (RFC 5280's
// UTCTime or GeneralizedTime, in whole seconds, in UTC) is required; ASN1_TIME_compare alone
// accepts more.
int compareWithNow(const ASN1_TIME* date, const ASN1_TIME* now) {
    if (date == nullptr || now == nullptr) {
        return 0;
    }
    const int length = ASN1_STRING_length(date);
    const int type = ASN1_STRING_type(date);
    if (!(type == V_ASN1_UTCTIME && length == static_cast<int>(sizeof "YYMMDDHHMMSSZ") - 1) &&
        !(type == V_ASN1_GENERALIZEDTIME && length == static_cast<int>(sizeof "YYYYMMDDHHMMSSZ") - 1)) {
        return 0;
    }
    const unsigned char* const text = ASN1_STRING_get0_data(date);
    for (int i = 0; i < length - 1; ++i) {
        if (std::isdigit(text[i]) == 0) {
            return 0;
        }
    }
    if (text[length - 1] != 'Z') {
        return 0;
    }
    const int order = ASN1_TIME_compare(date, now);
    return order == -2 ? 0 : order < 0 ? -1 : 1;
}

// Whether both of the certificate's dates hold now, by the checks above.
bool datesHold(const X509* certificate, const ASN1_TIME* now) {
    return compareWithNow(X509_get0_notBefore(certificate), now) < 0 &&
           compareWithNow(X509_get0_notAfter(certificate), now) > 0;
}

// Whether the trust store holds, among the certificates it has already read, one of the issuer's
// subject and public key whose dates hold now: a CA re-issued with new dates. Checking dates
// itself, the TLS library's issuer search prefers such a certificate to one out of date; without
// its date checks it takes the first of the subject. The signatures checked with the key hold for
// either, so the chain through the one in date is as valid. No file is read: a directory's
// look-up has read every file of the subject's hash already.
bool renewalHeld(X509_STORE_CTX* context, const X509* issuer, const ASN1_TIME* now) {
    X509_STORE* const store = X509_STORE_CTX_get0_store(context);
    const EVP_PKEY* const key = X509_get0_pubkey(issuer);
    if (store == nullptr || key == nullptr || now == nullptr || X509_STORE_lock(store) != 1) {
        return false;
    }
    STACK_OF(X509_OBJECT)* const objects = X509_STORE_get0_objects(store);
    const X509_NAME* const subject = X509_get_subject_name(issuer);
    bool held = false;
    for (int i = X509_OBJECT_idx_by_subject(objects, X509_LU_X509, subject);
         !held && i >= 0 && i < sk_X509_OBJECT_num(objects); ++i) {
        const X509* const other = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (other == nullptr || X509_NAME_cmp(X509_get_subject_name(other), subject) != 0) {
            break;
        }
        held = EVP_PKEY_eq(X509_get0_pubkey(other), key) == 1 && datesHold(other, now);
    }
    X509_STORE_unlock(store);
    return held;
}

// Reports a failed check of the certificate at the current depth to the connection's callback,
// as the TLS library does; its answer says whether the verification goes on.
int reportFailure(int (*callback)(int, X509_STORE_CTX*), X509_STORE_CTX* store, int error) {
    X509_STORE_CTX_set_error(store, error);
    return callback != nullptr ? callback(0, store) : 0;
}

// The TLS library's verification runs without its date checks (X509_V_FLAG_NO_CHECK_TIME), whose
// clock is read through gmtime_r, under the C library's time-zone lock and outside the fork gate.
// It signals each certificate of the chain that passed its checks to this callback, right where
// it would have checked that certificate's dates; they are checked here instead, with the same
// errors reported to the connection's own callback, in the same order, before its success. An
// issuer out of date passes when the store holds it re-issued in date (renewalHeld).
int checkDatesThenCall(int passed, X509_STORE_CTX* store) {
    auto* const ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    int (*const callback)(int, X509_STORE_CTX*) = ssl != nullptr ? SSL_get_verify_callback(ssl) : nullptr;
    X509* const certificate = X509_STORE_CTX_get_current_cert(store);
    if (passed == 1 && certificate != nullptr) {
        const TimePointer now = currentTime();
        if (X509_STORE_CTX_get_error_depth(store) > 0 && !datesHold(certificate, now.get()) &&
            renewalHeld(store, certificate, now.get())) {
            return callback != nullptr ? callback(passed, store) : passed;
        }
        const int start = compareWithNow(X509_get0_notBefore(certificate), now.get());
        if ((start == 0 && reportFailure(callback, store, X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD) == 0) ||
            (start > 0 && reportFailure(callback, store, X509_V_ERR_CERT_NOT_YET_VALID) == 0)) {
            return 0;
        }
        const int end = compareWithNow(X509_get0_notAfter(certificate), now.get());
        if ((end == 0 && reportFailure(callback, store, X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD) == 0) ||
            (end < 0 && reportFailure(callback, store, X509_V_ERR_CERT_HAS_EXPIRED) == 0)) {
            return 0;
        }
    }
    return callback != nullptr ? callback(passed, store) : passed;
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
    X509_STORE_CTX_set_flags(store, X509_V_FLAG_NO_CHECK_TIME);
    X509_STORE_CTX_set_verify_cb(store, &checkDatesThenCall);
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
