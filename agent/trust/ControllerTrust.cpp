/*
 * Gives the context of a TLS connection a certificate store that connections with the same setting
 * share, and rebuilds that store only when the files behind it look different. A connection enters
 * through configure or configureDefault; readInto has the process's reader run refresh and waits
 * for it, refresh publishes a new ReadTrust under the setting's mutex, and readInto then puts the
 * published store into the context. ProcessTrusts lets clients with equal settings reach the same
 * SettingTrust. A configured file or directory that cannot be used ends in an empty store and
 * false, a read given up in an exception.
 */
#include "agent/trust/ControllerTrust.h"

#include <cerrno>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <boost/asio/ssl/error.hpp>
#include <boost/format.hpp>

#include "agent/concurrency/ProcessLocal.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/trust/CertificateData.h"
#include "agent/trust/TrustFiles.h"

namespace vln {
namespace agent {
namespace trust {

namespace {
// Compared with a whole line of the bundle, so a marker with anything before or after it on its
// line does not count as one.
const char* const kBeginCertificate = "-----BEGIN CERTIFICATE-----";
const char* const kEndCertificate = "-----END CERTIFICATE-----";
const char* const kLoadingCertificateFile = "loading certificate file %1%";
// Filled by the same statement in configure as kAddingVerifyPathFailed, so both take the path as
// %1% and the reason as %2%.
const char* const kLoadingCertificateFileFailed =
    "loading certificate failed from %1%: %2%; not connecting to the controller without the configured trust";
const char* const kLoadingCertificateDirectory = "loading certificate directory %1%";
const char* const kAddingVerifyPathFailed =
    "adding verify path %1% for certificate failed: %2%; not connecting to the controller without the configured "
    "trust";
const char* const kCertificateAlreadyTrusted = "cert already in hash table, skipping";
const char* const kLoadingDefaultCertificateFailed = "loading default certificate failed: %1%";
const char* const kDefaultCertificatesLoaded = "successfully loaded the default cert file (%1% certificates)";
// One format call in readInto fills either this text or kTrustReadQueued: keep the same arguments
// in both, since boost::format throws by default when their number does not match.
const char* const kTrustReadStillGoing =
    "gave up after %1% ms waiting for the trust read of %2%, which is still going; the exchange fails without it";
const char* const kTrustReadQueued =
    "gave up after %1% ms with the exchange's trust read not started, queued behind the read of %2%, which has not "
    "ended; the exchange fails without it";
const char* const kTrustReadCancelled = "the exchange was cancelled while its trust was read from %1%";

using StorePointer = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// The user pinned the controller's trust to a file or directory that cannot be used: the
// public roots (or whatever the context trusts already) must not stand in for it. An empty
// store verifies no server, so the handshake fails before anything is sent.
void trustNothing(boost::asio::ssl::context& context) {
    // The context takes over the new store and drops its reference to the one it had.
    SSL_CTX_set_cert_store(context.native_handle(), X509_STORE_new());
    // Without peer verification a client's handshake would go on in spite of the failed check, and
    // the empty store would stop nothing.
    context.set_verify_mode(boost::asio::ssl::verify_peer);
}

// The TLS library accepts any path as a certificate directory and only looks into it during
// the handshake; a directory that is missing or cannot be searched is caught here instead.
boost::system::error_code searchableDirectory(const std::string& path) {
    // Lives until the return, so it spans both system calls; the errno values are copied into the
    // result before it ends.
    const TrustReader::SystemCall call;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return boost::system::error_code(errno, boost::system::system_category());
    }
    if (!S_ISDIR(status.st_mode)) {
        return boost::system::error_code(ENOTDIR, boost::system::system_category());
    }
    // Search permission is what the look-ups need, as they open "<hash>.<n>" by name without
    // listing the directory. A directory of mode 0644, for instance, gives EACCES here to a user
    // without special rights.
    if (::access(path.c_str(), X_OK) != 0) {
        return boost::system::error_code(errno, boost::system::system_category());
    }
    return {};
}

}  // namespace

// What a connection trusts: the default paths, and the controller's configured trust.
struct ControllerTrust::Setting {
    // False, with both paths empty, stands for the default paths alone; true with both paths empty
    // adds the built-in bundle to them.
    bool withConfigured;
    std::string file;
    std::string directory;

    bool operator==(const Setting& other) const {
        return withConfigured == other.withConfigured && file == other.file && directory == other.directory;
    }
};

// A setting's trust as read once: the store the connections share, what it was read from.
struct ControllerTrust::ReadTrust {
    // What trustFingerprint gave just before the read; the store is kept for as long as a new
    // fingerprint equals it.
    std::string fingerprint;
    std::shared_ptr<X509_STORE> store;
    // Kept with the store, so later connections get the same failure without another read until
    // the fingerprint changes. It may be set although some certificates of the file were added.
    boost::system::error_code configuredError;
    bool withBundle = false;
    BundleLoad bundle;
    // The bundle's lines are written by the first exchange that takes this store.
    mutable std::atomic<bool> bundlePending{true};
};

// One setting's trust as last read: replaced by the reads, taken by the connections.
struct ControllerTrust::SettingTrust {
    const Setting setting;
    // Guards current.
    std::mutex mutex;
    // Null until a first read has ended. The mutex is held just to compare or swap this pointer,
    // never during a read, so a slow file does not block connections here.
    std::shared_ptr<const ReadTrust> current;

    explicit SettingTrust(Setting read) : setting(std::move(read)) {}
};

namespace {
using Setting = ControllerTrust::Setting;
using SettingTrust = ControllerTrust::SettingTrust;

// The settings of the clients alive: each client holds its own, and the trust of a setting goes
// with the last client that holds it.
class ProcessTrusts {
public:
    // Finds or makes the trust of a setting under one lock, so two clients created at once with
    // equal settings share one. The list holds weak pointers, which leaves the clients and the
    // reads under way as the owners.
    std::shared_ptr<SettingTrust> of(const Setting& setting) {
        std::lock_guard<std::mutex> guard(mutex_);
        // Entries whose clients are gone are dropped here and nowhere else, so the list shrinks at
        // the next client's creation.
        settings_.remove_if([](const std::weak_ptr<SettingTrust>& kept) { return kept.expired(); });
        for (const std::weak_ptr<SettingTrust>& kept : settings_) {
            std::shared_ptr<SettingTrust> trust = kept.lock();
            // The lock can still come back null, as the last owner may let go after the sweep
            // above.
            if (trust && trust->setting == setting) {
                return trust;
            }
        }
        auto trust = std::make_shared<SettingTrust>(setting);
        settings_.push_back(trust);
        return trust;
    }

private:
    // Guards settings_.
    std::mutex mutex_;
    std::list<std::weak_ptr<SettingTrust>> settings_;
};

ProcessTrusts* makeProcessTrusts() { return new ProcessTrusts; }

// The trusts of the settings of the process's clients, whatever the clients made and gone.
ProcessLocal<ProcessTrusts, makeProcessTrusts> s_processTrusts;

// On the reader's thread: reads the setting's trust into a new store, unless the files it came
// from are as they were when it was last read.
void refresh(SettingTrust& trust, const std::shared_ptr<const TrustReader>& reader, TrustReader::Place& place) {
    const Setting& setting = trust.setting;
    // These paths must cover what is read below, or a change to a file left out would go
    // unnoticed. A directory configured beside a file is not read, so it is not listed either.
    std::vector<std::string> paths = defaultTrustPaths();
    if (!setting.file.empty()) {
        paths.push_back(setting.file);
    } else if (!setting.directory.empty()) {
        paths.push_back(setting.directory);
    }
    // Taken before the reading: a file that changes in between leaves an older fingerprint on the
    // newer content, so the next look differs and reads again. Taken afterwards, it would hide
    // such a change.
    std::string fingerprint = trustFingerprint(paths, place);
    {
        std::lock_guard<std::mutex> guard(trust.mutex);
        if (trust.current && trust.current->fingerprint == fingerprint) {
            return;
        }
    }
    // A new store is built instead of adding to the current one, because connections may be using
    // that one and because certificates gone from the files must go from the trust too.
    auto read = std::make_shared<ControllerTrust::ReadTrust>();
    read->fingerprint = std::move(fingerprint);
    StorePointer store(X509_STORE_new(), &X509_STORE_free);
    if (!store) {
        throw std::bad_alloc();
    }
    read->store.reset(store.release(), &X509_STORE_free);
    addDefaultTrust(read->store.get(), reader, place);
    if (!setting.file.empty()) {
        place.at(setting.file);
        addTrustFile(read->store.get(), setting.file, read->configuredError);
    } else if (!setting.directory.empty()) {
        place.at(setting.directory);
        read->configuredError = searchableDirectory(setting.directory);
        if (!read->configuredError) {
            // Reads no certificate yet: it gives the store a look-up that reads the files of an
            // issuer's hash when a verification asks for it.
            addTrustDirectories(read->store.get(), setting.directory, reader);
        }
    } else if (setting.withConfigured) {
        // Reached with neither a file nor a directory configured.
        read->withBundle = true;
        read->bundle = addCertificatesFromBundle(get_certificate_data(), read->store.get());
    }
    std::lock_guard<std::mutex> guard(trust.mutex);
    trust.current = std::move(read);
}
}  // namespace

// The settings are built from the members, not from the parameters, which have been moved from by
// then. This relies on the header declaring the two paths before the two trusts.
ControllerTrust::ControllerTrust(std::string certificateFile, std::string certificateDir,
                                 std::chrono::milliseconds readBound)
    : certificateFile_(std::move(certificateFile)),
      certificateDir_(std::move(certificateDir)),
      readBound_(readBound),
      configuredTrust_(s_processTrusts.get().of(Setting{true, certificateFile_, certificateDir_})),
      defaultTrust_(s_processTrusts.get().of(Setting{false, std::string(), std::string()})) {}

ControllerTrust::~ControllerTrust() = default;

std::shared_ptr<const ControllerTrust::ReadTrust> ControllerTrust::readInto(boost::asio::ssl::context& context,
                                                                            bool withConfigured, const TrustWait& wait,
                                                                            const ExchangeLog& log) const {
    const std::shared_ptr<SettingTrust>& trust = withConfigured ? configuredTrust_ : defaultTrust_;
    const std::shared_ptr<const TrustReader>& reader = TrustReader::ofProcess();
    std::string where;
    // The step holds its own references to the trust and the reader, since it may still be running
    // after the wait was given up and the client is gone. A read that ends late still publishes
    // its result for later connections.
    const TrustReader::Outcome outcome =
        reader->run([trust, reader](TrustReader::Place& place) { refresh(*trust, reader, place); }, wait, where);
    if (outcome != TrustReader::Outcome::ran) {
        // The failure of the exchange says why; an exchange cancelled ends as aborted, which does not.
        if (outcome == TrustReader::Outcome::cancelled) {
            log([&where](const Logger& logger) {
                VLN_LOG(logger, HTTP_CHANNEL, LogLevel::WARN) << boost::format(kTrustReadCancelled) % where;
            });
        }
        throw std::runtime_error(
            (boost::format(outcome == TrustReader::Outcome::queued ? kTrustReadQueued : kTrustReadStillGoing) %
             wait.bound().count() % where)
                .str());
    }
    // The copy keeps this store alive even if another refresh replaces current right after the
    // lock is released.
    std::shared_ptr<const ReadTrust> read;
    {
        std::lock_guard<std::mutex> guard(trust->mutex);
        read = trust->current;
    }
    // Without memory the read ended with nothing.
    if (!read || X509_STORE_up_ref(read->store.get()) != 1) {
        throw std::bad_alloc();
    }
    // The context takes over a reference without counting it, which is why one was added above.
    // Without it, the first context to be freed would release the store that others still use.
    SSL_CTX_set_cert_store(context.native_handle(), read->store.get());
    return read;
}

void ControllerTrust::configureDefault(boost::asio::ssl::context& context, const TrustWait& wait,
                                       const ExchangeLog& log) const {
    // The result can be dropped: the context has its own reference to the store.
    readInto(context, false, wait, log);
}

bool ControllerTrust::configure(boost::asio::ssl::context& context, const TrustWait& wait,
                                const ExchangeLog& log) const {
    context.set_options(boost::asio::ssl::context::default_workarounds);
    const bool withFile = !certificateFile_.empty();
    const std::string& configured = withFile ? certificateFile_ : certificateDir_;
    // The exchange lets just one of several workers write the line. With nothing configured the
    // flag is left alone.
    if (!configured.empty() && certificateMessagePending_.exchange(false)) {
        log([&](const Logger& logger) {
            VLN_LOG(logger, HTTP_CHANNEL, LogLevel::INFO)
                << boost::format(withFile ? kLoadingCertificateFile : kLoadingCertificateDirectory) % configured;
        });
    }
    const std::shared_ptr<const ReadTrust> read = readInto(context, true, wait, log);
    if (read->configuredError) {
        log([&](const Logger& logger) {
            VLN_LOG(logger, HTTP_CHANNEL, LogLevel::ERROR)
                << boost::format(withFile ? kLoadingCertificateFileFailed : kAddingVerifyPathFailed) % configured %
                       read->configuredError.message();
        });
        // Needed although the read failed, because readInto has already given the context a store
        // that holds the default roots.
        trustNothing(context);
        return false;
    }
    // The flag belongs to the shared store, so a bundle read once is reported once, whichever
    // client comes first. A bundle that failed partway is logged as an error, yet the connection
    // goes on with what was added.
    if (read->withBundle && read->bundlePending.exchange(false)) {
        log([&read](const Logger& logger) { logBundleLoad(logger, read->bundle); });
    }
    return true;
}

BundleLoad addCertificatesFromBundle(const std::string& bundle, X509_STORE* store) {
    BundleLoad load;
    std::string block;
    std::size_t lineStart = 0;
    // The bound includes the size itself so that a last line without a newline is handled. For
    // "a\n", of size 2, the starts are 0, 2 (an empty line) and 3, which ends the loop.
    while (lineStart <= bundle.size()) {
        std::size_t lineEnd = bundle.find('\n', lineStart);
        if (lineEnd == std::string::npos) {
            lineEnd = bundle.size();
        }
        const std::string line = bundle.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        // An empty block means that no certificate is open: text between certificates is passed
        // over until a begin line.
        if (block.empty() && line != kBeginCertificate) {
            continue;
        }
        block += line;
        block += '\n';
        if (line != kEndCertificate) {
            continue;
        }
        // Both error checks below read the thread's queue, which must hold nothing older than this
        // block.
        ERR_clear_error();
        const std::unique_ptr<BIO, decltype(&BIO_free)> text(
            BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), &BIO_free);
        const std::unique_ptr<X509, decltype(&X509_free)> certificate(
            text ? PEM_read_bio_X509(text.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
        // Cleared only after the parse, as the BIO reads the string's memory in place. An empty
        // block also makes the loop look for the next begin line.
        block.clear();
        // The store takes its own reference, so the local one is freed in either case. A duplicate
        // that the library accepts with success counts as added, not as skipped.
        if (certificate && X509_STORE_add_cert(store, certificate.get()) == 1) {
            ++load.added;
        } else if (certificate && ERR_GET_REASON(ERR_peek_last_error()) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
            ++load.skipped;
        } else {
            load.failure =
                boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category())
                    .message();
            // The certificates added before this block stay in the store and in the count.
            break;
        }
    }
    // Errors left in the thread's queue could be taken for the failure of a later TLS operation on
    // it.
    ERR_clear_error();
    return load;
}

void logBundleLoad(const Logger& logger, const BundleLoad& load) {
    for (unsigned i = 0; i < load.skipped; ++i) {
        VLN_LOG(logger, HTTP_CHANNEL, LogLevel::DEBUG) << kCertificateAlreadyTrusted;
    }
    // After a failure the number added is not reported. With added 3, skipped 2 and no failure,
    // the log gets two debug lines and one that says 3 certificates.
    if (!load.failure.empty()) {
        VLN_LOG(logger, HTTP_CHANNEL, LogLevel::ERROR)
            << boost::format(kLoadingDefaultCertificateFailed) % load.failure;
        return;
    }
    VLN_LOG(logger, HTTP_CHANNEL, LogLevel::INFO) << boost::format(kDefaultCertificatesLoaded) % load.added;
}

}  // namespace trust
}  // namespace agent
}  // namespace vln
