// The library's resolver against the C library's on the same machine configurations: each
// configuration is made in a sandbox of its own (private mount and network namespaces, /etc
// holding only its files, a DNS stand-in on port 53 per name server), and every question of it is
// asked of the C library's getaddrinfo and of the library's; any difference in the error, the
// addresses, their order or the canonical name fails the test and is printed, but for the
// differences on purpose, where each must give the answer its question names.

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/resolver/HostNameResolver.h"
#include "tests/support/DnsStandIn.h"
#include "tests/support/ResolverSandbox.h"

// The agent's links route getaddrinfo to the library's resolver: these reach the C library's.
extern "C" int __real_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
extern "C" void __real_freeaddrinfo(addrinfo* list);

namespace vln {
namespace agent {
namespace resolver {
namespace {

using test::DnsFailure;
using test::DnsStandIn;
using test::DnsTransports;
using test::DnsType;
using test::ResolverSandbox;
using test::SandboxSetup;

// A hang bound for one configuration's child: its silent servers wait a second per query.
constexpr std::chrono::seconds kConfigurationBound{60};

// What each name server of a configuration does, at 127.0.0.1, 127.0.0.2... port 53 (or at the
// configuration's addresses): kUdpOnly refuses TCP, kTcpOnly drops datagrams; the kAaaa kinds
// answer A queries and fail (or drop) every AAAA query; kAnswersOtherwise gives one.velanor.test
// and two.velanor.test other addresses (192.0.2.12; 192.0.2.13 and 2001:db8::13); the kA kinds
// fail (or drop) every A query.
enum class Server {
    kAnswers,
    kSilent,
    kServerFailure,
    kRefused,
    kClosed,
    kUdpOnly,
    kTcpOnly,
    kAaaaServerFailure,
    kAaaaRefused,
    kAaaaNotImplemented,
    kAaaaSilent,
    kAnswersOtherwise,
    kAServerFailure,
    kASilent
};

// What each resolver answers where the library answers otherwise on purpose (the README lists
// each such difference, and the row checks that the C library still answers as it says).
struct OnPurpose {
    std::string cLibrary;
    std::string library;
};

struct Question {
    std::string node;
    int family = AF_UNSPEC;
    int flags = 0;
    std::optional<OnPurpose> onPurpose = std::nullopt;
};

struct Configuration {
    std::string name;
    std::vector<Server> servers = {Server::kAnswers};
    // resolv.conf after its nameserver lines. Answering servers get the default wait (5 s, two
    // attempts), so that a loaded machine never makes one look silent; silent ones a second.
    std::string resolvConf;
    std::optional<std::string> nsswitch = std::string("hosts: files dns\n");
    // nullopt: no hosts file.
    std::optional<std::string> hosts;
    std::vector<std::pair<std::string, std::string>> environment;
    std::map<std::string, std::string> otherFiles;
    // Names every answering server fails (or drops) whatever the rest.
    std::vector<std::pair<std::string, DnsFailure>> failingNames;
    std::vector<Question> questions;
    // Debian's: every line of the hosts file that names the host, not only the first.
    std::optional<std::string> hostConf = std::string("multi on\n");
    // The whole resolv.conf when set (its name servers included).
    std::optional<std::string> wholeResolvConf;
    // The servers' addresses when not 127.0.0.1, 127.0.0.2...; an IPv6 one with its zone.
    std::vector<std::string> serverAddresses;
    // Addresses put on loopback (a link-local server's; an IPv4 address alone makes
    // AI_ADDRCONFIG ask for IPv4 only).
    std::vector<std::string> loopbackAddresses;
    // Each question asked this many times of each resolver in turn, the answers compared as
    // sequences, each from its least rotation: with `rotate` each resolver starts at a server of
    // its own choosing.
    int repeats = 1;
};

std::string serverAddress(const Configuration& configuration, std::size_t index) {
    return index < configuration.serverAddresses.size() ? configuration.serverAddresses[index]
                                                        : "127.0.0." + std::to_string(index + 1);
}

// A silent server's wait: a second, once.
const char* const kQuick = "options timeout:1 attempts:1\n";

const char* const kHostsFile =
    "127.0.0.1 localhost\n"
    "::1 localhost ip6-localhost\n"
    "192.0.2.40 ctl.hosts.test\n";

// systemd-resolved's files: the stub resolver's, and the one of its uplink servers (a
// link-local one first, as a router advertises it; the zone is eth0 on a real machine).
const char* const kResolvedStubFile =
    "# This is /run/systemd/resolve/stub-resolv.conf managed by man:systemd-resolved(8).\n"
    "# Do not edit.\n"
    "#\n"
    "# Run \"resolvectl status\" to see details about the uplink DNS servers\n"
    "# currently in use.\n"
    "\n"
    "nameserver 127.0.0.53\n"
    "options edns0 trust-ad\n"
    "search search.test\n";
const char* const kResolvedUplinkFile =
    "# This is /run/systemd/resolve/resolv.conf managed by man:systemd-resolved(8).\n"
    "# Do not edit.\n"
    "\n"
    "nameserver fe80::53%lo\n"
    "nameserver 127.0.0.2\n"
    "nameserver 127.0.0.3\n"
    "# Too many DNS servers configured, the following entries may be ignored.\n"
    "nameserver 127.0.0.4\n"
    "search search.test\n";

// Debian's default hosts file, and Amazon Linux's.
const char* const kDebianHostsFile =
    "127.0.0.1\tlocalhost\n"
    "127.0.1.1\tdebian.hosts.test\tdebian\n"
    "\n"
    "# The following lines are desirable for IPv6 capable hosts\n"
    "::1     localhost ip6-localhost ip6-loopback\n"
    "ff02::1 ip6-allnodes\n"
    "ff02::2 ip6-allrouters\n";
const char* const kAmazonHostsFile =
    "127.0.0.1   localhost localhost.localdomain localhost4 localhost4.localdomain4\n"
    "::1         localhost6 localhost6.localdomain6\n";

// The names every answering server knows.
void fillZone(DnsStandIn& server) {
    server.answer("one.velanor.test", {"192.0.2.10"});
    server.answer("two.velanor.test", {"192.0.2.11", "2001:db8::11"});
    server.answer("six.velanor.test", {"2001:db8::6"});
    server.answer("mx.velanor.test", {});
    server.alias("alias.velanor.test", "two.velanor.test");
    server.answer("ctl.hosts.test", {"192.0.2.41"});
    server.answer("ctl.search.test", {"192.0.2.50"});
    server.answer("one.velanor.test.search.test", {"192.0.2.52"});
    server.answer("target.search.test", {"192.0.2.60"});
    server.answer("target", {"192.0.2.61"});
    server.answer("ctl", {"192.0.2.70"});
    server.answer("localhost", {"192.0.2.99"});
    server.answer("many.velanor.test", {"192.0.2.3", "192.0.2.1", "192.0.2.2", "2001:db8::3", "2001:db8::1"});
    server.answer("after.test", {"192.0.2.82"});
    server.answer("under_score.velanor.test", {"192.0.2.90"});
    server.answer("-lead.velanor.test", {"192.0.2.91"});
    server.answer("star*.velanor.test", {"192.0.2.92"});
    server.answer("toplevel", {"192.0.2.62"});
    server.alias("chain.velanor.test", "link.velanor.test");
    server.alias("link.velanor.test", "two.velanor.test");
    server.alias("chain3.velanor.test", "chain.velanor.test");
    server.alias("cname-only.velanor.test", "mx.velanor.test");
    server.alias("six-alias.velanor.test", "six.velanor.test");
    // 40 addresses: an answer of 674 bytes, more than a datagram of 512 bytes carries.
    std::vector<std::string> many;
    for (int i = 1; i <= 40; ++i) {
        many.push_back("198.51.100." + std::to_string(i));
    }
    server.answer("big.velanor.test", many);
    // 50 addresses: 874 bytes. An AAAA answer of 2,300 bytes, more than an EDNS datagram of
    // 1,200 bytes carries, beside an A answer that fits.
    for (int i = 41; i <= 50; ++i) {
        many.push_back("198.51.100." + std::to_string(i));
    }
    server.answer("bigger.velanor.test", many);
    std::vector<std::string> many6 = {"192.0.2.16"};
    for (int i = 1; i <= 80; ++i) {
        many6.push_back("2001:db8::6:" + std::to_string(i));
    }
    server.answer("many6.velanor.test", many6);
    // IPv4-mapped AAAA records, alone, beside an A record or beside a plain AAAA record.
    server.answer("mapped.velanor.test", {"::ffff:192.0.2.20"});
    server.answer("mapped-a.velanor.test", {"192.0.2.21", "::ffff:192.0.2.21"});
    server.answer("mapped-mixed.velanor.test", {"::ffff:192.0.2.22", "2001:db8::22", "::ffff:192.0.2.23"});
    // Names the library never asks of DNS.
    server.answer("ctl.onion", {"192.0.2.93"});
    server.answer("abc.velanor.test", {"192.0.2.94"});
    // A malformed answer: an alias with an address of its own beside its CNAME.
    server.alias("beside.velanor.test", "one.velanor.test");
    server.answer("beside.velanor.test", {"192.0.2.24", "2001:db8::24"});
    server.alias("beside-mx.velanor.test", "mx.velanor.test");
    server.answer("beside-mx.velanor.test", {"192.0.2.25"});
    // For sortlist and reorder: addresses no route reaches in the sandbox, which getaddrinfo's
    // sort leaves in their order, and ones on an IPv4-only host's subnets (192.0.2.0/24,
    // 198.51.100.0/24), the same number of bits from its addresses there.
    server.answer("sorted.velanor.test",
                  {"203.0.113.5", "192.168.3.9", "10.9.1.1", "198.51.100.7", "10.9.2.2", "2001:db8::5"});
    server.answer("reorder.velanor.test", {"203.0.113.5", "198.51.100.7", "192.0.2.77", "192.0.2.78", "2001:db8::5"});
    server.answer("reorder-lo.velanor.test", {"203.0.113.5", "198.51.100.7", "127.0.0.9", "192.0.2.77"});
    server.answer("reorder-two.velanor.test", {"203.0.113.5", "192.0.2.65", "198.51.100.65"});
    // Dotted numbers that are no address, and names like them.
    server.answer("256.1.1.1", {"192.0.2.31"});
    server.answer("08.1.1.1", {"192.0.2.32"});
    server.answer("1.2.3.4.5", {"192.0.2.33"});
    server.answer("4294967296", {"192.0.2.34"});
    server.answer("1-2.3", {"192.0.2.35"});
}

std::string errorName(int status) {
    static const std::map<int, std::string> kNames = {
        {0, "0"},
        {EAI_AGAIN, "EAI_AGAIN"},
        {EAI_NONAME, "EAI_NONAME"},
        {EAI_NODATA, "EAI_NODATA"},
        {EAI_FAIL, "EAI_FAIL"},
        {EAI_ADDRFAMILY, "EAI_ADDRFAMILY"},
        {EAI_FAMILY, "EAI_FAMILY"},
        {EAI_SYSTEM, "EAI_SYSTEM"},
        {EAI_MEMORY, "EAI_MEMORY"},
        {EAI_SERVICE, "EAI_SERVICE"},
    };
    const auto found = kNames.find(status);
    return found != kNames.end() ? found->second : std::to_string(status);
}

// The error, then each address in order, the canonical name where one is given.
std::string answerText(int status, const addrinfo* list) {
    std::ostringstream text;
    text << errorName(status);
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        char address[INET6_ADDRSTRLEN] = {};
        if (entry->ai_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, address,
                      sizeof(address));
        } else if (entry->ai_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, address,
                      sizeof(address));
        }
        text << " " << address;
        if (entry->ai_canonname != nullptr) {
            text << " (" << entry->ai_canonname << ")";
        }
    }
    return text.str();
}

std::string questionText(const Question& question) {
    std::string text = question.node.size() > 40 ? question.node.substr(0, 40) + "..." : question.node;
    text += question.family == AF_INET ? " IPv4" : question.family == AF_INET6 ? " IPv6" : " any";
    text += (question.flags & AI_V4MAPPED) != 0 ? " V4MAPPED" : "";
    text += (question.flags & AI_ALL) != 0 ? " ALL" : "";
    text += (question.flags & AI_ADDRCONFIG) != 0 ? " ADDRCONFIG" : "";
    text += (question.flags & AI_CANONNAME) != 0 ? " CANONNAME" : "";
    return text;
}

// Answers one after another, from the least of their rotations.
std::string sequenceText(std::vector<std::string> answers) {
    std::vector<std::string> least = answers;
    for (std::size_t i = 1; i < answers.size(); ++i) {
        std::rotate(answers.begin(), answers.begin() + 1, answers.end());
        least = std::min(least, answers);
    }
    std::string text;
    for (const std::string& answer : least) {
        text += (text.empty() ? "" : " | ") + answer;
    }
    return text;
}

// In the sandbox: the servers up, each question asked of both; a line per difference.
std::string askBoth(const Configuration& configuration) {
    std::vector<std::unique_ptr<DnsStandIn>> servers;
    for (std::size_t i = 0; i < configuration.servers.size(); ++i) {
        const Server kind = configuration.servers[i];
        if (kind == Server::kClosed) {
            continue;
        }
        const DnsTransports transports = kind == Server::kUdpOnly   ? DnsTransports::kUdpOnly
                                         : kind == Server::kTcpOnly ? DnsTransports::kTcpOnly
                                                                    : DnsTransports::kBoth;
        auto server = std::make_unique<DnsStandIn>(serverAddress(configuration, i), 53, transports);
        fillZone(*server);
        for (const auto& [name, failure] : configuration.failingNames) {
            server->fail(name, failure);
        }
        server->setSilent(kind == Server::kSilent);
        server->failAll(kind == Server::kServerFailure ? DnsFailure::kServerFailure
                        : kind == Server::kRefused     ? DnsFailure::kRefused
                                                       : DnsFailure::kNone);
        server->failAllOfType(DnsType::kAaaa, kind == Server::kAaaaServerFailure    ? DnsFailure::kServerFailure
                                              : kind == Server::kAaaaRefused        ? DnsFailure::kRefused
                                              : kind == Server::kAaaaNotImplemented ? DnsFailure::kNotImplemented
                                              : kind == Server::kAaaaSilent         ? DnsFailure::kSilent
                                                                                    : DnsFailure::kNone);
        server->failAllOfType(DnsType::kA, kind == Server::kAServerFailure ? DnsFailure::kServerFailure
                                           : kind == Server::kASilent      ? DnsFailure::kSilent
                                                                           : DnsFailure::kNone);
        if (kind == Server::kAnswersOtherwise) {
            server->answer("one.velanor.test", {"192.0.2.12"});
            server->answer("two.velanor.test", {"192.0.2.13", "2001:db8::13"});
        }
        servers.push_back(std::move(server));
    }
    std::string differences;
    for (const Question& question : configuration.questions) {
        addrinfo hints{};
        hints.ai_family = question.family;
        hints.ai_flags = question.flags;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        std::vector<std::string> theirAnswers;
        std::vector<std::string> ourAnswers;
        for (int i = 0; i < configuration.repeats; ++i) {
            addrinfo* theirs = nullptr;
            const int theirStatus = __real_getaddrinfo(question.node.c_str(), "80", &hints, &theirs);
            theirAnswers.push_back(answerText(theirStatus, theirStatus == 0 ? theirs : nullptr));
            if (theirStatus == 0) {
                __real_freeaddrinfo(theirs);
            }
            addrinfo* ours = nullptr;
            const int ourStatus = HostNameResolver::resolve(question.node.c_str(), "80", &hints, &ours);
            ourAnswers.push_back(answerText(ourStatus, ours));
            HostNameResolver::release(ours);
        }
        const std::string theirs = sequenceText(theirAnswers);
        const std::string ours = sequenceText(ourAnswers);
        if (!question.onPurpose && theirs != ours) {
            differences += questionText(question) + ": the C library: " + theirs + "; the library: " + ours + "\n";
        } else if (question.onPurpose &&
                   (theirs != question.onPurpose->cLibrary || ours != question.onPurpose->library)) {
            differences += questionText(question) + ": the C library: " + theirs + " (expected " +
                           question.onPurpose->cLibrary + "); the library: " + ours + " (expected " +
                           question.onPurpose->library + ")\n";
        }
    }
    return differences;
}

SandboxSetup setupOf(const Configuration& configuration) {
    SandboxSetup setup;
    std::string resolvConf;
    for (std::size_t i = 0; i < configuration.servers.size(); ++i) {
        resolvConf += "nameserver " + serverAddress(configuration, i) + "\n";
    }
    setup.etcFiles["resolv.conf"] = configuration.wholeResolvConf.value_or(resolvConf + configuration.resolvConf);
    if (configuration.nsswitch) {
        setup.etcFiles["nsswitch.conf"] = *configuration.nsswitch;
    }
    if (configuration.hosts) {
        setup.etcFiles["hosts"] = *configuration.hosts;
    }
    if (configuration.hostConf) {
        setup.etcFiles["host.conf"] = *configuration.hostConf;
    }
    for (const auto& [name, content] : configuration.otherFiles) {
        setup.etcFiles[name] = content;
    }
    setup.environment = configuration.environment;
    setup.loopbackAddresses = configuration.loopbackAddresses;
    return setup;
}

std::vector<Question> inEachFamily(const std::string& node, int flags = 0) {
    return {{node, AF_UNSPEC, flags}, {node, AF_INET, flags}, {node, AF_INET6, flags}};
}

std::vector<Question> joined(std::vector<std::vector<Question>> groups) {
    std::vector<Question> all;
    for (auto& group : groups) {
        all.insert(all.end(), group.begin(), group.end());
    }
    return all;
}

// A hosts line naming the host after 500 aliases, a nameserver line with a long comment, a
// search line of 600 domains.
std::string longHostsLine() {
    std::string line = "192.0.2.81";
    for (int i = 0; i < 500; ++i) {
        line += " alias" + std::to_string(i) + ".long.test";
    }
    return line + " ctl.long.test\n";
}

std::string longSearchLine() {
    std::string line = "search";
    for (int i = 0; i < 599; ++i) {
        line += " d" + std::to_string(i) + ".nowhere.test";
    }
    return line + " search.test\n";
}

// A hosts file larger than 16 MiB, the host named on its last line.
std::string largeHostsFile() {
    std::string file = kHostsFile;
    const std::string filler = "192.0.2.200 filler.large.test filler-alias.large.test # " + std::string(64, 'x') + "\n";
    while (file.size() < 17 * 1024 * 1024) {
        file += filler;
    }
    return file + "192.0.2.83 ctl.large.test\n";
}

std::vector<Configuration> configurations() {
    std::vector<Configuration> all;
    // Each configuration answers from the zone and the default hosts file unless it says
    // otherwise; the reference is used before the next is added.
    const auto add = [&all](std::string name, std::vector<Server> servers, std::optional<std::string> nsswitch,
                            std::vector<Question> questions) -> Configuration& {
        Configuration configuration;
        configuration.name = std::move(name);
        configuration.servers = std::move(servers);
        configuration.nsswitch = std::move(nsswitch);
        configuration.hosts = kHostsFile;
        configuration.questions = std::move(questions);
        all.push_back(std::move(configuration));
        return all.back();
    };
    const std::string dnsThenFiles = "hosts: dns [!UNAVAIL=return] files\n";
    const std::string filesThenDns = "hosts: files dns\n";
    const std::string dnsOnly = "hosts: dns\n";
    const auto hostsQuestions = joined({inEachFamily("ctl.hosts.test"), {{"one.velanor.test", AF_INET, 0}}});

    add("no nsswitch.conf", {Server::kAnswers}, std::nullopt, hostsQuestions);
    add("no nsswitch.conf, silent server", {Server::kSilent}, std::nullopt,
        {{"ctl.hosts.test", AF_INET, 0}, {"ctl.hosts.test", AF_UNSPEC, 0}})
        .resolvConf = kQuick;
    add("nsswitch.conf without a hosts line", {Server::kAnswers}, std::string("passwd: files\n"), hostsQuestions);
    add("an unrecognised Hosts: line", {Server::kAnswers}, std::string("Hosts: dns\n"), hostsQuestions);
    add("two hosts lines", {Server::kAnswers}, std::string("hosts: files\nhosts: dns\n"),
        joined({hostsQuestions, {{"two.velanor.test", AF_UNSPEC, 0}}}));
    add("a hosts line without its newline", {Server::kAnswers}, std::string("hosts: dns"), hostsQuestions);
    add("a hosts line without a colon, with a comment", {Server::kClosed}, std::string("hosts dns # files\n"),
        {{"ctl.hosts.test", AF_INET, 0}});

    add("dns [!UNAVAIL=return] files, silent server", {Server::kSilent}, dnsThenFiles, inEachFamily("ctl.hosts.test"))
        .resolvConf = kQuick;
    add("dns [!UNAVAIL=return] files, SERVFAIL from every server", {Server::kServerFailure, Server::kServerFailure},
        dnsThenFiles, inEachFamily("ctl.hosts.test"));
    add("dns [!UNAVAIL=return] files, REFUSED from every server", {Server::kRefused, Server::kRefused}, dnsThenFiles,
        inEachFamily("ctl.hosts.test"));
    add("dns [!UNAVAIL=return] files, closed port", {Server::kClosed}, dnsThenFiles, inEachFamily("ctl.hosts.test"));
    add("dns [UNAVAIL=return] files, closed port", {Server::kClosed},
        std::string("hosts: dns [UNAVAIL=return] files\n"), inEachFamily("ctl.hosts.test"));
    add("dns files, silent server", {Server::kSilent}, std::string("hosts: dns files\n"),
        inEachFamily("nowhere.velanor.test"))
        .resolvConf = kQuick;

    add("dns only, closed port", {Server::kClosed}, dnsOnly, inEachFamily("one.velanor.test"));
    add("dns only, silent server", {Server::kSilent}, dnsOnly, inEachFamily("one.velanor.test")).resolvConf = kQuick;
    add("dns only, SERVFAIL", {Server::kServerFailure}, dnsOnly, inEachFamily("one.velanor.test"));
    add("dns only, REFUSED", {Server::kRefused}, dnsOnly, inEachFamily("one.velanor.test"));
    add("SERVFAIL then an answering server", {Server::kServerFailure, Server::kAnswers}, dnsOnly,
        inEachFamily("two.velanor.test"));
    add("a closed port then an answering server", {Server::kClosed, Server::kAnswers}, dnsOnly,
        inEachFamily("two.velanor.test"));
    add("a silent server then an answering one", {Server::kSilent, Server::kAnswers}, dnsOnly,
        {{"two.velanor.test", AF_UNSPEC, 0}})
        .resolvConf = "options timeout:3 attempts:1\n";

    Configuration& silentFirst =
        add("a silent as-is query, then no such name from the search list", {Server::kAnswers}, filesThenDns,
            {{"slow.velanor.test", AF_INET, 0}, {"slow.velanor.test", AF_UNSPEC, 0}});
    // Two seconds: the names answered must not look silent on a loaded machine.
    silentFirst.resolvConf = "search search.test\noptions timeout:2 attempts:1\n";
    silentFirst.failingNames = {{"slow.velanor.test", DnsFailure::kSilent}};
    Configuration& failingSearch = add("SERVFAIL, then REFUSED, in the search list", {Server::kAnswers}, filesThenDns,
                                       {{"ctl", AF_INET, 0}, {"ctl", AF_UNSPEC, 0}, {"ctl", AF_INET6, 0}});
    failingSearch.resolvConf = "search a.test b.test search.test\n";
    failingSearch.failingNames = {{"ctl.a.test", DnsFailure::kServerFailure}, {"ctl.b.test", DnsFailure::kRefused}};

    add("no data, only MX, unknown names", {Server::kAnswers}, filesThenDns,
        joined({inEachFamily("mx.velanor.test"), inEachFamily("six.velanor.test"), inEachFamily("one.velanor.test"),
                inEachFamily("nowhere.velanor.test")}));
    add("options no-aaaa", {Server::kAnswers}, filesThenDns,
        joined({inEachFamily("two.velanor.test"), inEachFamily("six.velanor.test")}))
        .resolvConf = "options no-aaaa\n";
    add("ndots:-1", {Server::kAnswers}, filesThenDns, {{"one.velanor.test", AF_INET, 0}, {"ctl", AF_INET, 0}})
        .resolvConf = "search search.test\noptions ndots:-1\n";
    add("search .", {Server::kAnswers}, filesThenDns,
        {{"ctl", AF_INET, 0}, {"ctl", AF_UNSPEC, 0}, {"one.velanor.test", AF_INET, 0}})
        .resolvConf = "search .\n";

    Configuration& longLines = add("long lines", {Server::kAnswers}, filesThenDns,
                                   {{"ctl.long.test", AF_INET, 0},
                                    {"alias250.long.test", AF_UNSPEC, AI_CANONNAME},
                                    {"ctl", AF_INET, 0},
                                    {"before.test", AF_INET, 0},
                                    {"after.test", AF_INET, 0}});
    *longLines.hosts += longHostsLine() + "192.0.2.84 before.test" + std::string(1, '\0') + " after.test\n";
    longLines.wholeResolvConf = "nameserver 127.0.0.1 # " + std::string(5000, 'c') + "\n" + longSearchLine();
    add("a hosts file larger than 16 MiB", {Server::kAnswers}, filesThenDns, {{"ctl.large.test", AF_INET, 0}}).hosts =
        largeHostsFile();
    add("localhost absent from the hosts file", {Server::kAnswers}, filesThenDns, inEachFamily("localhost")).hosts =
        "192.0.2.40 ctl.hosts.test\n";

    Configuration& aliases =
        add("HOSTALIASES", {Server::kAnswers}, filesThenDns, {{"short", AF_INET, 0}, {"short2", AF_UNSPEC, 0}});
    aliases.resolvConf = "search search.test\n";
    aliases.environment = {{"HOSTALIASES", "/etc/aliases"}};
    aliases.otherFiles = {{"aliases", "short target\nshort2 one.velanor.test\n"}};
    add("RES_OPTIONS and LOCALDOMAIN", {Server::kAnswers}, filesThenDns,
        {{"one.velanor.test", AF_INET, 0}, {"ctl", AF_INET, 0}})
        .environment = {{"RES_OPTIONS", "ndots:3"}, {"LOCALDOMAIN", "search.test"}};

    add("no hosts file", {Server::kAnswers}, filesThenDns,
        joined({inEachFamily("one.velanor.test"), inEachFamily("nowhere.velanor.test")}))
        .hosts = std::nullopt;
    add("no hosts file, files only", {Server::kAnswers}, std::string("hosts: files\n"),
        inEachFamily("one.velanor.test"))
        .hosts = std::nullopt;
    add("files [NOTFOUND=return] dns", {Server::kAnswers}, std::string("hosts: files [NOTFOUND=return] dns\n"),
        joined({inEachFamily("one.velanor.test"), inEachFamily("ctl.hosts.test")}));
    Configuration& dotted = add("names ending with a dot, a domain line", {Server::kAnswers}, filesThenDns,
                                {{"one.velanor.test.", AF_UNSPEC, AI_CANONNAME},
                                 {"ctl.", AF_INET, 0},
                                 {"ctl", AF_INET, 0},
                                 {"nowhere.velanor.test.", AF_INET, 0},
                                 {"ctl.hosts.test.", AF_INET, 0}});
    dotted.resolvConf = "domain search.test\n";
    Configuration& noData = add("no data in the search list, then an answer", {Server::kAnswers}, filesThenDns,
                                {{"mx", AF_INET, 0}, {"mx", AF_UNSPEC, 0}, {"mx", AF_INET6, 0}});
    noData.resolvConf = "search velanor.test search.test\n";

    const std::string twiceNamed = std::string(kHostsFile) + "192.0.2.42 ctl.hosts.test\n2001:db8::42 ctl.hosts.test\n";
    add("a host named on several lines, multi on", {Server::kAnswers}, filesThenDns, inEachFamily("ctl.hosts.test"))
        .hosts = twiceNamed;
    Configuration& noHostConf = add("a host named on several lines, no host.conf", {Server::kAnswers}, filesThenDns,
                                    inEachFamily("ctl.hosts.test"));
    noHostConf.hosts = twiceNamed;
    noHostConf.hostConf = std::nullopt;
    Configuration& multiOff = add("a host named on several lines, multi off, RESOLV_MULTI", {Server::kAnswers},
                                  filesThenDns, inEachFamily("ctl.hosts.test"));
    multiOff.hosts = twiceNamed;
    multiOff.hostConf = "# comment\nMULTI   Off\n";
    multiOff.environment = {{"RESOLV_MULTI", "on"}};

    add("names that are not host names", {Server::kAnswers}, filesThenDns,
        {{"under_score.velanor.test", AF_INET, 0},
         {"-lead.velanor.test", AF_INET, 0},
         {"-lead.velanor.test", AF_UNSPEC, 0},
         {"star*.velanor.test", AF_INET6, 0},
         {"a..b.velanor.test", AF_INET, 0},
         {std::string(64, 'l') + ".velanor.test", AF_INET, 0}});

    add("numeric forms", {Server::kAnswers}, filesThenDns,
        {{"::ffff:1.2.3.4", AF_INET, 0},
         {"::ffff:1.2.3.4", AF_UNSPEC, 0},
         {"1.2.3.4", AF_INET6, AI_V4MAPPED},
         {"1.2.3.4", AF_INET6, 0},
         {"::1", AF_INET, 0}});
    add("flags", {Server::kAnswers}, filesThenDns,
        joined({inEachFamily("alias.velanor.test", AI_CANONNAME), inEachFamily("ctl.hosts.test", AI_CANONNAME),
                inEachFamily("one.velanor.test", AI_V4MAPPED), inEachFamily("two.velanor.test", AI_V4MAPPED),
                inEachFamily("two.velanor.test", AI_V4MAPPED | AI_ALL),
                inEachFamily("two.velanor.test", AI_ADDRCONFIG)}));
    add("several addresses in the server's order", {Server::kAnswers}, filesThenDns, inEachFamily("many.velanor.test"));

    // As machines write them.
    Configuration& stub = add("resolved's stub file, a server without TCP", {Server::kUdpOnly}, filesThenDns,
                              joined({inEachFamily("big.velanor.test"), {{"ctl", AF_INET, 0}}}));
    stub.serverAddresses = {"127.0.0.53"};
    stub.wholeResolvConf = kResolvedStubFile;
    Configuration& useVc = add("options use-vc, a server with TCP only", {Server::kTcpOnly}, filesThenDns,
                               joined({inEachFamily("two.velanor.test"), inEachFamily("big.velanor.test")}));
    useVc.resolvConf = "options use-vc timeout:1 attempts:1\n";
    add("options no-tld-query", {Server::kAnswers}, filesThenDns,
        joined({inEachFamily("toplevel"), {{"ctl", AF_INET, 0}, {"one.velanor.test", AF_INET, 0}}}))
        .resolvConf = "search search.test\noptions no-tld-query\n";
    Configuration& noTld = add("RES_OPTIONS=no-tld-query", {Server::kAnswers}, filesThenDns,
                               {{"toplevel", AF_INET, 0}, {"toplevel", AF_UNSPEC, AI_CANONNAME}});
    noTld.resolvConf = "search search.test\n";
    noTld.environment = {{"RES_OPTIONS", "no-tld-query"}};

    const auto linkLocal = [&add](std::string name, const std::string& zone) -> Configuration& {
        Configuration& configuration = add(std::move(name), {Server::kAnswers}, std::string("hosts: files dns\n"),
                                           joined({inEachFamily("two.velanor.test"), {{"ctl", AF_INET, 0}}}));
        configuration.serverAddresses = {"fe80::53%lo"};
        configuration.loopbackAddresses = {"fe80::53/64"};
        configuration.wholeResolvConf = "nameserver fe80::53%" + zone + "\nsearch search.test\n";
        return configuration;
    };
    linkLocal("a link-local name server, its zone an interface's name", "lo");
    linkLocal("a link-local name server, its zone an interface's index", std::to_string(if_nametoindex("lo")));
    Configuration& uplink = add("resolved's uplink file, a link-local server first",
                                {Server::kAnswers, Server::kRefused, Server::kRefused, Server::kAnswers}, filesThenDns,
                                joined({inEachFamily("two.velanor.test"), {{"ctl", AF_INET, 0}}}));
    uplink.serverAddresses = {"fe80::53%lo", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    uplink.loopbackAddresses = {"fe80::53/64"};
    uplink.wholeResolvConf = kResolvedUplinkFile;

    const auto localhostQuestions = joined({inEachFamily("ip6-localhost"),
                                            inEachFamily("ip6-loopback"),
                                            inEachFamily("localhost"),
                                            {{"ip6-allnodes", AF_INET, 0}, {"ip6-localhost", AF_INET, AI_CANONNAME}}});
    add("Debian's hosts file", {Server::kAnswers}, filesThenDns, localhostQuestions).hosts = kDebianHostsFile;
    Configuration& ipv4Only = add("Debian's hosts file, AI_ADDRCONFIG on an IPv4-only host", {Server::kAnswers},
                                  filesThenDns, inEachFamily("ip6-localhost", AI_ADDRCONFIG));
    ipv4Only.hosts = kDebianHostsFile;
    ipv4Only.loopbackAddresses = {"192.0.2.1/24"};
    add("Amazon Linux's hosts file", {Server::kAnswers}, filesThenDns,
        joined({inEachFamily("localhost6"), inEachFamily("localhost6.localdomain6"), inEachFamily("localhost4")}))
        .hosts = kAmazonHostsFile;
    add("localhost on a line of ::1 only, a mapped address", {Server::kClosed}, std::string("hosts: files dns\n"),
        joined({inEachFamily("localhost"), inEachFamily("mapped.hosts.test")}))
        .hosts = "::1 localhost\n::ffff:192.0.2.45 mapped.hosts.test\n";

    add("CNAME chains", {Server::kAnswers}, dnsOnly,
        joined({inEachFamily("chain.velanor.test", AI_CANONNAME), inEachFamily("chain3.velanor.test", AI_CANONNAME),
                inEachFamily("chain3.velanor.test")}));
    add("answers of CNAMEs only", {Server::kAnswers}, dnsOnly,
        joined({inEachFamily("cname-only.velanor.test"), inEachFamily("cname-only.velanor.test", AI_CANONNAME),
                inEachFamily("six-alias.velanor.test"), inEachFamily("six-alias.velanor.test", AI_CANONNAME)}));
    add("files [SUCCESS=continue] dns", {Server::kAnswers}, std::string("hosts: files [SUCCESS=continue] dns\n"),
        joined({inEachFamily("ctl.hosts.test"),
                inEachFamily("ip6-localhost"),
                inEachFamily("one.velanor.test"),
                {{"ctl.hosts.test", AF_INET, AI_CANONNAME}}}));

    Configuration& commentSign = add("a name server followed by a comment sign", {Server::kAnswers, Server::kRefused},
                                     filesThenDns, {{"one.velanor.test", AF_INET, 0}});
    commentSign.wholeResolvConf = "nameserver 127.0.0.2#home-router\nnameserver 127.0.0.2;x\n";
    add("LOCALDOMAIN with a leading blank", {Server::kAnswers}, filesThenDns,
        {{"ctl", AF_INET, 0}, {"target", AF_UNSPEC, 0}})
        .environment = {{"LOCALDOMAIN", " search.test"}};
    add("IPv6 literals with an unknown zone", {Server::kAnswers}, filesThenDns,
        joined({inEachFamily("fe80::1%nosuch"), inEachFamily("2001:db8::1%nosuch"),
                inEachFamily("::ffff:1.2.3.4%nosuch")}));

    // The A and AAAA queries of a name go to one server together and move on together: an
    // answer to either is kept, on a dual-stack host too.
    const auto failingAaaa = [&add, &dnsOnly](std::string name, Server first) -> Configuration& {
        Configuration& configuration = add(std::move(name), {first, Server::kAnswers}, dnsOnly,
                                           joined({inEachFamily("two.velanor.test"),
                                                   {{"two.velanor.test", AF_UNSPEC, AI_V4MAPPED | AI_ADDRCONFIG},
                                                    {"nowhere.velanor.test", AF_UNSPEC, 0}}}));
        configuration.loopbackAddresses = {"192.0.2.1/24", "2001:db8:5::1/64"};
        return configuration;
    };
    failingAaaa("AAAA failing with SERVFAIL on the first server", Server::kAaaaServerFailure);
    failingAaaa("AAAA failing with REFUSED on the first server", Server::kAaaaRefused);
    failingAaaa("AAAA failing with NOTIMP on the first server", Server::kAaaaNotImplemented);
    failingAaaa("AAAA dropped by the first server", Server::kAaaaSilent).resolvConf = kQuick;
    // Each lookup starts at the next server, the pair of queries together.
    Configuration& rotate =
        add("options rotate", {Server::kAnswers, Server::kAnswersOtherwise}, dnsOnly,
            {{"one.velanor.test", AF_INET, 0}, {"two.velanor.test", AF_UNSPEC, 0}, {"two.velanor.test", AF_INET6, 0}});
    rotate.resolvConf = "options rotate\n";
    rotate.repeats = 4;
    // An A query in the AAAA query's place, whose "no such name" stands.
    add("options no-aaaa, IPv6 lookups", {Server::kAnswers}, dnsOnly,
        joined({inEachFamily("nowhere.velanor.test"),
                {{"nowhere.velanor.test", AF_INET6, AI_V4MAPPED},
                 {"two.velanor.test", AF_INET6, AI_V4MAPPED},
                 {"alias.velanor.test", AF_INET6, AI_CANONNAME},
                 {"ctl", AF_INET6, 0},
                 {"target", AF_INET6, 0}}}))
        .resolvConf = "search search.test\noptions no-aaaa\n";
    // The AAAA reply kept when A fails; the pair moves on when A goes unanswered. Over TCP a
    // failure is the server's answer, and the pair moves on when either goes unanswered.
    failingAaaa("A failing with SERVFAIL on the first server", Server::kAServerFailure);
    failingAaaa("A dropped by the first server", Server::kASilent).resolvConf = kQuick;
    failingAaaa("AAAA dropped by the first server, over TCP", Server::kAaaaSilent).resolvConf =
        "options use-vc timeout:1 attempts:1\n";
    failingAaaa("AAAA failing with SERVFAIL on the first server, over TCP", Server::kAaaaServerFailure).resolvConf =
        "options use-vc\n";
    add("SERVFAIL then an answering server, over TCP", {Server::kServerFailure, Server::kAnswers}, dnsOnly,
        inEachFamily("two.velanor.test"))
        .resolvConf = "options use-vc\n";
    Configuration& failingSearchOverTcp =
        add("SERVFAIL, then REFUSED, in the search list, over TCP", {Server::kAnswers}, filesThenDns,
            {{"ctl", AF_INET, 0}, {"ctl", AF_UNSPEC, 0}, {"ctl", AF_INET6, 0}});
    failingSearchOverTcp.resolvConf = "search a.test b.test search.test\noptions use-vc\n";
    failingSearchOverTcp.failingNames = {{"ctl.a.test", DnsFailure::kServerFailure},
                                         {"ctl.b.test", DnsFailure::kRefused}};
    // The paths of an IPv4 answer: IPv4 alone (gethostbyname2_r), with the canonical name, mapped
    // into IPv6 with and without IPv6 answers, both families, and the default flags, which ask
    // for IPv4 alone on an IPv4-only host.
    const auto ipv4Paths = [](const std::string& node) -> std::vector<Question> {
        return {{node, AF_INET, 0},
                {node, AF_INET, AI_CANONNAME},
                {node, AF_INET6, AI_V4MAPPED | AI_ALL},
                {node, AF_INET6, AI_V4MAPPED},
                {node, AF_UNSPEC, 0},
                {node, AF_UNSPEC, AI_V4MAPPED | AI_ADDRCONFIG}};
    };
    const std::string ipv4OnlyHost = "192.0.2.1/24";
    const std::string unsortedHosts = std::string(kHostsFile) +
                                      "203.0.113.9 sorted.hosts.test\n10.9.3.3 sorted.hosts.test\n"
                                      "203.0.113.9 reorder.hosts.test\n198.51.100.9 reorder.hosts.test\n"
                                      "192.0.2.88 reorder.hosts.test\n";
    Configuration& sortList = add("sortlist, an IPv4-only host", {Server::kAnswers}, filesThenDns,
                                  joined({ipv4Paths("sorted.velanor.test"), ipv4Paths("sorted.hosts.test")}));
    sortList.resolvConf =
        "sortlist 10.9.0.0/255.255.0.0 198.51.100.7&255.255.255.255\n"
        "sortlist 10.9.1.1/255.255.0.0 203.0.113.5/24;192.168.3.0\n";
    sortList.hosts = unsortedHosts;
    sortList.loopbackAddresses = {ipv4OnlyHost};
    Configuration& classMasks = add("sortlist: classes' masks, eleven pairs, words that are no address",
                                    {Server::kAnswers}, filesThenDns, ipv4Paths("sorted.velanor.test"));
    classMasks.resolvConf =
        "sortlist 1.0.0.0 2.0.0.0 3.0.0.0 4.0.0.0 5.0.0.0 6.0.0.0 7.0.0.0 8.0.0.0 9.0.0.0 11.0.0.0 192.168.3.0 "
        "foo 10.0.0.0 198.51.100.7 10.9/255.255.0.0 203.0.113.5/255.255.255.255/x\n";
    classMasks.loopbackAddresses = {ipv4OnlyHost};
    Configuration& reorder = add("host.conf's reorder on, an IPv4-only host", {Server::kAnswers}, filesThenDns,
                                 joined({ipv4Paths("reorder.velanor.test"), ipv4Paths("reorder-lo.velanor.test"),
                                         ipv4Paths("reorder.hosts.test")}));
    reorder.hosts = unsortedHosts;
    reorder.hostConf = "multi on\nreorder on\n";
    reorder.loopbackAddresses = {ipv4OnlyHost};
    Configuration& reorderVariable = add("RESOLV_REORDER=on over host.conf's reorder off", {Server::kAnswers},
                                         filesThenDns, {{"reorder.velanor.test", AF_INET, 0}});
    reorderVariable.hostConf = "multi on\nreorder off\n";
    reorderVariable.environment = {{"RESOLV_REORDER", "on"}};
    reorderVariable.loopbackAddresses = {ipv4OnlyHost};
    // The first address on any local subnet comes first, whichever subnet the host lists first.
    Configuration& twoSubnets =
        add("reorder on, two local subnets", {Server::kAnswers}, filesThenDns, ipv4Paths("reorder-two.velanor.test"));
    twoSubnets.hostConf = "multi on\nreorder on\n";
    twoSubnets.loopbackAddresses = {"198.51.100.1/24", ipv4OnlyHost};
    const auto dottedPaths = [](const std::string& node) -> std::vector<Question> {
        return {{node, AF_INET, 0},
                {node, AF_INET, AI_CANONNAME},
                {node, AF_INET6, AI_V4MAPPED},
                {node, AF_UNSPEC, 0},
                {node, AF_UNSPEC, AI_V4MAPPED | AI_ADDRCONFIG}};
    };
    Configuration& dottedNumbers =
        add("dotted numbers that are no address, an IPv4-only host", {Server::kAnswers}, filesThenDns,
            joined({dottedPaths("256.1.1.1"), dottedPaths("08.1.1.1"), dottedPaths("1.2.3.4.5"),
                    dottedPaths("4294967296"), dottedPaths("ab:cd"), dottedPaths("256.1.1.1."), dottedPaths("1..2"),
                    dottedPaths("1.2.3"), dottedPaths("0x7f.1"), dottedPaths("1-2.3")}));
    *dottedNumbers.hosts += "192.0.2.5 1.2.3.4.5\n192.0.2.6 ab:cd\n";
    dottedNumbers.loopbackAddresses = {ipv4OnlyHost};
    add("hosts fields split by vertical tabs and form feeds", {Server::kClosed}, filesThenDns,
        joined({inEachFamily("vtab.hosts.test"), inEachFamily("ff.hosts.test"), inEachFamily("formfeed.hosts.test")}))
        .hosts = std::string(kHostsFile) + "192.0.2.46\vvtab.hosts.test\fff.hosts.test\n" +
                 "192.0.2.47 \f formfeed.hosts.test\v#x\n";
    Configuration& spellings = add(
        "options by the C library's spellings and starts", {Server::kAnswers}, filesThenDns,
        joined({{{"toplevel", AF_INET, 0}, {"toplevel", AF_UNSPEC, AI_CANONNAME}}, inEachFamily("two.velanor.test")}));
    spellings.resolvConf = "search search.test\noptions no_tld_query\n";
    spellings.environment = {{"RES_OPTIONS", "no-aaaa-please"}};
    // A truncated datagram whose server takes no stream fails that server for the pair of
    // queries, whatever the other query got: both move on to the next server, or, from the last,
    // the lookup cannot be answered.
    const auto truncatingPaths = [](const std::string& node) {
        return joined({inEachFamily(node),
                       {{node, AF_UNSPEC, AI_CANONNAME},
                        {node, AF_UNSPEC, AI_V4MAPPED},
                        {node, AF_INET6, AI_V4MAPPED | AI_ALL}}});
    };
    add("options edns0, a server without TCP truncating the AAAA answer", {Server::kUdpOnly}, filesThenDns,
        truncatingPaths("many6.velanor.test"))
        .resolvConf = "options edns0\n";
    add("a first server without TCP truncating the A answer, then an answering one",
        {Server::kUdpOnly, Server::kAnswers}, dnsOnly, truncatingPaths("bigger.velanor.test"));
    add("options edns0, a first server without TCP truncating the AAAA answer, then an answering one",
        {Server::kUdpOnly, Server::kAnswers}, dnsOnly, truncatingPaths("many6.velanor.test"))
        .resolvConf = "options edns0\n";
    // The A query in the AAAA query's place moves on from the silent server as AAAA would.
    add("options no-aaaa, a silent first server, IPv6 lookups", {Server::kSilent, Server::kAnswers}, filesThenDns,
        {{"alias.velanor.test", AF_INET6, AI_CANONNAME}, {"six.velanor.test", AF_INET6, AI_V4MAPPED}})
        .resolvConf = "options no-aaaa timeout:1 attempts:1\n";
    // IPv4-mapped IPv6 answers, from DNS and from the hosts file, alone, beside an IPv4 answer or
    // beside a plain IPv6 one.
    const auto mappedPaths = [](const std::string& node) -> std::vector<Question> {
        return {{node, AF_INET6, AI_V4MAPPED},          {node, AF_INET6, AI_V4MAPPED | AI_CANONNAME},
                {node, AF_INET6, AI_V4MAPPED | AI_ALL}, {node, AF_INET6, 0},
                {node, AF_UNSPEC, AI_V4MAPPED},         {node, AF_INET, 0}};
    };
    Configuration& mappedAnswers = add("IPv4-mapped answers", {Server::kAnswers}, filesThenDns,
                                       joined({mappedPaths("mapped.velanor.test"),
                                               mappedPaths("mapped-a.velanor.test"),
                                               mappedPaths("mapped-mixed.velanor.test"),
                                               mappedPaths("mapped.hosts.test"),
                                               mappedPaths("mapped-mixed.hosts.test"),
                                               mappedPaths("mapped-a.hosts.test"),
                                               {{"::ffff:192.0.2.26", AF_INET6, AI_V4MAPPED}}}));
    *mappedAnswers.hosts +=
        "::ffff:10.1.2.3 mapped.hosts.test\n::ffff:10.1.2.4 mapped-mixed.hosts.test\n"
        "2001:db8::44 mapped-mixed.hosts.test\n10.1.2.5 mapped-a.hosts.test\n::ffff:10.1.2.6 mapped-a.hosts.test\n";
    // A hosts line's first name is the canonical name, whatever its length.
    add("a canonical name of 355 characters", {Server::kClosed}, filesThenDns,
        joined({inEachFamily("short.hosts.test", AI_CANONNAME),
                {{"short.hosts.test", AF_INET6, AI_V4MAPPED | AI_CANONNAME}}}))
        .hosts = std::string(kHostsFile) + "192.0.2.49 " + std::string(200, 'a') + "." + std::string(150, 'b') +
                 ".test short.hosts.test\n";
    // A malformed answer: both families at once are named by the first address record's owner,
    // one family by the end of the chain.
    add("an address record beside a CNAME at its owner", {Server::kAnswers}, dnsOnly,
        joined({inEachFamily("beside.velanor.test", AI_CANONNAME),
                inEachFamily("beside-mx.velanor.test", AI_CANONNAME),
                {{"beside.velanor.test", AF_UNSPEC, 0}, {"beside.velanor.test", AF_INET6, AI_V4MAPPED | AI_ALL}}}));

    // The library's differences on purpose, each with both answers.
    const auto onPurpose = [](const std::string& node, int family, int flags, std::string cLibrary,
                              std::string library) {
        return Question{node, family, flags, OnPurpose{std::move(cLibrary), std::move(library)}};
    };
    add("a name under .onion", {Server::kAnswers}, filesThenDns,
        {onPurpose("ctl.onion", AF_INET, 0, "0 192.0.2.93", "EAI_NONAME")});
    add("a name with an escaped label", {Server::kAnswers}, filesThenDns,
        {onPurpose("\\097bc.velanor.test", AF_INET, 0, "0 192.0.2.94", "EAI_NONAME")});
    add("resolv.conf with CRLF line ends", {Server::kClosed, Server::kAnswers}, dnsOnly,
        {onPurpose("one.velanor.test", AF_INET, 0, "EAI_AGAIN", "0 192.0.2.10")})
        .wholeResolvConf = "nameserver 127.0.0.2\r\n";
    add("a hosts line longer than 1 MiB", {Server::kAnswers}, filesThenDns,
        {onPurpose("long.hosts.test", AF_INET, 0, "0 192.0.2.95", "EAI_NONAME")})
        .hosts = std::string(kHostsFile) + "192.0.2.95 " + std::string(1024 * 1024, 'x') + " long.hosts.test\n";
    add("nsswitch.conf with a criterion the C library does not know", {Server::kAnswers},
        std::string("hosts: files [NOTFOUND=stop] dns\n"),
        {onPurpose("one.velanor.test", AF_INET, 0, "EAI_SYSTEM", "0 192.0.2.10")});
    add("nsswitch.conf with upper-case sources", {Server::kAnswers}, std::string("hosts: FILES DNS\n"),
        {onPurpose("one.velanor.test", AF_UNSPEC, 0, "EAI_SYSTEM", "0 192.0.2.10")});
    return all;
}

TEST(ResolverDifferentialTest, TheLibraryAnswersAsTheCLibraryOnEachConfiguration) {
    if (const std::optional<std::string> reason = ResolverSandbox::unavailable()) {
        GTEST_SKIP() << "no private namespaces here: " << *reason;
    }
    std::size_t questions = 0;
    std::size_t differing = 0;
    for (const Configuration& configuration : configurations()) {
        questions += configuration.questions.size();
        const ResolverSandbox::Outcome outcome = ResolverSandbox::run(
            setupOf(configuration), [&configuration] { return askBoth(configuration); }, kConfigurationBound);
        ASSERT_TRUE(outcome.report.has_value()) << configuration.name << ": " << outcome.failure;
        if (!outcome.report->empty()) {
            differing += static_cast<std::size_t>(std::count(outcome.report->begin(), outcome.report->end(), '\n'));
            ADD_FAILURE() << configuration.name << ":\n" << *outcome.report;
        }
    }
    RecordProperty("configurations", static_cast<int>(configurations().size()));
    RecordProperty("answers", static_cast<int>(questions));
    EXPECT_EQ(differing, 0u) << differing << " of " << questions << " answers differ";
}

}  // namespace
}  // namespace resolver
}  // namespace agent
}  // namespace vln
