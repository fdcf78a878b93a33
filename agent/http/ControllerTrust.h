#pragma once

#include <atomic>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "agent/core/Loggable.h"

namespace vln {
namespace agent {
namespace http {

// Decides what the TLS connections to the controller trust, on top of the system's default
// paths that the HTTP library has already loaded: the configured certificate file, else the
// configured certificate directory, else the built-in bundle. A configured file or directory
// that cannot be loaded leaves the connection trusting nothing, so it fails. Runs for every
// new connection, possibly on several worker threads at once.
class ControllerTrust : private Loggable {
public:
    ControllerTrust(Logger& logger, std::string certificateFile, std::string certificateDir);

    void configure(boost::asio::ssl::context& context) const;

private:
    const std::string certificateFile_;
    const std::string certificateDir_;
    // The line naming the configured file or directory is written once per client.
    mutable std::atomic<bool> certificateMessagePending_{true};
};

// Adds every PEM certificate block of bundle to the context's store and logs how many it added.
// A certificate the store already holds is skipped; any other failure stops the loading.
void addCertificatesFromBundle(const Logger& logger, const std::string& bundle, boost::asio::ssl::context& context);

}  // namespace http
}  // namespace agent
}  // namespace vln
