#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "agent/resolver/AddressPolicy.h"
#include "agent/resolver/InterfaceAddresses.h"
#include "agent/resolver/ResolverConfiguration.h"

namespace vln {
namespace agent {
namespace resolver {

// One address of a lookup's answer, with the source address the host would send to it from
// (none when it has no route there).
struct CandidateAddress {
    sockaddr_storage destination{};
    std::optional<sockaddr_storage> source;
};

// One interface's link type (ARPHRD_*), for the rule of native transport.
struct InterfaceLink {
    std::uint32_t index = 0;
    unsigned short type = 0;
};

// Orders the answer as the C library's getaddrinfo (glibc 2.36) does, with the machine's
// gai.conf (AddressPolicyFile.h) and interfaces (InterfaceAddresses.h), read here: RFC 3484's
// rules as it applies them, each in turn deciding between two addresses:
//   1. a destination with a source address (a route) first;
//   2. matching scope of destination and source;
//   3. a source address that is not deprecated (nor optimistic);
//   4. a source that is a home address (Mobile IPv6);
//   5. matching label of destination and source;
//   6. higher precedence of the destination;
//   7. a source on a native interface (not an IPv4-in-IPv4, IPv6-in-IPv6 or 6in4 tunnel) when
//      the sources are on different interfaces;
//   8. smaller scope of the destination;
//   9. longer prefix shared by destination and source, between destinations of one family: for
//      IPv6 the common leading bits; for IPv4 the same, but 0 unless the destination is on the
//      source address's subnet (by its interface's prefix length, where 0 or an unknown one
//      counts as 32 bits: the C library shifts a mask by 32, which x86-64 takes as by none);
//  10. the order given.
// The labels, precedences and IPv4 scopes are gai.conf's, or the C library's built-in tables,
// which are RFC 3484's (not RFC 6724's: an IPv6 unique local address takes the default
// precedence 40 and an IPv4 address 10, so that a reachable ULA comes before IPv4). The flags,
// prefix lengths and interfaces of the source addresses come from the interfaces' addresses,
// which the C library consults only when the host has an IPv6 address other than ::1; it looks
// an IPv4 source up in its IPv4-mapped form, and, when it found it over an IPv4 socket (no IPv6
// destination before it in the list), a loopback one as 127.0.0.1. Rule 9 is not transitive
// across families (an IPv4 and an IPv6 destination tie there where two IPv4 ones do not), so
// the order also depends on the sort, which is the C library's: a merge sort that halves the
// list, left half first.
void orderAsTheCLibrary(std::vector<CandidateAddress>& addresses);

// The same with explicit tables, interface addresses and link types (an interface not among
// the links counts as not native, as when the C library cannot tell).
void orderAsTheCLibrary(std::vector<CandidateAddress>& addresses, const AddressPolicy& policy,
                        const std::vector<InterfaceAddress>& interfaces, const std::vector<InterfaceLink>& links);

// The C library's dns module's order of an answer to an A query alone (a lookup of IPv4, or the
// IPv4 step of AI_V4MAPPED), before getaddrinfo's sort: the addresses matching resolv.conf's
// first sortlist pair first, then those matching its second..., those matching none last, each
// group in the order given. Addresses of another family are left in place.
void orderBySortList(std::vector<CandidateAddress>& addresses, const std::vector<SortListEntry>& sortList);

// host.conf's "reorder" of the IPv4 addresses of a lookup of IPv4 alone without the canonical
// name (the C library's gethostbyname2_r), before getaddrinfo's sort: the first address on the
// subnet of one of the host's IPv4 addresses (by its netmask) trades places with the first
// address. The interfaces are read at each call (getifaddrs, no lock of the C library), where
// the C library reads them once per process.
void reorderForLocalSubnets(std::vector<CandidateAddress>& addresses);

// The source address the host would use for the destination (a UDP socket connected to it,
// close-on-exec from its making and counted among the lookup's descriptors); none without a
// route.
std::optional<sockaddr_storage> sourceAddressFor(const sockaddr_storage& destination);

}  // namespace resolver
}  // namespace agent
}  // namespace vln
