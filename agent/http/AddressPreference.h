#pragma once

#include <sys/socket.h>

#include <optional>
#include <vector>

namespace vln {
namespace agent {
namespace http {

// One address of a lookup's answer, with the source address the host would send to it from
// (none when it has no route there).
struct CandidateAddress {
    sockaddr_storage destination{};
    std::optional<sockaddr_storage> source;
};

// Orders the answer as the C library's getaddrinfo does without a gai.conf of the host's own:
// RFC 3484's rules 1 (usable first), 2 (matching scope), 5 (matching label), 6 (higher
// precedence), 8 (smaller scope) and 10 (the order given), with the C library's default label,
// precedence and IPv4 scope tables, which are RFC 3484's: there an IPv6 unique local address
// (fc00::/7) takes the default precedence 40 and an IPv4 address 10, so that a reachable ULA
// comes before IPv4, where RFC 6724's table (c-ares' sort) puts it after. Rules 3, 4 and 7 need
// the interfaces' flags, and rule 9 their prefix lengths, which the library does not read: ties
// there keep the given order.
void orderAsTheCLibrary(std::vector<CandidateAddress>& addresses);

// The source address the host would use for the destination (a UDP socket connected to it,
// close-on-exec from its making and counted among the lookup's descriptors); none without a
// route.
std::optional<sockaddr_storage> sourceAddressFor(const sockaddr_storage& destination);

}  // namespace http
}  // namespace agent
}  // namespace vln
