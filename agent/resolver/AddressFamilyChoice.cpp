/*
 * Scans the host's interfaces for non-loopback IPv4 and IPv6 addresses, and narrows the family a
 * lookup asks for by the result. The two functions share no state: the caller hands the scan's
 * result to the choice.
 */
#include "agent/resolver/AddressFamilyChoice.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vln {
namespace agent {
namespace resolver {

ConfiguredFamilies configuredFamilies() {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        return {true, true};
    }
    ConfiguredFamilies configured;
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        const sockaddr* const address = entry->ifa_addr;
        // getifaddrs gives an interface without an address a null ifa_addr, so the family cannot
        // be read before this test.
        if (address == nullptr) {
            continue;
        }
        if (address->sa_family == AF_INET) {
            const auto* const ipv4 = reinterpret_cast<const sockaddr_in*>(address);
            configured.ipv4 = configured.ipv4 || ipv4->sin_addr.s_addr != htonl(INADDR_LOOPBACK);
        } else if (address->sa_family == AF_INET6) {
            const auto* const ipv6 = reinterpret_cast<const sockaddr_in6*>(address);
            configured.ipv6 = configured.ipv6 || !IN6_IS_ADDR_LOOPBACK(&ipv6->sin6_addr);
        }
    }
    freeifaddrs(interfaces);
    return configured;
}

std::optional<int> familyToAsk(int requested, bool addressConfigured, const ConfiguredFamilies& configured) {
    if (!addressConfigured) {
        return requested;
    }
    if (requested == AF_UNSPEC) {
        // Equal flags mean both families or neither; with neither, the lookup still goes out as
        // AF_UNSPEC instead of failing.
        if (configured.ipv4 != configured.ipv6) {
            return configured.ipv4 ? AF_INET : AF_INET6;
        }
        return AF_UNSPEC;
    }
    if ((requested == AF_INET && !configured.ipv4) || (requested == AF_INET6 && !configured.ipv6)) {
        return std::nullopt;
    }
    return requested;
}

}  // namespace resolver
}  // namespace agent
}  // namespace vln
