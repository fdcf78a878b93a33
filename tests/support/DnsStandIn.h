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

// The transports a server answers on: kUdpOnly refuses TCP connections (a server behind a
// firewall that lets only datagrams through), kTcpOnly drops datagrams.
enum class DnsTransports { kBoth, kUdpOnly, kTcpOnly };

// The response codes a server fails with; kSilent: no answer at all.
enum class DnsFailure : std::uint16_t {
    kNone = 0,
    kServerFailure = 2,
    kNotImplemented = 4,
    kRefused = 5,
    kSilent = 0xffff
};

// The record types the stand-in answers.
enum class DnsType : std::uint16_t { kA = 1, kAaaa = 28 };

// A DNS server on a loopback address (127.0.0.1 unless given; an IPv6 one may carry its zone,
// "fe80::53%lo"), UDP and TCP on one port (ephemeral unless given, so that a second server may
// listen on another address at the same port), for the library's lookups. It answers A and AAAA
// queries for the names it is given (any other name: "no such name"; a name given no address of
// the type asked: no data), with the chain of aliases (CNAMEs) and the last target's addresses
// for an alias; an answer larger than a datagram may carry (512 bytes, or the size an EDNS query
// advertises) comes truncated over UDP, whole over TCP. It fails the names it is told to with
// their code (or drops their queries), or, once silent,
// answers nothing: UDP queries are dropped and TCP connections are held open without a reply, as
// with a server that has gone away behind a firewall. Every member may be called from any thread.
// Throws std::runtime_error if it cannot listen.
class DnsStandIn {
public:
    explicit DnsStandIn(const std::string& address = "127.0.0.1", std::uint16_t port = 0,
                        DnsTransports transports = DnsTransports::kBoth);
    ~DnsStandIn();
    DnsStandIn(const DnsStandIn&) = delete;
    DnsStandIn& operator=(const DnsStandIn&) = delete;

    std::uint16_t port() const { return port_; }

    // The addresses (IPv4 or IPv6 texts, in the order given) the name has from now on.
    void answer(const std::string& name, const std::vector<std::string>& addresses);
    // The name is an alias of the target from now on, answered with the target's addresses (the
    // target may be an alias in its turn). An alias given addresses of its own (answer()) is a
    // malformed answer's: its own address records come first, beside its CNAME record.
    void alias(const std::string& name, const std::string& target);
    // The code the name fails with from now on (kNone: answered again).
    void fail(const std::string& name, DnsFailure failure);
    // The code every query fails with from now on (kNone: each as its name says).
    void failAll(DnsFailure failure);
    // The code every query of the record type fails with from now on, unless failAll says
    // otherwise (kNone: each as its name says).
    void failAllOfType(DnsType type, DnsFailure failure);
    void setSilent(bool silent);
    // Queries received so far, over both transports.
    std::size_t queries() const;

private:
    void serve();
    // The answer to one query message, cut to what a datagram may carry when it came over UDP;
    // empty when there is none to give.
    std::string reply(const std::string& query, bool overUdp);
    void serveTcp(int connection);

    int udp_ = -1;
    int tcp_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    const DnsTransports transports_;
    mutable std::mutex mutex_;  // guards the members below
    // Names in lower case, each with its addresses in network order (4 or 16 bytes).
    std::map<std::string, std::vector<std::string>> names_;
    std::map<std::string, std::string> aliases_;
    std::map<std::string, DnsFailure> failures_;
    DnsFailure allFail_ = DnsFailure::kNone;
    std::map<DnsType, DnsFailure> typeFailures_;
    bool silent_ = false;
    std::size_t queries_ = 0;
    std::vector<int> heldConnections_;
    std::thread server_;
};

// The files a test's lookups read: resolv.conf (its name servers, then further lines such as
// "options timeout:1 attempts:1" or "search a.test"), the hosts file and nsswitch.conf.
struct LookupFiles {
    std::vector<std::string> nameServers = {"127.0.0.1"};
    std::string resolvConfLines;
    // localhost, and the machine's own name (on 127.0.1.1, as Debian's installer writes it), so
    // that starting an agent does not ask the stand-in for it.
    std::string hosts = defaultHosts();
    std::string nsswitch = "hosts: files dns\n";

    static std::string defaultHosts();
};

// Sends the library's lookups to the stand-in while it lives: a resolv.conf naming 127.0.0.1
// with the resolver's default options, a hosts file and nsswitch.conf of its own (or the files
// given), and the stand-in's port. The system's sources are used again once it goes.
class LookupsThroughStandIn {
public:
    explicit LookupsThroughStandIn(const DnsStandIn& standIn, const LookupFiles& files = LookupFiles());
    // For name servers at the port, or for none listening there.
    LookupsThroughStandIn(std::uint16_t port, const LookupFiles& files);
    ~LookupsThroughStandIn();
    LookupsThroughStandIn(const LookupsThroughStandIn&) = delete;
    LookupsThroughStandIn& operator=(const LookupsThroughStandIn&) = delete;

private:
    TempDirectory directory_;
};

}  // namespace vln::test
