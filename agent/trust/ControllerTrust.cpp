#include "agent/trust/ControllerTrust.h"

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <boost/asio/buffer.hpp>
#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"
#include "agent/trust/CertificateData.h"
#include "agent/trust/TrustFiles.h"

namespace vln {
namespace agent {
namespace trust {

namespace {
const char* const kBeginCertificate = "-----BEGIN CERTIFICATE-----";
const char* const kEndCertificate = "-----END CERTIFICATE-----";
const char* const kLoadingCertificateFile = "loading certificate file ";
const char* const kLoadingCertificateFileFailed =
    "loading certificate failed from %1%: %2%; not connecting to the controller without the configured trust";
const char* const kLoadingCertificateDirectory = "loading certificate directory ";
const char* const kAddingVerifyPathFailed =
    "adding verify path %1% for certificate failed: %2%; not connecting to the controller without the configured "
    "trust";
const char* const kCertificateAlreadyTrusted = "cert already in hash table, skipping";
const char* const kLoadingDefaultCertificateFailed = "loading default certificate failed: ";
const char* const kDefaultCertificatesLoaded = "successfully loaded the default cert file (%1% certificates)";
const char* const kTrustReadAbandoned =
    "gave up after %1% ms waiting for the trust read of %2%; the exchange fails without it";
const char* const kTrustReadCancelled = "the exchange was cancelled while its trust was read from %1%";

using StorePointer = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// The user pinned the controller's trust to a file or directory that cannot be used: the
// public roots (or whatever the context trusts already) must not stand in for it. An empty
// store verifies no server, so the handshake fails before anything is sent.
void trustNothing(boost::asio::ssl::context& context) {
    SSL_CTX_set_cert_store(context.native_handle(), X509_STORE_new());
    context.set_verify_mode(boost::asio::ssl::verify_peer);
}

// The TLS library accepts any path as a certificate directory and only looks into it during
// the handshake; a directory that is missing or cannot be searched is caught here instead.
boost::system::error_code searchableDirectory(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return boost::system::error_code(errno, boost::system::system_category());
    }
    if (!S_ISDIR(status.st_mode)) {
        return boost::system::error_code(ENOTDIR, boost::system::system_category());
    }
    if (::access(path.c_str(), X_OK) != 0) {
        return boost::system::error_code(errno, boost::system::system_category());
    }
    return {};
}
}  // namespace

ControllerTrust::ControllerTrust(std::string certificateFile, std::string certificateDir,
                                 std::chrono::milliseconds readBound)
    : certificateFile_(std::move(certificateFile)),
      certificateDir_(std::move(certificateDir)),
      reader_(std::make_shared<TrustReader>(readBound)) {}

void ControllerTrust::readInto(boost::asio::ssl::context& context, bool withConfigured,
                               const pplx::cancellation_token& cancellation, const ExchangeLog& log,
                               boost::system::error_code& error) const {
    StorePointer store(X509_STORE_new(), &X509_STORE_free);
    if (!store || X509_STORE_up_ref(store.get()) != 1) {
        throw std::bad_alloc();
    }
    // The read's own reference: it may end after this connection has gone.
    const std::shared_ptr<X509_STORE> filled(store.get(), &X509_STORE_free);
    const auto outcome = std::make_shared<boost::system::error_code>();
    const std::string file = withConfigured ? certificateFile_ : std::string();
    const std::string directory = withConfigured ? certificateDir_ : std::string();
    std::string stuckIn;
    const bool read = reader_->run(
        [filled, outcome, file, directory, reader = reader_](TrustReader::Place& place) {
            addDefaultTrust(filled.get(), reader, place);
            if (!file.empty()) {
                place.at(file);
                addTrustFile(filled.get(), file, *outcome);
            } else if (!directory.empty()) {
                place.at(directory);
                *outcome = searchableDirectory(directory);
                if (!*outcome) {
                    addTrustDirectories(filled.get(), directory, reader);
                }
            }
        },
        cancellation, stuckIn);
    if (!read) {
        // The failure of the exchange says why; an exchange cancelled ends as aborted, which does not.
        if (cancellation.is_canceled()) {
            log([&stuckIn](const Logger& logger) {
                VLN_LOG(logger, HTTP_CHANNEL, LogLevel::WARN) << boost::format(kTrustReadCancelled) % stuckIn;
            });
        }
        throw std::runtime_error((boost::format(kTrustReadAbandoned) % reader_->bound().count() % stuckIn).str());
    }
    SSL_CTX_set_cert_store(context.native_handle(), store.release());
    error = *outcome;
}

void ControllerTrust::configureDefault(boost::asio::ssl::context& context, const pplx::cancellation_token& cancellation,
                                       const ExchangeLog& log) const {
    boost::system::error_code ignored;
    readInto(context, false, cancellation, log, ignored);
}

void ControllerTrust::configure(boost::asio::ssl::context& context, const pplx::cancellation_token& cancellation,
                                const ExchangeLog& log) const {
    context.set_options(boost::asio::ssl::context::default_workarounds);
    const bool withFile = !certificateFile_.empty();
    const std::string& configured = withFile ? certificateFile_ : certificateDir_;
    if (!configured.empty() && certificateMessagePending_.exchange(false)) {
        log([&](const Logger& logger) {
            VLN_LOG(logger, HTTP_CHANNEL, LogLevel::INFO)
                << (withFile ? kLoadingCertificateFile : kLoadingCertificateDirectory) << configured;
        });
    }
    boost::system::error_code error;
    readInto(context, true, cancellation, log, error);
    if (error) {
        log([&](const Logger& logger) {
            VLN_LOG(logger, HTTP_CHANNEL, LogLevel::ERROR)
                << boost::format(withFile ? kLoadingCertificateFileFailed : kAddingVerifyPathFailed) % configured %
                       error.message();
        });
        trustNothing(context);
        return;
    }
    if (configured.empty()) {
        log([&](const Logger& logger) { addCertificatesFromBundle(logger, get_certificate_data(), context); });
    }
}

void addCertificatesFromBundle(const Logger& logger, const std::string& bundle, boost::asio::ssl::context& context) {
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
    VLN_LOG(logger, HTTP_CHANNEL, LogLevel::INFO) << boost::format(kDefaultCertificatesLoaded) % count;
}

}  // namespace trust
}  // namespace agent
}  // namespace vln
