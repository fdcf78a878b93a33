#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <openssl/x509_vfy.h>
#include <boost/asio/ssl/context.hpp>

#include "agent/core/Logger.h"
#include "agent/trust/TrustReader.h"

namespace vln {
namespace agent {
namespace trust {

// Decides what the TLS connections of a client trust: the system's default paths, and for the
// controller's on top of them the configured certificate file, else the configured certificate
// directory, else the built-in bundle. A configured file or directory that cannot be loaded
// leaves the connection trusting nothing, so it fails. Runs for every new connection, possibly
// on several HTTP workers at once. The trust of a setting is read once in the process while
// clients use it, on a thread of the process's reader, into one store that the connections share
// (each holds a reference), and read again only once the files it came from changed (their
// identity, modification and change times or size; the hashed entries of a directory, and what
// each names): each connection has the reader look at them, which the worker waits for as the
// exchange's TrustWait allows.
class ControllerTrust {
public:
    // A step that writes to the exchange's log; it does not run once the exchange was abandoned.
    using LogStep = std::function<void(const Logger&)>;
    using ExchangeLog = std::function<void(const LogStep&)>;

    // How long an exchange waits for its trust reads and look-ups together.
    static constexpr std::chrono::seconds kDefaultReadBound{5};

    ControllerTrust(std::string certificateFile, std::string certificateDir, std::chrono::milliseconds readBound);
    ~ControllerTrust();
    ControllerTrust(const ControllerTrust&) = delete;
    ControllerTrust& operator=(const ControllerTrust&) = delete;

    std::chrono::milliseconds readBound() const { return readBound_; }

    // Gives the context of a connection to the controller its trust. Throws std::runtime_error
    // (after a line naming the file or directory) when the read was given up. False when the
    // configured file or directory cannot be used: the context then trusts nothing, its refusal
    // of any server says nothing more than the line logged, which names the file and why.
    bool configure(boost::asio::ssl::context& context, const TrustWait& wait, const ExchangeLog& log) const;
    // The same for another endpoint's connection: the default paths alone.
    void configureDefault(boost::asio::ssl::context& context, const TrustWait& wait, const ExchangeLog& log) const;

    struct ReadTrust;
    struct Setting;
    struct SettingTrust;

private:
    // Gives the context the store of the default trust, with the configured trust when
    // withConfigured, once the reader has seen it current.
    std::shared_ptr<const ReadTrust> readInto(boost::asio::ssl::context& context, bool withConfigured,
                                              const TrustWait& wait, const ExchangeLog& log) const;

    const std::string certificateFile_;
    const std::string certificateDir_;
    const std::chrono::milliseconds readBound_;
    // The line naming the configured file or directory is written once per client.
    mutable std::atomic<bool> certificateMessagePending_{true};
    // The trusts of the two settings the client uses, with and without the configured trust: the
    // process keeps a setting's trust while a client holds it.
    const std::shared_ptr<SettingTrust> configuredTrust_;
    const std::shared_ptr<SettingTrust> defaultTrust_;
};

// How adding a PEM bundle's certificates to a store went: how many were added, how many the
// store held already, and why the loading stopped (empty when it did not).
struct BundleLoad {
    unsigned added = 0;
    unsigned skipped = 0;
    std::string failure;
};

// Adds every PEM certificate block of bundle to the store. A certificate the store already holds
// is skipped; any other failure stops the loading.
BundleLoad addCertificatesFromBundle(const std::string& bundle, X509_STORE* store);
// The lines of the load: the skipped ones, the failure, or how many were added.
void logBundleLoad(const Logger& logger, const BundleLoad& load);

}  // namespace trust
}  // namespace agent
}  // namespace vln
