/*
 * Sorts the addresses of a name lookup by how well the host can reach them, and finds the source
 * address that this ranking needs. The source is expected to be filled in before the sort, as
 * sourceAddressFor yields it; a candidate without one goes behind those that have one. The ranking
 * compares scopes directly and takes labels and precedences from prefix tables, in which IPv4 and
 * IPv6 share one 16-byte form. Addresses are expected to be AF_INET or AF_INET6.
 */
#include "agent/http/AddressPreference.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "agent/http/NameLookups.h"

namespace vln {
namespace agent {
namespace http {

namespace {

// The numbers are those of the scope field in IPv6 multicast addresses, so scopeOf can return that
// field as it is and compare it with these.
constexpr int kLinkLocalScope = 2;
constexpr int kSiteLocalScope = 5;
constexpr int kGlobalScope = 14;

// An address matches when its first bits equal those of prefix; prefix bytes not listed are zero.
// The value is a label or a precedence, depending on the table.
struct PrefixEntry {
    std::array<std::uint8_t, 16> prefix;
    int bits;
    int value;
};

// The C library's default tables (getaddrinfo.c), longest prefixes first; IPv4 addresses are
// looked up in their IPv4-mapped form.
const PrefixEntry kLabels[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 0},
    {{0x20, 0x02}, 16, 2},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96, 3},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, 4},
    {{0xfe, 0xc0}, 10, 5},
    {{0xfc, 0x00}, 7, 6},
    {{0x20, 0x01, 0, 0}, 32, 7},
    {{}, 0, 1},
};
// A higher value goes first. A reachable fc00::/7 address matches only the last entry and gets 40,
// an IPv4 address in its mapped form gets 10.
const PrefixEntry kPrecedences[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 50},
    {{0x20, 0x02}, 16, 30},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96, 20},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, 10},
    {{}, 0, 40},
};

std::array<std::uint8_t, 16> ipv6Form(const sockaddr_storage& address) {
    std::array<std::uint8_t, 16> bytes{};
    if (address.ss_family == AF_INET6) {
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, bytes.size());
    } else {
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
    }
    return bytes;
}

bool matches(const std::array<std::uint8_t, 16>& address, const PrefixEntry& entry) {
    const int whole = entry.bits / 8;
    if (std::memcmp(address.data(), entry.prefix.data(), static_cast<std::size_t>(whole)) != 0) {
        return false;
    }
    // The bits beyond the last whole byte. Returning at 0 also keeps a 128-bit prefix from reading
    // a seventeenth byte.
    const int rest = entry.bits % 8;
    if (rest == 0) {
        return true;
    }
    // For fec0::/10 whole is 1, rest is 2 and the mask is C0: the second byte of fe80:: gives 80
    // against C0, so it does not match.
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (address[static_cast<std::size_t>(whole)] & mask) == (entry.prefix[static_cast<std::size_t>(whole)] & mask);
}

template <std::size_t Size>
int valueIn(const PrefixEntry (&table)[Size], const sockaddr_storage& address) {
    const std::array<std::uint8_t, 16> bytes = ipv6Form(address);
    // The first match wins, so the order of a table counts: the loopback address ::1 also matches
    // the 96-bit zero prefix further down. The zero-bit entry at the end matches whatever is left.
    for (const PrefixEntry& entry : table) {
        if (matches(bytes, entry)) {
            return entry.value;
        }
    }
    return table[Size - 1].value;
}

int scopeOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto* const bytes =
            reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr);
        // The address is in network byte order, so bytes[0] is its first number. IPv4 loopback and
        // 169.254 addresses are link-local; private ranges count as global.
        return (bytes[0] == 169 && bytes[1] == 254) || bytes[0] == 127 ? kLinkLocalScope : kGlobalScope;
    }
    const in6_addr& ipv6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_MULTICAST(&ipv6)) {
        // The low half of the second byte is the scope: ff02:: gives 2, ff0e:: gives 14.
        return ipv6.s6_addr[1] & 0x0f;
    }
    if (IN6_IS_ADDR_LINKLOCAL(&ipv6) || IN6_IS_ADDR_LOOPBACK(&ipv6)) {
        return kLinkLocalScope;
    }
    return IN6_IS_ADDR_SITELOCAL(&ipv6) ? kSiteLocalScope : kGlobalScope;
}

// Negative when a goes first, positive when b does, 0 for a tie.
int compare(const CandidateAddress& a, const CandidateAddress& b) {
    // An address with a source beats one without, whatever the later steps would say.
    if (a.source.has_value() != b.source.has_value()) {
        return a.source ? -1 : 1;
    }
    const int scopeA = scopeOf(a.destination);
    const int scopeB = scopeOf(b.destination);
    // Past the first test both have a source or neither has, so one check covers the two
    // dereferences below.
    if (a.source) {
        const bool scopeMatchA = scopeA == scopeOf(*a.source);
        const bool scopeMatchB = scopeB == scopeOf(*b.source);
        if (scopeMatchA != scopeMatchB) {
            return scopeMatchA ? -1 : 1;
        }
        // A 2002::/16 destination (label 2) with an ordinary global IPv6 source (label 1) loses
        // here to an IPv4 pair, where both labels are 4.
        const bool labelMatchA = valueIn(kLabels, a.destination) == valueIn(kLabels, *a.source);
        const bool labelMatchB = valueIn(kLabels, b.destination) == valueIn(kLabels, *b.source);
        if (labelMatchA != labelMatchB) {
            return labelMatchA ? -1 : 1;
        }
    }
    const int precedenceA = valueIn(kPrecedences, a.destination);
    const int precedenceB = valueIn(kPrecedences, b.destination);
    if (precedenceA != precedenceB) {
        return precedenceA > precedenceB ? -1 : 1;
    }
    // The nearer scope wins: link-local 2 goes before global 14.
    return scopeA == scopeB ? 0 : (scopeA < scopeB ? -1 : 1);
}

}  // namespace

void orderAsTheCLibrary(std::vector<CandidateAddress>& addresses) {
    // The sort must be stable because ties keep the order given. Each step of compare ranks by a
    // property of the single address, which gives the consistent order that the sort requires.
    std::stable_sort(addresses.begin(), addresses.end(),
                     [](const CandidateAddress& a, const CandidateAddress& b) { return compare(a, b) < 0; });
}

std::optional<sockaddr_storage> sourceAddressFor(const sockaddr_storage& destination) {
    const int probe = openLookupSocket(destination.ss_family, SOCK_DGRAM, IPPROTO_UDP);
    // No socket gives the same result as no route.
    if (probe < 0) {
        return std::nullopt;
    }
    const socklen_t length = destination.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    sockaddr_storage source{};
    socklen_t sourceLength = sizeof(source);
    std::optional<sockaddr_storage> found;
    // Connecting a UDP socket sends nothing: the kernel only chooses the route and binds the
    // source address, which getsockname then reads. Without a route connect fails and found stays
    // empty.
    if (connect(probe, reinterpret_cast<const sockaddr*>(&destination), length) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&source), &sourceLength) == 0) {
        found = source;
    }
    closeLookupDescriptor(probe);
    return found;
}

}  // namespace http
}  // namespace agent
}  // namespace vln
