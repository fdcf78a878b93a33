#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <pplx/pplxtasks.h>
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
// on several HTTP workers at once; each connection's trust is read afresh on a thread of the
// client's reader, which the worker waits for at most the reader's bound, and never past the
// exchange's cancellation.
class ControllerTrust {
public:
    // A step that writes to the exchange's log; it does not run once the exchange was abandoned.
    using LogStep = std::function<void(const Logger&)>;
    using ExchangeLog = std::function<void(const LogStep&)>;

    // How long a connection waits for its trust to be read.
    static constexpr std::chrono::seconds kDefaultReadBound{5};

    ControllerTrust(std::string certificateFile, std::string certificateDir, std::chrono::milliseconds readBound);

    // Gives the context of a connection to the controller its trust. Throws std::runtime_error
    // (after a line naming the file or directory) when the read was given up.
    void configure(boost::asio::ssl::context& context, const pplx::cancellation_token& cancellation,
                   const ExchangeLog& log) const;
    // The same for another endpoint's connection: the default paths alone.
    void configureDefault(boost::asio::ssl::context& context, const pplx::cancellation_token& cancellation,
                          const ExchangeLog& log) const;

private:
    // Reads the default trust, with the configured trust when withConfigured, into a new store
    // for the context; sets error to why the configured trust could not be used.
    void readInto(boost::asio::ssl::context& context, bool withConfigured, const pplx::cancellation_token& cancellation,
                  const ExchangeLog& log, boost::system::error_code& error) const;

    const std::string certificateFile_;
    const std::string certificateDir_;
    const std::shared_ptr<const TrustReader> reader_;
    // The line naming the configured file or directory is written once per client.
    mutable std::atomic<bool> certificateMessagePending_{true};
};

// Adds every PEM certificate block of bundle to the context's store and logs how many it added.
// A certificate the store already holds is skipped; any other failure stops the loading.
void addCertificatesFromBundle(const Logger& logger, const std::string& bundle, boost::asio::ssl::context& context);

}  // namespace trust
}  // namespace agent
}  // namespace vln
