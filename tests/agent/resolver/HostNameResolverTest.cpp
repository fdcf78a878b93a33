// The library's own name lookups, through c-ares, against a DNS stand-in on loopback: what they
// return, how they fail, that they mean what the machine's configuration means to the C library
// (sources, search list, timeouts and attempts), that closing lookups frees a thread waiting for
// a silent server, and that a child forked at any instant of them resolves names of its own and
// holds none of its parent's lookup descriptors.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/resolver/AddressFamilyChoice.h"
#include "agent/resolver/HostNameResolver.h"
#include "agent/resolver/NameLookups.h"
#include "agent/resolver/ResolverConfiguration.h"
#include "tests/support/DnsStandIn.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TempDirectory.h"

namespace vln {
namespace agent {
namespace resolver {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using test::DnsFailure;
using test::DnsStandIn;
using test::LookupFiles;
using test::LookupsThroughStandIn;

const char* const kOneAddress = "one.velanor.test";
const char* const kTwoAddresses = "two.velanor.test";

// "address port" of each entry (with "%zone" for a scoped IPv6 address), in the list's order;
// the socket type and protocol the hints asked for are checked on each.
std::vector<std::string> orderedAddressesOf(const addrinfo* list, const addrinfo& hints) {
    std::vector<std::string> addresses;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        EXPECT_EQ(entry->ai_socktype, hints.ai_socktype);
        EXPECT_EQ(entry->ai_protocol, hints.ai_protocol);
        char text[INET6_ADDRSTRLEN] = {};
        std::string zone;
        std::uint16_t port = 0;
        if (entry->ai_family == AF_INET) {
            const auto* const address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
            port = ntohs(address->sin_port);
        } else if (entry->ai_family == AF_INET6) {
            const auto* const address = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof(text));
            port = ntohs(address->sin6_port);
            if (address->sin6_scope_id != 0) {
                zone = "%" + std::to_string(address->sin6_scope_id);
            }
        }
        addresses.push_back(std::string(text) + zone + " " + std::to_string(port));
    }
    return addresses;
}

// The same, sorted.
std::vector<std::string> addressesOf(const addrinfo* list, const addrinfo& hints) {
    std::vector<std::string> addresses = orderedAddressesOf(list, hints);
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

addrinfo tcpHints(int family, int flags) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_flags = flags;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return hints;
}

struct Resolved {
    int status = -1;
    std::vector<std::string> addresses;
};

// Through getaddrinfo, which the agent's links route to the library's resolver.
Resolved resolveName(const char* node, const char* service, const addrinfo& hints) {
    Resolved resolved;
    addrinfo* list = nullptr;
    resolved.status = getaddrinfo(node, service, &hints, &list);
    resolved.addresses = addressesOf(list, hints);
    freeaddrinfo(list);
    return resolved;
}

class HostNameResolverTest : public ::testing::Test {
protected:
    HostNameResolverTest() {
        dns_.answer(kOneAddress, {"192.0.2.10"});
        dns_.answer(kTwoAddresses, {"192.0.2.11", "2001:db8::11"});
    }

    DnsStandIn dns_;
    LookupsThroughStandIn through_{dns_};
};

struct AnswerCase {
    const char* node;
    int family;
    std::vector<std::string> addresses;
    bool asksTheServer;
};

TEST_F(HostNameResolverTest, NumericHostsTheHostsFileAndDnsAnswerWithThePortOnEachAddress) {
    const AnswerCase cases[] = {
        {"127.0.0.1", AF_UNSPEC, {"127.0.0.1 8090"}, false},
        {"::1", AF_INET6, {"::1 8090"}, false},
        {"::1", AF_UNSPEC, {"::1 8090"}, false},
        // The ::1 line answers IPv4 too: localhost for IPv4 would be two addresses where the
        // machine's host.conf says "multi on".
        {"ip6-localhost", AF_INET, {"127.0.0.1 8090"}, false},
        {"localhost", AF_INET6, {"::1 8090"}, false},
        {kOneAddress, AF_UNSPEC, {"192.0.2.10 8090"}, true},
        {kTwoAddresses, AF_UNSPEC, {"192.0.2.11 8090", "2001:db8::11 8090"}, true},
        {kTwoAddresses, AF_INET6, {"2001:db8::11 8090"}, true},
    };
    for (const auto& row : cases) {
        const std::size_t queriesBefore = dns_.queries();
        const Resolved resolved = resolveName(row.node, "8090", tcpHints(row.family, 0));
        EXPECT_EQ(resolved.status, 0) << row.node << ": " << gai_strerror(resolved.status);
        EXPECT_EQ(resolved.addresses, row.addresses) << row.node;
        EXPECT_EQ(dns_.queries() > queriesBefore, row.asksTheServer) << row.node;
    }
}

TEST_F(HostNameResolverTest, RefusalsAndUnknownNamesFailAsTheCLibrarySays) {
    const struct {
        const char* node;
        const char* service;
        int family;
        int flags;
        int status;
    } cases[] = {
        {"nowhere.velanor.test", "8090", AF_UNSPEC, 0, EAI_NONAME},
        {kOneAddress, "8090", AF_UNSPEC, AI_NUMERICHOST, EAI_NONAME},
        {"127.0.0.1", "8090", AF_INET6, 0, EAI_ADDRFAMILY},
        {kOneAddress, "http", AF_UNSPEC, 0, EAI_SERVICE},
        {kOneAddress, "99999", AF_UNSPEC, 0, EAI_SERVICE},
        {kOneAddress, "-1", AF_UNSPEC, 0, EAI_SERVICE},
        {nullptr, "8090", AF_UNSPEC, 0, EAI_NONAME},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(resolveName(row.node, row.service, tcpHints(row.family, row.flags)).status, row.status)
            << (row.node ? row.node : "null") << " " << row.service;
    }
}

TEST(AddressFamilyChoiceTest, AskedFamilyFollowsTheCLibrarysAddressConfiguredRule) {
    const struct {
        int requested;
        bool addressConfigured;
        ConfiguredFamilies configured;
        std::optional<int> asked;
    } cases[] = {
        {AF_UNSPEC, false, {true, false}, AF_UNSPEC}, {AF_INET6, false, {true, false}, AF_INET6},
        {AF_UNSPEC, true, {true, true}, AF_UNSPEC},   {AF_UNSPEC, true, {true, false}, AF_INET},
        {AF_UNSPEC, true, {false, true}, AF_INET6},   {AF_UNSPEC, true, {false, false}, AF_UNSPEC},
        {AF_INET, true, {false, true}, std::nullopt}, {AF_INET6, true, {true, false}, std::nullopt},
        {AF_INET, true, {true, false}, AF_INET},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(familyToAsk(row.requested, row.addressConfigured, row.configured), row.asked)
            << row.requested << " " << row.addressConfigured << " " << row.configured.ipv4 << row.configured.ipv6;
    }
}

// The bound is the shortest time-out of the live clients; the upper limit only catches a lookup
// that waited for c-ares' own time-outs (5 s per try) instead.
TEST_F(HostNameResolverTest, AnUnansweredNameFailsToBeRetriedOnceTheShortestClientTimeOutPassed) {
    dns_.setSilent(true);
    const LookupTimeoutLease longer(20s);
    const LookupTimeoutLease shortest(300ms);
    const auto started = steady_clock::now();
    EXPECT_EQ(resolveName(kOneAddress, "8090", tcpHints(AF_UNSPEC, AI_ADDRCONFIG)).status, EAI_AGAIN);
    const auto took = steady_clock::now() - started;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    EXPECT_GT(dns_.queries(), 0u);
}

TEST_F(HostNameResolverTest, ClosingLookupsEndsTheOneWaitingAndFailsNewOnesUntilTheyOpen) {
    dns_.setSilent(true);
    const LookupTimeoutLease timeout(60s);
    auto waiting =
        std::async(std::launch::async, [] { return resolveName(kOneAddress, "8090", tcpHints(AF_INET, 0)); });
    const auto bound = steady_clock::now() + 10s;
    while (dns_.queries() == 0 && steady_clock::now() < bound) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(dns_.queries(), 0u);
    {
        const LookupsClosed closed;
        ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready) << "the lookup went on waiting";
        EXPECT_EQ(waiting.get().status, EAI_AGAIN);
        const std::size_t queriesBefore = dns_.queries();
        EXPECT_EQ(resolveName(kOneAddress, "8090", tcpHints(AF_INET, 0)).status, EAI_AGAIN);
        EXPECT_EQ(dns_.queries(), queriesBefore) << "a lookup asked while lookups were closed";
        // Numeric hosts wait for nobody and resolve still.
        EXPECT_EQ(resolveName("127.0.0.1", "8090", tcpHints(AF_INET, 0)).status, 0);
    }
    dns_.setSilent(false);
    EXPECT_EQ(resolveName(kOneAddress, "8090", tcpHints(AF_INET, 0)).status, 0);
}

// The C library's resolver leaves a child forked inside one of its lookups (the interface
// addresses read for AI_ADDRCONFIG, the sort of several addresses) with its lock held, so that
// the child's own first lookup waits for ever. Threads of the parent loop lookups of names with
// one and with two addresses while the test forks; each child looks both up at once and reports
// by its exit status, and a child still running after the bound (far above the milliseconds a
// lookup takes on a loaded machine) is killed and counts as hung.
TEST_F(HostNameResolverTest, AChildForkedDuringTheParentsLookupsResolvesItsOwn) {
    // AddressSanitizer's allocator (clang 14) takes no part in fork: a child forked while a
    // parent thread held a lock of one size class waits for ever at its first allocation of
    // that class, which the child's lookup makes (see tests/capi/ForkProgramTest.cpp).
    if (VLN_ADDRESS_SANITIZER) {
        GTEST_SKIP() << "AddressSanitizer's allocator may be inherited locked by a forked child";
    }
    constexpr int kForks = 50;
    constexpr auto kChildBound = 10s;
    const addrinfo oneHints = tcpHints(AF_UNSPEC, AI_ADDRCONFIG);
    const addrinfo twoHints = tcpHints(AF_UNSPEC, 0);
    std::atomic<bool> running{true};
    std::atomic<int> parentLookups{0};
    std::vector<std::thread> lookers;
    for (const auto& [name, hints] : {std::pair{kOneAddress, oneHints}, std::pair{kTwoAddresses, twoHints}}) {
        lookers.emplace_back([&running, &parentLookups, name = name, hints = hints] {
            while (running) {
                parentLookups += resolveName(name, "8090", hints).status == 0 ? 1 : 0;
            }
        });
    }
    int hung = 0;
    int failed = 0;
    for (int fork = 0; fork < kForks; ++fork) {
        const pid_t child = ::fork();
        if (child == 0) {
            const bool resolved = resolveName(kOneAddress, "8090", oneHints).addresses.size() == 1 &&
                                  resolveName(kTwoAddresses, "8090", twoHints).addresses.size() == 2;
            _exit(resolved ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = -1;
        const auto deadline = steady_clock::now() + kChildBound;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                ++hung;
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    running = false;
    for (auto& looker : lookers) {
        looker.join();
    }
    EXPECT_EQ(hung, 0) << "children hung in their own lookup";
    EXPECT_EQ(failed, 0) << "children did not resolve the names";
    EXPECT_GT(parentLookups.load(), kForks) << "the parent's lookups did not run during the forks";
}

const char* const kOnlyInHostsFile = "ctl.hosts.test";
const char* const kQuickOptions = "options timeout:1 attempts:1\n";

LookupFiles filesWith(const std::string& nsswitch, const std::string& resolvConfLines) {
    LookupFiles files;
    files.nsswitch = nsswitch;
    files.resolvConfLines = resolvConfLines;
    files.hosts += std::string("192.0.2.40 ") + kOnlyInHostsFile + "\n";
    return files;
}

// A port of loopback nobody listens on: a query there is refused at once.
std::uint16_t portWithoutServer() {
    const DnsStandIn gone;
    return gone.port();
}

// The sources of nsswitch.conf's hosts line in their order, going on after a source failed
// (SERVFAIL, refusal, no server) as the C library's default actions do, and stopping where a
// criterion says so (SERVFAIL from every server makes DNS "unavailable", as the C library's dns
// module says); an unknown name with the hosts file only is "no such name".
TEST_F(HostNameResolverTest, SourcesGoOnInNsswitchOrderAfterAFailureUnlessACriterionStops) {
    const struct {
        const char* nsswitch;
        DnsFailure failure;
        bool serverListens;
        const char* node;
        int status;
        std::vector<std::string> addresses;
    } cases[] = {
        {"hosts: dns files\n", DnsFailure::kServerFailure, true, kOnlyInHostsFile, 0, {"192.0.2.40 8090"}},
        {"hosts: dns files\n", DnsFailure::kRefused, true, kOnlyInHostsFile, 0, {"192.0.2.40 8090"}},
        {"hosts: dns files\n", DnsFailure::kNone, false, kOnlyInHostsFile, 0, {"192.0.2.40 8090"}},
        {"hosts: dns files\n", DnsFailure::kNone, true, kOnlyInHostsFile, 0, {"192.0.2.40 8090"}},
        {"hosts: dns files\n", DnsFailure::kNone, true, kOneAddress, 0, {"192.0.2.10 8090"}},
        {"hosts: dns [!UNAVAIL=return] files\n",
         DnsFailure::kServerFailure,
         true,
         kOnlyInHostsFile,
         0,
         {"192.0.2.40 8090"}},
        {"hosts: dns [UNAVAIL=return] files\n", DnsFailure::kServerFailure, true, kOnlyInHostsFile, EAI_AGAIN, {}},
        {"hosts: dns [!UNAVAIL=return] files\n", DnsFailure::kNone, false, kOnlyInHostsFile, 0, {"192.0.2.40 8090"}},
        {"hosts: files [NOTFOUND=return] dns\n", DnsFailure::kNone, true, kOneAddress, EAI_NONAME, {}},
        {"hosts: files mdns4_minimal [NOTFOUND=return] dns\n",
         DnsFailure::kNone,
         true,
         kOneAddress,
         0,
         {"192.0.2.10 8090"}},
        {"hosts: files\n", DnsFailure::kNone, true, "nowhere.velanor.test", EAI_NONAME, {}},
        // No source at all: the C library (2.36) crashes loading a module of no name.
        {"hosts:\n", DnsFailure::kNone, true, kOneAddress, EAI_NONAME, {}},
        {"hosts\n", DnsFailure::kNone, true, kOnlyInHostsFile, EAI_NONAME, {}},
        {"hosts: files\n", DnsFailure::kNone, true, kOneAddress, EAI_NONAME, {}},
        {"hosts: dns\n", DnsFailure::kServerFailure, true, kOnlyInHostsFile, EAI_AGAIN, {}},
    };
    for (const auto& row : cases) {
        dns_.failAll(row.failure);
        const LookupsThroughStandIn through(row.serverListens ? dns_.port() : portWithoutServer(),
                                            filesWith(row.nsswitch, kQuickOptions));
        const Resolved resolved = resolveName(row.node, "8090", tcpHints(AF_INET, 0));
        EXPECT_EQ(resolved.status, row.status) << row.nsswitch << row.node << " " << static_cast<int>(row.failure)
                                               << ": " << gai_strerror(resolved.status);
        EXPECT_EQ(resolved.addresses, row.addresses) << row.nsswitch << row.node;
    }
}

// Both queries of a name (A and AAAA) to a port nobody listens on are refused at once, as by the
// C library: DNS is unavailable and the hosts file answers, well within a lookup time-out far
// below the server's own (waiting that would fail the lookup with EAI_AGAIN).
TEST_F(HostNameResolverTest, BothQueriesToAClosedPortAreRefusedAtOnce) {
    const LookupTimeoutLease timeout(5s);
    const LookupsThroughStandIn through(portWithoutServer(),
                                        filesWith("hosts: dns files\n", "options timeout:30 attempts:1\n"));
    const Resolved resolved = resolveName(kOnlyInHostsFile, "8090", tcpHints(AF_UNSPEC, 0));
    EXPECT_EQ(resolved.status, 0) << gai_strerror(resolved.status);
    EXPECT_EQ(resolved.addresses, (std::vector<std::string>{"192.0.2.40 8090"}));
}

// The search list goes on past a server failure as the C library's does, and past "no such
// name"; a name with enough dots is asked as it is first; HOSTALIASES names a name without dots.
TEST_F(HostNameResolverTest, TheSearchListGoesOnPastAServerFailure) {
    dns_.fail("ctl.a.test", DnsFailure::kServerFailure);
    dns_.answer("ctl.b.test", {"192.0.2.50"});
    dns_.answer("ctl.c.test", {"192.0.2.51"});
    dns_.answer("one.velanor.test.a.test", {"192.0.2.52"});
    const test::TempDirectory directory("vln-aliases");
    const std::string aliases = directory.file("aliases");
    std::ofstream(aliases) << "other other.test\nCTL ctl.b.test\n";
    const struct {
        const char* search;
        const char* node;
        bool aliased;
        std::vector<std::string> addresses;
    } cases[] = {
        {"search a.test b.test\n", "ctl", false, {"192.0.2.50 8090"}},
        {"search nowhere.test c.test\n", "ctl", false, {"192.0.2.51 8090"}},
        {"search a.test\n", kOneAddress, false, {"192.0.2.10 8090"}},
        {"search a.test\noptions ndots:3\n", kOneAddress, false, {"192.0.2.52 8090"}},
        {"domain c.test\n", "ctl", false, {"192.0.2.51 8090"}},
        {"search c.test\n", "ctl", true, {"192.0.2.50 8090"}},
    };
    for (const auto& row : cases) {
        const LookupsThroughStandIn through(dns_,
                                            filesWith("hosts: files dns\n", row.search + std::string(kQuickOptions)));
        if (row.aliased) {
            setenv("HOSTALIASES", aliases.c_str(), 1);
        }
        const Resolved resolved = resolveName(row.node, "8090", tcpHints(AF_INET, 0));
        unsetenv("HOSTALIASES");
        EXPECT_EQ(resolved.status, 0) << row.search << row.node << ": " << gai_strerror(resolved.status);
        EXPECT_EQ(resolved.addresses, row.addresses) << row.search << row.node;
    }
}

// A second server on 127.0.0.2, at the first one's port, giving two.velanor.test other addresses.
class TwoServersTest : public HostNameResolverTest {
protected:
    TwoServersTest() { second_.answer(kTwoAddresses, {"192.0.2.13", "2001:db8::13"}); }

    LookupFiles files(const std::string& resolvConfLines) const {
        LookupFiles files = filesWith("hosts: dns\n", resolvConfLines);
        files.nameServers = {"127.0.0.1", "127.0.0.2"};
        return files;
    }

    DnsStandIn second_{"127.0.0.2", dns_.port()};
};

// The A and AAAA queries of a name go to one server together: an answer to either is kept when
// the other fails there (or goes unanswered), as by the C library, and the pair moves on to the
// next server only when neither is answered.
TEST_F(TwoServersTest, TheTwoQueriesOfANameStayOnOneServer) {
    const struct {
        DnsFailure aaaa;
        DnsFailure all;
        std::vector<std::string> addresses;
        std::size_t secondQueries;
    } cases[] = {
        {DnsFailure::kServerFailure, DnsFailure::kNone, {"192.0.2.11 8090"}, 0},
        {DnsFailure::kRefused, DnsFailure::kNone, {"192.0.2.11 8090"}, 0},
        {DnsFailure::kNotImplemented, DnsFailure::kNone, {"192.0.2.11 8090"}, 0},
        {DnsFailure::kNone, DnsFailure::kServerFailure, {"192.0.2.13 8090", "2001:db8::13 8090"}, 2},
    };
    for (const auto& row : cases) {
        dns_.failAllOfType(test::DnsType::kAaaa, row.aaaa);
        dns_.failAll(row.all);
        const std::size_t before = second_.queries();
        const LookupsThroughStandIn through(dns_.port(), files("options timeout:5 attempts:1\n"));
        const Resolved resolved = resolveName(kTwoAddresses, "8090", tcpHints(AF_UNSPEC, 0));
        EXPECT_EQ(resolved.status, 0) << gai_strerror(resolved.status);
        EXPECT_EQ(resolved.addresses, row.addresses) << static_cast<int>(row.aaaa);
        EXPECT_EQ(second_.queries() - before, row.secondQueries) << static_cast<int>(row.aaaa);
    }
}

// With rotate, each name asked starts at the next server, from one lookup to the next, its pair
// of queries together: the answers alternate whole between the servers, and each server is asked
// for half the lookups.
TEST_F(TwoServersTest, RotateStartsEachLookupAtTheNextServer) {
    const LookupsThroughStandIn through(dns_.port(), files("options rotate\n"));
    const std::set<std::vector<std::string>> answers = {{"192.0.2.11 8090", "2001:db8::11 8090"},
                                                        {"192.0.2.13 8090", "2001:db8::13 8090"}};
    std::vector<std::string> previous;
    for (int i = 0; i < 6; ++i) {
        const Resolved resolved = resolveName(kTwoAddresses, "8090", tcpHints(AF_UNSPEC, 0));
        EXPECT_EQ(resolved.status, 0) << gai_strerror(resolved.status);
        EXPECT_EQ(answers.count(resolved.addresses), 1u) << i;
        EXPECT_NE(resolved.addresses, previous) << i;
        previous = resolved.addresses;
    }
    EXPECT_EQ(dns_.queries(), 6u);
    EXPECT_EQ(second_.queries(), 6u);
}

// With no-aaaa an IPv6 lookup asks A in the AAAA query's place: a name that does not exist is
// one (EAI_NONAME), and a name with IPv4 addresses only has no IPv6 data (EAI_NODATA).
TEST_F(HostNameResolverTest, NoAaaaAsksAInTheAaaaQuerysPlace) {
    const LookupsThroughStandIn through(dns_, filesWith("hosts: dns\n", "options no-aaaa\n"));
    EXPECT_EQ(resolveName("nowhere.velanor.test", "8090", tcpHints(AF_INET6, 0)).status, EAI_NONAME);
    EXPECT_EQ(resolveName(kOneAddress, "8090", tcpHints(AF_INET6, 0)).status, EAI_NODATA);
    EXPECT_EQ(dns_.queries(), 2u);
}

// The numeric forms the C library takes are their own address, asked of nobody; an IPv6 zone
// naming no interface fails.
TEST_F(HostNameResolverTest, NumericFormsOfTheCLibraryAreTakenAsTheyAre) {
    const std::string loopbackZone = "%" + std::to_string(if_nametoindex("lo"));
    const struct {
        const char* node;
        int status;
        std::vector<std::string> addresses;
    } cases[] = {
        {"127.1", 0, {"127.0.0.1 8090"}},
        {"2130706433", 0, {"127.0.0.1 8090"}},
        {"0x7f.0.0.1", 0, {"127.0.0.1 8090"}},
        {"192.0.2.10", 0, {"192.0.2.10 8090"}},
        {"fe80::1%lo", 0, {"fe80::1" + loopbackZone + " 8090"}},
        {"fe80::1%7", 0, {"fe80::1%7 8090"}},
        {"fe80::1%no-such-interface", EAI_NONAME, {}},
    };
    for (const auto& row : cases) {
        const std::size_t queriesBefore = dns_.queries();
        const Resolved resolved = resolveName(row.node, "8090", tcpHints(AF_UNSPEC, AI_NUMERICHOST));
        EXPECT_EQ(resolved.status, row.status) << row.node << ": " << gai_strerror(resolved.status);
        EXPECT_EQ(resolved.addresses, row.addresses) << row.node;
        EXPECT_EQ(resolveName(row.node, "8090", tcpHints(AF_UNSPEC, 0)).addresses, row.addresses) << row.node;
        EXPECT_EQ(dns_.queries(), queriesBefore) << row.node << " was asked of the server";
    }
}

// resolv.conf's timeout and attempts (and RES_OPTIONS') bound the wait for a silent server as
// the C library's: each server waited for timeout seconds per attempt, without c-ares' doubling.
// The silent server's queries count the attempts; the lower bounds catch a lookup that gave up
// before the configured wait; the upper one, 2.9 s, a lookup that waited as c-ares would (5 s a
// try, or 1 s and then 2 s with its doubling) or with resolv.conf's time-out where RES_OPTIONS
// set another: at least 3 s, while the configured waits leave the timer 0.9 s or more for a
// loaded machine.
TEST_F(HostNameResolverTest, ResolvConfTimeoutAndAttemptsBoundTheWaitForASilentServer) {
    DnsStandIn silent("127.0.0.2", dns_.port());
    silent.setSilent(true);
    const LookupTimeoutLease longer(20s);
    const struct {
        std::vector<std::string> servers;
        const char* resolvConfLines;
        const char* resOptions;
        int status;
        steady_clock::duration least;
        std::size_t silentQueries;
    } cases[] = {
        {{"127.0.0.2"}, "options timeout:1 attempts:1\n", nullptr, EAI_AGAIN, 900ms, 1},
        {{"127.0.0.2"}, "options timeout:1 attempts:2\n", nullptr, EAI_AGAIN, 1900ms, 2},
        {{"127.0.0.2"}, "options timeout:9 attempts:9\n", "timeout:1 attempts:1", EAI_AGAIN, 900ms, 1},
        {{"127.0.0.2", "127.0.0.1"}, "options timeout:1\n", nullptr, 0, 900ms, 1},
    };
    constexpr steady_clock::duration kMost = 2900ms;
    for (const auto& row : cases) {
        LookupFiles files;
        files.nameServers = row.servers;
        files.resolvConfLines = row.resolvConfLines;
        const LookupsThroughStandIn through(dns_, files);
        if (row.resOptions != nullptr) {
            setenv("RES_OPTIONS", row.resOptions, 1);
        }
        const std::size_t silentBefore = silent.queries();
        const auto started = steady_clock::now();
        const Resolved resolved = resolveName(kOneAddress, "8090", tcpHints(AF_INET, 0));
        const auto took = steady_clock::now() - started;
        unsetenv("RES_OPTIONS");
        EXPECT_EQ(silent.queries() - silentBefore, row.silentQueries) << row.resolvConfLines;
        EXPECT_EQ(resolved.status, row.status) << row.resolvConfLines << ": " << gai_strerror(resolved.status);
        EXPECT_GE(took, row.least) << row.resolvConfLines;
        EXPECT_LT(took, kMost) << row.resolvConfLines;
    }
}

TEST(ResolverOptionsTest, HostileValuesAreClampedAsTheCLibraryClampsThem) {
    const struct {
        const char* line;
        int ndots;
        int timeoutSeconds;
        int attempts;
    } cases[] = {
        {"", 1, 5, 2},
        {"options timeout:99999999999999 attempts:1000000 ndots:400", 15, 30, 5},
        // The C library keeps ndots in four bits: -2 is 14.
        {"options timeout:-3 attempts:-1 ndots:-2", 14, 0, 0},
        {"options timeout:2x attempts: rotate", 1, 2, 0},
    };
    for (const auto& row : cases) {
        const ResolverOptions options = parseResolverOptions({row.line}, nullptr, nullptr, "");
        EXPECT_EQ(options.ndots, row.ndots) << row.line;
        EXPECT_EQ(options.timeoutSeconds, row.timeoutSeconds) << row.line;
        EXPECT_EQ(options.attempts, row.attempts) << row.line;
    }
    std::string manyDomains = "search";
    for (std::size_t i = 0; i < 2 * ResolverOptions::kMostSearchDomains; ++i) {
        manyDomains += " d" + std::to_string(i) + ".test";
    }
    EXPECT_EQ(parseResolverOptions({manyDomains}, nullptr, nullptr, "").searchDomains.size(),
              ResolverOptions::kMostSearchDomains);
    EXPECT_EQ(parseResolverOptions(
                  {"nameserver 10.0.0.1", "nameserver 10.0.0.2", "nameserver 10.0.0.3", "nameserver 10.0.0.4"}, nullptr,
                  nullptr, "")
                  .servers.size(),
              ResolverOptions::kMostServers);
}

// Lines as machines write them, read as the C library reads them: a link-local server keeps its
// zone (an interface's name or index), an address followed by a comment sign is no address, and
// LOCALDOMAIN's leading blank puts the root first.
TEST(ResolverOptionsTest, ServersOptionsAndSearchListAreReadAsTheCLibraryReadsThem) {
    const std::uint32_t loopback = if_nametoindex("lo");
    const struct {
        std::vector<std::string> lines;
        std::vector<std::uint32_t> zones;
    } servers[] = {
        {{"nameserver fe80::53%lo"}, {loopback}},
        {{"nameserver fe80::53%7"}, {7}},
        {{"nameserver 2001:db8::53%lo", "nameserver 127.0.0.2"}, {0, 0}},
        {{"nameserver 127.0.0.2#home-router", "nameserver 127.0.0.3;x", "nameserver 127.0.0.4"}, {0}},
    };
    for (const auto& row : servers) {
        std::vector<std::uint32_t> zones;
        for (const NameServer& server : parseResolverOptions(row.lines, nullptr, nullptr, "").servers) {
            zones.push_back(server.scopeId);
        }
        EXPECT_EQ(zones, row.zones) << row.lines.front();
    }
    const ResolverOptions fromFile =
        parseResolverOptions({"options edns0 trust-ad use-vc"}, nullptr, "no-tld-query", "");
    EXPECT_TRUE(fromFile.edns);
    EXPECT_TRUE(fromFile.tcpOnly);
    EXPECT_TRUE(fromFile.noTldQuery);
    const ResolverOptions plain = parseResolverOptions({}, nullptr, nullptr, "");
    EXPECT_FALSE(plain.edns || plain.tcpOnly || plain.noTldQuery);
    EXPECT_EQ(parseResolverOptions({"search x.test"}, " a.test  b.test\tc.test \nd.test", nullptr, "").searchDomains,
              (std::vector<std::string>{"", "a.test", "b.test", "c.test"}));
}

// Hostile sortlist lines: what a line keeps is bounded, and no word stops the reading, not even
// those where the C library's reading loops for ever (a word that is no address before a '/',
// a blank other than a space or a tab, a byte beyond ASCII).
TEST(ResolverOptionsTest, ASortListIsBoundedAndEveryLineIsReadToItsEnd) {
    std::string manyPairs = "sortlist";
    for (std::size_t i = 0; i < 2 * ResolverOptions::kMostSortListEntries; ++i) {
        manyPairs += " 10.0." + std::to_string(i % 256) + ".0/255.255.255.0";
    }
    EXPECT_EQ(parseResolverOptions({manyPairs}, nullptr, nullptr, "").sortList.size(),
              ResolverOptions::kMostSortListEntries);
    const auto textOf = [](const std::vector<SortListEntry>& list) {
        std::string text;
        for (const SortListEntry& entry : list) {
            char address[INET_ADDRSTRLEN] = {};
            char mask[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &entry.address, address, sizeof(address));
            inet_ntop(AF_INET, &entry.mask, mask, sizeof(mask));
            text += std::string(text.empty() ? "" : " ") + address + "/" + mask;
        }
        return text;
    };
    const struct {
        std::vector<std::string> lines;
        std::string list;
    } cases[] = {
        {{"sortlist 2001:db8::/32 10.9.0.0/255.255.0.0"}, "10.9.0.0/255.255.0.0"},
        {{"sortlist 10.9.0.0\r", "sortlist\t128.1.0.0\v\f192.168.3.0"},
         "10.9.0.0/255.0.0.0 128.1.0.0/255.255.0.0 192.168.3.0/255.255.255.0"},
        {{"sortlist \xff"
          "10.9.0.0 10.1.0.0\xff 10.2.0.0/255.255.0.0\xff/x 10.3.0.0"},
         "10.1.0.0/255.0.0.0 10.2.0.0/255.255.0.0 10.3.0.0/255.0.0.0"},
        {{"sortlist foo/bar&/ 10.9.0.0/24;10.8.0.0", "sortlist ;10.7.0.0"}, "10.9.0.0/0.0.0.24"},
        {{"sortlist", "sortlist / & ;", "sortlist 10.9.0.0/"}, "10.9.0.0/255.0.0.0"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(textOf(parseResolverOptions(row.lines, nullptr, nullptr, "").sortList), row.list)
            << row.lines.front();
    }
}

// A name without dots is never asked as it is with no-tld-query once the search list was tried.
TEST(ResolverOptionsTest, NoTldQueryLeavesASingleLabelToTheSearchList) {
    ResolverOptions options = parseResolverOptions({"search a.test", "options no-tld-query"}, nullptr, nullptr, "");
    const auto asked = [&options](const std::string& name) {
        std::vector<std::string> names;
        searchNames(
            name, options, [](std::string_view) { return std::nullopt; },
            [&names](const std::string& query) {
                names.push_back(query);
                return QueryOutcome();
            });
        return names;
    };
    EXPECT_EQ(asked("ctl"), (std::vector<std::string>{"ctl.a.test"}));
    EXPECT_EQ(asked("ctl.b"), (std::vector<std::string>{"ctl.b", "ctl.b.a.test"}));
    options.searchDomains.clear();
    EXPECT_EQ(asked("ctl"), (std::vector<std::string>{"ctl"}));
}

// Asked for IPv4, ::1 is 127.0.0.1 and ::ffff:a.b.c.d is a.b.c.d; other IPv6 lines are skipped.
TEST(HostsFileEntryTest, LoopbackAndMappedLinesAnswerIpv4) {
    const struct {
        const char* line;
        int family;
        const char* address;
    } cases[] = {
        {"::1 localhost ip6-localhost", AF_INET, "127.0.0.1"},
        {"::ffff:192.0.2.45 ip6-localhost", AF_INET, "192.0.2.45"},
        {"ff02::1 ip6-localhost", AF_INET, nullptr},
        {"::1 ip6-localhost", AF_INET6, "::1"},
        {"::ffff:192.0.2.45 ip6-localhost", AF_UNSPEC, "::ffff:192.0.2.45"},
        {"127.0.0.1 ip6-localhost", AF_INET6, nullptr},
    };
    for (const auto& row : cases) {
        const std::optional<HostsFileEntry> entry = hostsFileEntry(row.line, "ip6-localhost", row.family);
        ASSERT_EQ(entry.has_value(), row.address != nullptr) << row.line;
        if (!entry) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        const auto& storage = entry->address;
        if (storage.ss_family == AF_INET) {
            EXPECT_EQ(entry->length, sizeof(sockaddr_in));
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, text, sizeof(text));
        } else {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, text, sizeof(text));
        }
        EXPECT_STREQ(text, row.address) << row.line;
    }
}

std::set<int> openDescriptors() {
    std::set<int> descriptors;
    DIR* const directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return descriptors;
    }
    while (const dirent* const entry = readdir(directory)) {
        if (entry->d_name[0] != '.') {
            descriptors.insert(std::atoi(entry->d_name));
        }
    }
    descriptors.erase(dirfd(directory));
    closedir(directory);
    return descriptors;
}

// Every descriptor of a lookup under way is close-on-exec, and a child forked meanwhile holds
// none of them (it checks without allocating, as a child of a threaded parent must).
TEST_F(HostNameResolverTest, ALookupsDescriptorsAreCloseOnExecAndAForkedChildClosesThem) {
    dns_.setSilent(true);
    const LookupTimeoutLease timeout(60s);
    const std::set<int> before = openDescriptors();
    auto waiting =
        std::async(std::launch::async, [] { return resolveName(kOneAddress, "8090", tcpHints(AF_UNSPEC, 0)); });
    const auto bound = steady_clock::now() + 10s;
    while (dns_.queries() < 2 && steady_clock::now() < bound) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(dns_.queries(), 2u);
    std::vector<int> lookups;
    for (const int descriptor : openDescriptors()) {
        if (before.count(descriptor) == 0) {
            lookups.push_back(descriptor);
        }
    }
    // The wake-up descriptor and the socket to the server at least.
    EXPECT_GE(lookups.size(), 2u);
    for (const int descriptor : lookups) {
        EXPECT_NE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0) << descriptor;
    }
    const pid_t child = fork();
    if (child == 0) {
        int held = 0;
        for (const int descriptor : lookups) {
            held += fcntl(descriptor, F_GETFD) >= 0 ? 1 : 0;
        }
        _exit(held);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "descriptors of the parent's lookup the child held";
    {
        const LookupsClosed closed;
        ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    }
    EXPECT_EQ(waiting.get().status, EAI_AGAIN);
    // The parent's lookup closed its own after the child's closing of theirs.
    for (const int descriptor : lookups) {
        EXPECT_EQ(fcntl(descriptor, F_GETFD), -1) << descriptor;
    }
}

}  // namespace
}  // namespace resolver
}  // namespace agent
}  // namespace vln
