#pragma once

#include <optional>

namespace vln {
namespace agent {
namespace resolver {

// Which address families the host has a non-loopback address of, as the C library's resolver
// sees them for AI_ADDRCONFIG: an IPv4 address other than 127.0.0.1, an IPv6 one other than ::1.
struct ConfiguredFamilies {
    bool ipv4 = false;
    bool ipv6 = false;
};

// Read from the host's interfaces (getifaddrs, over netlink, no lock of the C library); both
// when they cannot be read, which narrows nothing.
ConfiguredFamilies configuredFamilies();

// The family a lookup asks for, by the C library's rule for AI_ADDRCONFIG, so that the HTTP
// library gets the addresses it got from getaddrinfo: with AF_UNSPEC, the one family the host
// has addresses of when it has one only, else AF_UNSPEC; AF_INET or AF_INET6 as asked, or none
// (the lookup fails as an unknown name) when the host has no address of that family. Without
// AI_ADDRCONFIG, the family asked for.
std::optional<int> familyToAsk(int requested, bool addressConfigured, const ConfiguredFamilies& configured);

}  // namespace resolver
}  // namespace agent
}  // namespace vln
