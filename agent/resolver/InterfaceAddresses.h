#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vln {
namespace agent {
namespace resolver {

// One address of the host's interfaces, as the C library's getaddrinfo notes it for its sort:
// the IPv6 address, or the IPv4 one in its IPv4-mapped form; for an address with a peer (a
// point-to-point link), the C library notes the peer's.
struct InterfaceAddress {
    int family = 0;  // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> address{};
    std::uint8_t prefixLength = 0;
    std::uint32_t index = 0;
    // Deprecated or optimistic: the C library avoids both alike.
    bool deprecated = false;
    bool home = false;
};

// What the kernel says of the host's interfaces, asked over a netlink socket of the library's
// own (close-on-exec from its making and counted among the lookup's descriptors), without the
// C library's lock, which a forked child may inherit held. Each answer is bounded: none when the
// socket cannot be made, the kernel does not answer within kMostWait, or it names more than
// kMostAddresses addresses.
class InterfaceAddresses {
public:
    static constexpr std::size_t kMostAddresses = 4096;
    static constexpr int kMostWaitMilliseconds = 1000;

    // Every address of every interface.
    static std::optional<std::vector<InterfaceAddress>> read();
    // The link type (ARPHRD_*) of the interface with this index; none when there is none.
    static std::optional<unsigned short> linkType(std::uint32_t index);
};

}  // namespace resolver
}  // namespace agent
}  // namespace vln
