/*
 * Fills the certificate store of a TLS context from one source per call. configure() tries the
 * sources in a fixed order and returns after the first one that is set, whether or not it loaded,
 * so sources are not mixed. When a configured source reports an error, the store is swapped for an
 * empty one instead of falling through to the next. Without a configured source, the built-in
 * bundle is cut into single PEM blocks, and each is handed to the context separately, so that a
 * duplicate can be told from a real failure.
 */
#include "agent/http/ControllerTrust.h"

#include <cerrno>
#include <cstddef>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <boost/asio/buffer.hpp>
#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"
#include "agent/http/CertificateData.h"
#include "agent/http/TrustFiles.h"

namespace vln {
namespace agent {
namespace http {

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

// The user pinned the controller's trust to a file or directory that cannot be used: the
// public roots (or whatever the context trusts already) must not stand in for it. An empty
// store verifies no server, so the handshake fails before anything is sent.
void trustNothing(boost::asio::ssl::context& context) {
    // The context takes ownership of the new store and releases the one it held, so nothing is
    // freed here. Replacing the store also drops whatever the context had loaded before.
    SSL_CTX_set_cert_store(context.native_handle(), X509_STORE_new());
    // The empty store has an effect only with this mode: without peer verification a client
    // handshake goes on even when the certificate does not verify.
    context.set_verify_mode(boost::asio::ssl::verify_peer);
}

// The TLS library accepts any path as a certificate directory and only looks into it during
// the handshake; a directory that is missing or cannot be searched is caught here instead.
boost::system::error_code searchableDirectory(const std::string& path) {
    struct stat status {};
    // stat follows symbolic links, so a link to a directory passes the directory test below.
    if (::stat(path.c_str(), &status) != 0) {
        return boost::system::error_code(errno, boost::system::system_category());
    }
    if (!S_ISDIR(status.st_mode)) {
        return boost::system::error_code(ENOTDIR, boost::system::system_category());
    }
    // On a directory the execute permission is the right to reach entries by name. Permission to
    // list it is not asked for.
    if (::access(path.c_str(), X_OK) != 0) {
        return boost::system::error_code(errno, boost::system::system_category());
    }
    return {};
}
}  // namespace

ControllerTrust::ControllerTrust(Logger& logger, std::string certificateFile, std::string certificateDir)
    : Loggable(logger), certificateFile_(std::move(certificateFile)), certificateDir_(std::move(certificateDir)) {}

void ControllerTrust::configure(boost::asio::ssl::context& context) const {
    context.set_options(boost::asio::ssl::context::default_workarounds);
    boost::system::error_code error;
    if (!certificateFile_.empty()) {
        // exchange hands back the old value in one atomic step, so of several threads arriving
        // together only one sees true and writes the line.
        if (certificateMessagePending_.exchange(false)) {
            VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::INFO) << kLoadingCertificateFile << certificateFile_;
        }
        addTrustFile(SSL_CTX_get_cert_store(context.native_handle()), certificateFile_, error);
        if (error) {
            VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::ERROR)
                << boost::format(kLoadingCertificateFileFailed) % certificateFile_ % error.message();
            trustNothing(context);
        }
        // Returns after success too: a configured file replaces the directory and the bundle
        // rather than adding to them.
        return;
    }
    if (!certificateDir_.empty()) {
        if (certificateMessagePending_.exchange(false)) {
            VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::INFO) << kLoadingCertificateDirectory << certificateDir_;
        }
        // Checked for each new connection, so a directory that disappears later is noticed at the
        // next one.
        error = searchableDirectory(certificateDir_);
        if (!error) {
            addTrustDirectories(SSL_CTX_get_cert_store(context.native_handle()), certificateDir_);
        }
        if (error) {
            VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::ERROR)
                << boost::format(kAddingVerifyPathFailed) % certificateDir_ % error.message();
            trustNothing(context);
        }
        return;
    }
    addCertificatesFromBundle(logger(), get_certificate_data(), context);
}

void addCertificatesFromBundle(const Logger& logger, const std::string& bundle, boost::asio::ssl::context& context) {
    std::string block;
    unsigned count = 0;
    std::size_t lineStart = 0;
    // The bound is inclusive, and a last line without a newline ends at size(). For "A\nB", of
    // size 3, lines start at 0 and 2; lineStart then becomes 4 and the loop ends.
    while (lineStart <= bundle.size()) {
        std::size_t lineEnd = bundle.find('\n', lineStart);
        if (lineEnd == std::string::npos) {
            lineEnd = bundle.size();
        }
        const std::string line = bundle.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        // An empty block means that no certificate is open, so text between certificates is
        // dropped here. The marker must match the whole line exactly.
        if (block.empty() && line != kBeginCertificate) {
            continue;
        }
        block += line;
        // find() cut the newline off; it is put back because PEM is read line by line.
        block += '\n';
        if (line != kEndCertificate) {
            continue;
        }
        boost::system::error_code error;
        context.add_certificate_authority(boost::asio::buffer(block), error);
        // Cleared before the result is looked at, so that after a skipped duplicate the search for
        // the next begin marker starts afresh.
        block.clear();
        // On failure the value is OpenSSL's packed error code, from which ERR_GET_REASON takes the
        // reason to compare.
        if (!error) {
            ++count;
        } else if (ERR_GET_REASON(static_cast<unsigned long>(error.value())) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
            VLN_LOG(logger, HTTP_CHANNEL, LogLevel::DEBUG) << kCertificateAlreadyTrusted;
        } else {
            VLN_LOG(logger, HTTP_CHANNEL, LogLevel::ERROR) << kLoadingDefaultCertificateFailed << error.message();
            // Certificates added so far stay in the store, but the closing line with the count is
            // not written.
            return;
        }
    }
    // Duplicates are not counted: three blocks of which one was already held log 2.
    VLN_LOG(logger, HTTP_CHANNEL, LogLevel::INFO) << boost::format(kDefaultCertificatesLoaded) % count;
}

}  // namespace http
}  // namespace agent
}  // namespace vln
