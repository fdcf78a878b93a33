#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDirectory.h"

namespace vln::test {

// A DNS server on 127.0.0.1, UDP and TCP on one ephemeral port, for the library's lookups. It
// answers A and AAAA queries for the names it is given (any other name: "no such name"), or,
// once silent, answers nothing: UDP queries are dropped and TCP connections are held open
// without a reply, as with a server that has gone away behind a firewall. Every member may be
// called from any thread. Throws std::runtime_error if it cannot listen.
class DnsStandIn {
public:
    DnsStandIn();
    ~DnsStandIn();
    DnsStandIn(const DnsStandIn&) = delete;
    DnsStandIn& operator=(const DnsStandIn&) = delete;

    std::uint16_t port() const { return port_; }

    // The addresses (IPv4 or IPv6 texts, in the order given) the name has from now on.
    void answer(const std::string& name, const std::vector<std::string>& addresses);
    void setSilent(bool silent);
    // Queries received so far, over both transports.
    std::size_t queries() const;

private:
    void serve();
    // The answer to one query message; empty when there is none to give.
    std::string reply(const std::string& query);
    void serveTcp(int connection);

    int udp_ = -1;
    int tcp_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;  // guards the members below
    // Names in lower case, each with its addresses in network order (4 or 16 bytes).
    std::map<std::string, std::vector<std::string>> names_;
    bool silent_ = false;
    std::size_t queries_ = 0;
    std::vector<int> heldConnections_;
    std::thread server_;
};

// Sends the library's lookups to the stand-in while it lives: a resolv.conf of its own naming
// 127.0.0.1 with the resolver's default options, and the stand-in's port. The system's sources
// are used again once it goes.
class LookupsThroughStandIn {
public:
    explicit LookupsThroughStandIn(const DnsStandIn& standIn);
    ~LookupsThroughStandIn();
    LookupsThroughStandIn(const LookupsThroughStandIn&) = delete;
    LookupsThroughStandIn& operator=(const LookupsThroughStandIn&) = delete;

private:
    TempDirectory directory_;
};

}  // namespace vln::test
