#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include <openssl/x509.h>
#include <pplx/pplxtasks.h>
#include <boost/asio/ssl/context.hpp>

#include "agent/concurrency/Published.h"
#include "agent/core/Logger.h"
#include "agent/trust/TrustReader.h"

namespace vln {
namespace agent {
namespace trust {

// What a certificate's checks take for the current time; null: the system's clock.
using VerificationClock = std::time_t (*)();
// Where a test sets the time the checks of the process run at.
void setVerificationClock(VerificationClock clock);

// Why the TLS library refused the certificate a server presented on one exchange. The HTTP
// library reports any refusal with one error code whatever the check that failed; this names
// the check (unknown authority, host name mismatch, expired, ...) so that the exchange's
// failure can say it. Its checks run on the HTTP workers: the TLS library's own, dates among
// them, which read the calendar under the C library's time-zone lock, so inside the fork gate.
// Nothing waits there: the issuers the checks look up in hashed directories are read ahead,
// out of the gate, by runs of the same verification that note the names they want.
class CertificateVerdict {
public:
    // host: the server's name or address as the client connects to it; the exchange's trust
    // reads and the checks' look-ups wait together at most bound (a read that parses, up to the
    // exchange's time-out), and stop waiting once the exchange is cancelled.
    CertificateVerdict(std::string host, pplx::cancellation_token cancellation, std::chrono::milliseconds bound,
                       std::chrono::milliseconds timeout)
        : host_(std::move(host)), wait_(std::move(cancellation), bound, timeout) {}
    CertificateVerdict(const CertificateVerdict&) = delete;
    CertificateVerdict& operator=(const CertificateVerdict&) = delete;

    // Has the context record here the outcome of the certificate checks of its connections; the
    // verdict must outlive them.
    void watch(boost::asio::ssl::context& context);
    // The same for a context that trusts nothing, its configured trust unusable, which its own
    // line said: the refusal that follows is not logged, since it names no cause of its own.
    void watchWithoutTrust(boost::asio::ssl::context& context);
    // What the exchange's trust reads and look-ups wait, together.
    const TrustWait& trustWait() const { return wait_; }
    // The TLS library's reason; empty while no certificate was refused.
    std::string refusal() const;
    // One line naming the server and the reason, when a certificate was refused, and one naming
    // the trust files or directories whose reads its checks gave up waiting for.
    void logRefusal(const Logger& logger) const;

private:
    static int verifyAndRecord(X509_STORE_CTX* store, void* verdict);
    void record(X509_STORE_CTX* store);
    bool hostMismatch(X509* certificate) const;

    const std::string host_;
    const TrustWait wait_;
    Published<int> error_{X509_V_OK};
    std::atomic<bool> withoutTrust_{false};
    // Guards the paths below: written by the handshake's worker, read by the delivery's.
    mutable std::mutex abandonedMutex_;
    std::string readsStillGoing_;
    std::string readsQueued_;
};

}  // namespace trust
}  // namespace agent
}  // namespace vln
