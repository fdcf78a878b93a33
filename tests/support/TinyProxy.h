#pragma once

#include "tests/support/TempDirectory.h"

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>

namespace vln::test {

struct ProxyCredentials {
    std::string user;
    std::string password;
};

// A real HTTP proxy on loopback: runs /usr/bin/tinyproxy in the foreground with its own
// configuration (listening on 127.0.0.1 at a free port, only 127.0.0.1 allowed, CONNECT
// to any port, log and pid file in a temporary directory). With credentials it demands
// Basic proxy authentication and answers requests without them with 407.
//
//   TinyProxy proxy;                                  // or proxy{{"user", "secret"}}
//   ... configure the client's proxy as proxy.host() : proxy.port() ...
//
// The constructor returns once the proxy accepts connections; the destructor stops it.
// Throws std::runtime_error with a clear message when tinyproxy is not installed
// (scripts/test installs it) or does not start.
class TinyProxy {
public:
    TinyProxy();
    explicit TinyProxy(const ProxyCredentials& credentials);
    ~TinyProxy();

    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    std::string host() const;  // "127.0.0.1"
    std::uint16_t port() const { return port_; }
    // What tinyproxy has written to its log so far (connections, requests, errors).
    std::string log() const;

private:
    void start(const std::optional<ProxyCredentials>& credentials);

    TempDirectory directory_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace vln::test
