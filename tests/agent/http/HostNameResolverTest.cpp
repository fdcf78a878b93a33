// The library's own name lookups, through c-ares, against a DNS stand-in on loopback: what they
// return, how they fail, that closing lookups frees a thread waiting for a silent server, and
// that a child forked at any instant of them resolves names of its own.

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/http/AddressFamilyChoice.h"
#include "agent/http/HostNameResolver.h"
#include "agent/http/NameLookups.h"
#include "tests/support/DnsStandIn.h"
#include "tests/support/Sanitizers.h"

namespace vln {
namespace agent {
namespace http {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using test::DnsStandIn;
using test::LookupsThroughStandIn;

const char* const kOneAddress = "one.velanor.test";
const char* const kTwoAddresses = "two.velanor.test";

// "address port" of each entry, sorted; the socket type and protocol the hints asked for are
// checked on each.
std::vector<std::string> addressesOf(const addrinfo* list, const addrinfo& hints) {
    std::vector<std::string> addresses;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        EXPECT_EQ(entry->ai_socktype, hints.ai_socktype);
        EXPECT_EQ(entry->ai_protocol, hints.ai_protocol);
        char text[INET6_ADDRSTRLEN] = {};
        std::uint16_t port = 0;
        if (entry->ai_family == AF_INET) {
            const auto* const address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
            port = ntohs(address->sin_port);
        } else if (entry->ai_family == AF_INET6) {
            const auto* const address = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof(text));
            port = ntohs(address->sin6_port);
        }
        addresses.push_back(std::string(text) + " " + std::to_string(port));
    }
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
        {"localhost", AF_INET, {"127.0.0.1 8090"}, false},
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

}  // namespace
}  // namespace http
}  // namespace agent
}  // namespace vln
