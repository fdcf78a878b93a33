/*
 * Puts the addresses of an answer in the order the C library would give them. factsOf gathers what
 * the rules need about each address from the policy tables, the interfaces and the source address;
 * compare applies the rules in turn; a merge sort of positions uses it, and orderWith then copies
 * the addresses out in that order. An address without a source counts as unrouted, so sources have
 * to be filled in before the ordering. orderBySortList and reorderForLocalSubnets are separate
 * steps that need none of these facts and move addresses by IPv4 subnet.
 */
#include "agent/resolver/AddressPreference.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "agent/resolver/AddressPolicyFile.h"
#include "agent/resolver/NameLookups.h"

namespace vln {
namespace agent {
namespace resolver {

namespace {

using AddressBytes = std::array<std::uint8_t, 16>;

// An interface the source address was not found on.
constexpr std::uint32_t kUnknownInterface = 0xffffffffu;
constexpr std::uint32_t kLoopbackNetwork = 0x7f000000;
constexpr std::uint32_t kLoopbackMask = 0xff000000;
constexpr std::uint32_t kLoopbackAddress = 0x7f000001;
constexpr AddressBytes kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Takes host order and stores network order: 0x7f000001 gives ::ffff:127.0.0.1.
AddressBytes ipv4Mapped(std::uint32_t hostOrder) {
    AddressBytes bytes{};
    bytes[10] = bytes[11] = 0xff;
    const std::uint32_t network = htonl(hostOrder);
    std::memcpy(bytes.data() + 12, &network, sizeof(network));
    return bytes;
}

// The family is not checked here: the caller must know that the address is AF_INET.
std::uint32_t ipv4Of(const sockaddr_storage& address) {
    return ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
}

AddressBytes ipv6Of(const sockaddr_storage& address) {
    AddressBytes bytes{};
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, bytes.size());
    return bytes;
}

// In host order the first bit of the address is the highest bit of the word, which is where
// leadingZeros starts to count.
std::uint32_t wordOf(const AddressBytes& bytes, std::size_t word) {
    std::uint32_t network = 0;
    std::memcpy(&network, bytes.data() + word * 4, sizeof(network));
    return ntohl(network);
}

// The number of leading zero bits (the C library's fls): 32 for none set.
int leadingZeros(std::uint32_t word) { return word == 0 ? 32 : __builtin_clz(word); }

// The interface addresses as the C library searches them: sorted by address (equal ones in the
// kernel's order), and searched by halving.
class InterfaceTable {
public:
    explicit InterfaceTable(const std::vector<InterfaceAddress>& interfaces) {
        // The C library keeps the table only when the host has an IPv6 address other than ::1.
        const bool ipv6 = std::any_of(interfaces.begin(), interfaces.end(), [](const InterfaceAddress& entry) {
            return entry.family == AF_INET6 && entry.address != kIpv6Loopback;
        });
        // Otherwise the table stays empty and no source is ever found: deprecated and home stay
        // false, the interface unknown and the prefix length 0 for every address.
        if (ipv6) {
            entries_ = interfaces;
            std::stable_sort(
                entries_.begin(), entries_.end(),
                [](const InterfaceAddress& a, const InterfaceAddress& b) { return a.address < b.address; });
        }
    }

    // The result points into entries_ and lives as long as the table. Among equal addresses the
    // one probed first wins, not the first in order: with two equal entries, middle is 1 and the
    // second is returned.
    const InterfaceAddress* find(const AddressBytes& address) const {
        std::size_t low = 0;
        std::size_t high = entries_.size();
        while (low < high) {
            const std::size_t middle = (low + high) / 2;
            const int order = std::memcmp(address.data(), entries_[middle].address.data(), address.size());
            if (order < 0) {
                high = middle;
            } else if (order > 0) {
                low = middle + 1;
            } else {
                return &entries_[middle];
            }
        }
        return nullptr;
    }

private:
    std::vector<InterfaceAddress> entries_;
};

// What the rules compare of one address of the answer.
struct Facts {
    // Whether the address has a source. Without one the source's fields keep their defaults, and
    // compare does not use them.
    bool routed = false;
    int destinationScope = 0;
    int sourceScope = 0;
    int destinationLabel = 0;
    int sourceLabel = 0;
    int precedence = 0;
    bool deprecated = false;
    bool home = false;
    std::uint32_t interface = kUnknownInterface;
    std::uint8_t prefixLength = 0;
    bool native = false;
};

// Where the C library looks the source address up: it probes the destinations in order on one
// socket, of the first one's family, made again as IPv6 for the first IPv6 one; an IPv4 source
// found over an IPv4 socket is looked up as 127.0.0.1 when it is a loopback one.
AddressBytes lookupKey(const CandidateAddress& address, bool overIpv6Socket) {
    // The source is dereferenced without a test, so only routed addresses may be passed in.
    const sockaddr_storage& source = *address.source;
    if (source.ss_family == AF_INET6) {
        return ipv6Of(source);
    }
    const std::uint32_t ipv4 = ipv4Of(source);
    if (!overIpv6Socket && (ipv4 & kLoopbackMask) == kLoopbackNetwork) {
        return ipv4Mapped(kLoopbackAddress);
    }
    return ipv4Mapped(ipv4);
}

std::vector<Facts> factsOf(const std::vector<CandidateAddress>& addresses, const AddressPolicy& policy,
                           const std::vector<InterfaceAddress>& interfaces,
                           const std::function<bool(std::uint32_t)>& isNative) {
    const InterfaceTable table(interfaces);
    std::vector<Facts> facts(addresses.size());
    bool ipv6Before = false;
    std::set<std::uint32_t> interfacesUsed;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const CandidateAddress& address = addresses[i];
        Facts& fact = facts[i];
        fact.destinationScope = policy.scope(address.destination);
        fact.destinationLabel = policy.label(address.destination);
        fact.precedence = policy.precedence(address.destination);
        // Stands before the source test because an unrouted IPv6 destination also changes how the
        // IPv4 sources after it are looked up. The result therefore depends on the order of the
        // answer.
        ipv6Before = ipv6Before || address.destination.ss_family == AF_INET6;
        if (!address.source) {
            continue;
        }
        fact.routed = true;
        fact.sourceScope = policy.scope(*address.source);
        fact.sourceLabel = policy.label(*address.source);
        if (const InterfaceAddress* const found = table.find(lookupKey(address, ipv6Before))) {
            fact.deprecated = found->deprecated;
            fact.home = found->home;
            fact.interface = found->index;
            fact.prefixLength = found->prefixLength;
        }
        // An unknown interface is inserted as well, so one source found and one not found count as
        // two interfaces.
        interfacesUsed.insert(fact.interface);
    }
    // Rule 7 compares sources on different interfaces only; one not found is not native.
    if (interfacesUsed.size() > 1) {
        // Holds one answer per interface, so isNative is asked once for each, however many
        // addresses share it; with a single interface it is not asked at all.
        std::map<std::uint32_t, bool> natives;
        for (const std::uint32_t interface : interfacesUsed) {
            natives[interface] = interface != kUnknownInterface && isNative(interface);
        }
        for (Facts& fact : facts) {
            fact.native = fact.routed && natives[fact.interface];
        }
    }
    return facts;
}

// Rule 9 for two destinations of one family: the bits of each shared with its source.
std::pair<int, int> sharedBits(const CandidateAddress& a1, const Facts& f1, const CandidateAddress& a2,
                               const Facts& f2) {
    // Both addresses must be routed and of the same family, which compare checks before the call.
    if (a1.destination.ss_family == AF_INET) {
        const auto sharedOnSubnet = [](const CandidateAddress& address, const Facts& fact) {
            const std::uint32_t destination = ipv4Of(address.destination);
            const std::uint32_t source = ipv4Of(*address.source);
            // As x86-64 shifts: by the count's low five bits.
            const std::uint32_t mask = 0xffffffffu << ((32u - fact.prefixLength) & 31u);
            return (destination & mask) == (source & mask) ? leadingZeros(destination ^ source) : 0;
        };
        return {sharedOnSubnet(a1, f1), sharedOnSubnet(a2, f2)};
    }
    const AddressBytes d1 = ipv6Of(a1.destination);
    const AddressBytes s1 = ipv6Of(*a1.source);
    const AddressBytes d2 = ipv6Of(a2.destination);
    const AddressBytes s2 = ipv6Of(*a2.source);
    for (std::size_t word = 0; word < 4; ++word) {
        const std::uint32_t x1 = wordOf(d1, word) ^ wordOf(s1, word);
        const std::uint32_t x2 = wordOf(d2, word) ^ wordOf(s2, word);
        // Counts within the first word where either pair differs. The words before it were equal
        // in both pairs and would add the same to each side. If x1 is 0x00010000 and x2 is 0, the
        // result is 15 and 32, and the second address is preferred.
        if (x1 != 0 || x2 != 0) {
            return {leadingZeros(x1), leadingZeros(x2)};
        }
    }
    // Both destinations equal their sources, so this rule does not decide.
    return {0, 0};
}

// Negative when the first goes first: the C library's comparison, rule by rule.
int compare(const std::vector<CandidateAddress>& addresses, const std::vector<Facts>& facts, std::size_t i,
            std::size_t j) {
    const Facts& f1 = facts[i];
    const Facts& f2 = facts[j];
    // Each rule returns at the first difference, so the order of the tests is their order of
    // importance. After this one both addresses are routed or neither is, which is why the tests
    // below look at f1.routed only.
    if (f1.routed != f2.routed) {
        return f1.routed ? -1 : 1;
    }
    if (f1.routed) {
        // A link-local destination reached from a link-local source (2 and 2) goes before a global
        // one reached from a link-local source (14 and 2).
        const bool scope1 = f1.destinationScope == f1.sourceScope;
        const bool scope2 = f2.destinationScope == f2.sourceScope;
        if (scope1 != scope2) {
            return scope1 ? -1 : 1;
        }
        // True is the worse value here, so the signs are the reverse of those of the rules around
        // it.
        if (f1.deprecated != f2.deprecated) {
            return f1.deprecated ? 1 : -1;
        }
        if (f1.home != f2.home) {
            return f1.home ? -1 : 1;
        }
        const bool label1 = f1.destinationLabel == f1.sourceLabel;
        const bool label2 = f2.destinationLabel == f2.sourceLabel;
        if (label1 != label2) {
            return label1 ? -1 : 1;
        }
    }
    // Applies to unrouted pairs too. In the built-in table an IPv6 address that only the last
    // entry matches has 40 and an IPv4 one 10, so the IPv6 one goes first if the rules above tie.
    if (f1.precedence != f2.precedence) {
        return f1.precedence > f2.precedence ? -1 : 1;
    }
    if (f1.routed && f1.interface != f2.interface && f1.native != f2.native) {
        return f1.native ? -1 : 1;
    }
    // The smaller scope wins: link-local, 2, goes before global, 14.
    if (f1.destinationScope != f2.destinationScope) {
        return f1.destinationScope < f2.destinationScope ? -1 : 1;
    }
    const CandidateAddress& a1 = addresses[i];
    const CandidateAddress& a2 = addresses[j];
    if (f1.routed && a1.destination.ss_family == a2.destination.ss_family) {
        const auto [bits1, bits2] = sharedBits(a1, f1, a2, f2);
        if (bits1 != bits2) {
            return bits1 > bits2 ? -1 : 1;
        }
    }
    // Falls back on the position in the answer, so two different addresses never compare as equal.
    return i < j ? -1 : 1;
}

// The C library's qsort of a few elements: a merge sort that sorts the first half (rounded
// down) and the second, then merges them, the first half's element first unless the second's
// comes before it.
void mergeSort(std::vector<std::size_t>& order, std::size_t begin, std::size_t count, std::vector<std::size_t>& merged,
               const std::function<int(std::size_t, std::size_t)>& comparison) {
    // The comparison need not be a consistent order, since shared bits count only within one
    // family. Take IPv4 addresses at positions 0 and 2, the latter sharing more bits, and an IPv6
    // one at 1, equal in all earlier rules: 2 goes before 0, 0 before 1, and 1 before 2. The
    // result then depends on which pairs are compared, so another algorithm could give another
    // order, and std::sort requires a consistent one.
    if (count <= 1) {
        return;
    }
    // Five elements split into two and three; splitting them the other way would compare other
    // pairs.
    const std::size_t firstCount = count / 2;
    mergeSort(order, begin, firstCount, merged, comparison);
    mergeSort(order, begin + firstCount, count - firstCount, merged, comparison);
    // One buffer serves all levels of the recursion. It can be cleared only here, once both halves
    // are sorted and no longer need it.
    merged.clear();
    std::size_t first = begin;
    std::size_t second = begin + firstCount;
    const std::size_t firstEnd = second;
    const std::size_t secondEnd = begin + count;
    while (first < firstEnd && second < secondEnd) {
        merged.push_back(comparison(order[first], order[second]) <= 0 ? order[first++] : order[second++]);
    }
    // Only the rest of the first half has to be added. What remains of the second half already
    // stands at the end of the range, and the copy below stops short of it.
    merged.insert(merged.end(), order.begin() + static_cast<std::ptrdiff_t>(first),
                  order.begin() + static_cast<std::ptrdiff_t>(firstEnd));
    std::copy(merged.begin(), merged.end(), order.begin() + static_cast<std::ptrdiff_t>(begin));
}

void orderWith(std::vector<CandidateAddress>& addresses, const AddressPolicy& policy,
               const std::vector<InterfaceAddress>& interfaces, const std::function<bool(std::uint32_t)>& isNative) {
    // The facts are stored by position in the answer. Sorting positions instead of addresses keeps
    // the two lists aligned and lets compare see the original order for its last rule.
    const std::vector<Facts> facts = factsOf(addresses, policy, interfaces, isNative);
    std::vector<std::size_t> order(addresses.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::vector<std::size_t> merged;
    merged.reserve(order.size());
    mergeSort(order, 0, order.size(), merged,
              [&addresses, &facts](std::size_t i, std::size_t j) { return compare(addresses, facts, i, j); });
    std::vector<CandidateAddress> sorted;
    sorted.reserve(addresses.size());
    for (const std::size_t i : order) {
        sorted.push_back(addresses[i]);
    }
    addresses = std::move(sorted);
}

// Tunnel link types are the ones that are not native; a source on one of them loses to a source on
// another type of interface in rule 7.
bool isNativeType(unsigned short type) { return type != ARPHRD_TUNNEL && type != ARPHRD_TUNNEL6 && type != ARPHRD_SIT; }

}  // namespace

void orderAsTheCLibrary(std::vector<CandidateAddress>& addresses) {
    // Returns before the policy is asked for, so a single address does not cause gai.conf to be
    // read.
    if (addresses.size() < 2) {
        return;
    }
    // Holding the pointer keeps these tables alive through the sort, even if another thread reads
    // the file again meanwhile.
    const std::shared_ptr<const AddressPolicy> policy = machineAddressPolicy();
    // An unreadable list counts as an empty one: no source is found on an interface, so the rules
    // on deprecated and home addresses and on interfaces all tie.
    const std::vector<InterfaceAddress> interfaces =
        InterfaceAddresses::read().value_or(std::vector<InterfaceAddress>());
    orderWith(addresses, *policy, interfaces, [](std::uint32_t interface) {
        const std::optional<unsigned short> type = InterfaceAddresses::linkType(interface);
        // An interface whose type is not known counts as not native.
        return type && isNativeType(*type);
    });
}

// The same ordering with the policy, interfaces and link types passed in, so the result depends on
// the arguments alone. An interface absent from links is not native.
void orderAsTheCLibrary(std::vector<CandidateAddress>& addresses, const AddressPolicy& policy,
                        const std::vector<InterfaceAddress>& interfaces, const std::vector<InterfaceLink>& links) {
    orderWith(addresses, policy, interfaces, [&links](std::uint32_t interface) {
        const auto link = std::find_if(links.begin(), links.end(),
                                       [interface](const InterfaceLink& each) { return each.index == interface; });
        return link != links.end() && isNativeType(link->type);
    });
}

// Ranks each address by the first entry of the list that covers it, and sorts by rank. The sort is
// stable, so addresses of one rank keep the order they came in.
void orderBySortList(std::vector<CandidateAddress>& addresses, const std::vector<SortListEntry>& sortList) {
    if (addresses.size() < 2 || sortList.empty()) {
        return;
    }
    const auto rankOf = [&sortList](const CandidateAddress& candidate) {
        if (candidate.destination.ss_family != AF_INET) {
            // IPv6 addresses share the rank of IPv4 ones that no entry covers, and so go last.
            return sortList.size();
        }
        const in_addr_t address = reinterpret_cast<const sockaddr_in&>(candidate.destination).sin_addr.s_addr;
        std::size_t rank = 0;
        while (rank < sortList.size() && (address & sortList[rank].mask.s_addr) != sortList[rank].address.s_addr) {
            ++rank;
        }
        return rank;
    };
    std::stable_sort(addresses.begin(), addresses.end(),
                     [&rankOf](const CandidateAddress& a, const CandidateAddress& b) { return rankOf(a) < rankOf(b); });
}

void reorderForLocalSubnets(std::vector<CandidateAddress>& addresses) {
    if (addresses.size() < 2) {
        return;
    }
    ifaddrs* interfaces = nullptr;
    // Without the interfaces there is nothing to compare with, and the order stays as it is.
    if (getifaddrs(&interfaces) != 0) {
        return;
    }
    // Frees the list on every way out. The lambda below walks the raw pointer, so it must not
    // outlive this owner.
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(interfaces, &freeifaddrs);
    const auto onLocalSubnet = [interfaces](const CandidateAddress& candidate) {
        if (candidate.destination.ss_family != AF_INET) {
            return false;
        }
        const in_addr_t address = reinterpret_cast<const sockaddr_in&>(candidate.destination).sin_addr.s_addr;
        for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr != nullptr && entry->ifa_netmask != nullptr && entry->ifa_addr->sa_family == AF_INET) {
                const in_addr_t local = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
                const in_addr_t mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
                if (((address ^ local) & mask) == 0) {
                    return true;
                }
            }
        }
        return false;
    };
    const auto local = std::find_if(addresses.begin(), addresses.end(), onLocalSubnet);
    if (local != addresses.end()) {
        // Swaps the two instead of shifting those between: if c is the first local one, a b c
        // becomes c b a. A local address already in front stays there.
        std::iter_swap(addresses.begin(), local);
    }
}

std::optional<sockaddr_storage> sourceAddressFor(const sockaddr_storage& destination) {
    const int probe = openLookupSocket(destination.ss_family, SOCK_DGRAM, IPPROTO_UDP);
    if (probe < 0) {
        return std::nullopt;
    }
    // Any family but AF_INET is given the IPv6 length.
    const socklen_t length = destination.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    sockaddr_storage source{};
    socklen_t sourceLength = sizeof(source);
    std::optional<sockaddr_storage> found;
    // Connecting a UDP socket sends no packet: the kernel only chooses a route and a local
    // address, which getsockname then reads. If there is no route, connect fails and the result is
    // empty.
    if (connect(probe, reinterpret_cast<const sockaddr*>(&destination), length) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&source), &sourceLength) == 0) {
        found = source;
    }
    // Reached whether or not the probe succeeded, so the descriptor does not leak.
    closeLookupDescriptor(probe);
    return found;
}

}  // namespace resolver
}  // namespace agent
}  // namespace vln
