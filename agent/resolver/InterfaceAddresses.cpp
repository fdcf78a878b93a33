/*
 * Asks the kernel over rtnetlink for the host's interface addresses and for one interface's link
 * type. Both public calls build a fixed-size request, open a short-lived RouteSocket and hand
 * ask() a callback that picks what it needs out of the answer. ask() sends the request, then
 * alternates between receive(), which yields one datagram from the kernel, and eachMessage(),
 * which splits it and passes on the messages that belong to this request. A Step travels back up
 * from the callback and decides whether to read on, finish or fail. Calls share nothing but the
 * sequence counter.
 */
#include "agent/resolver/InterfaceAddresses.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "agent/resolver/NameLookups.h"

namespace vln {
namespace agent {
namespace resolver {

namespace {

using std::chrono::steady_clock;

// A datagram of the kernel's answer: a dump's hold at most a page's worth of messages, one
// interface's description a few kilobytes.
constexpr std::size_t kDatagramBytes = 32 * 1024;
constexpr std::size_t kIpv4Bytes = 4;
constexpr std::size_t kIpv6Bytes = 16;

// Shared by lookups on different threads; relaxed increments are enough, since a request needs
// only a number of its own and no other data is published through it.
std::atomic<std::uint32_t> s_sequence{1};

// What to do after one message of an answer.
enum class Step { kMore, kDone, kFailed };

// One request and its answer on a netlink socket of the library's own.
class RouteSocket {
public:
    // Binding with a port id of 0 lets the kernel choose a free one, and getsockname reads it back
    // so that answers can be matched to this socket. If a step fails, ready_ stays false and ask()
    // refuses at once.
    RouteSocket() : descriptor_(openLookupSocket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE)) {
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        socklen_t length = sizeof(local);
        ready_ = descriptor_ >= 0 && bind(descriptor_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0 &&
                 getsockname(descriptor_, reinterpret_cast<sockaddr*>(&local), &length) == 0;
        portId_ = local.nl_pid;
    }
    ~RouteSocket() { closeLookupDescriptor(descriptor_); }
    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;

    // Sends the request (which starts with its header, whose sequence number this sets) and
    // hands each message of its answer (type, payload) to onMessage until that says done. False
    // when the answer fails, is malformed or takes longer than the bound.
    bool ask(void* request, std::size_t length,
             const std::function<Step(std::uint16_t, const unsigned char*, std::size_t)>& onMessage) {
        if (!ready_) {
            return false;
        }
        // The header is copied out and back with memcpy because the request comes as an untyped
        // pointer; only the sequence number changes.
        const std::uint32_t sequence = s_sequence.fetch_add(1, std::memory_order_relaxed);
        nlmsghdr header{};
        std::memcpy(&header, request, sizeof(header));
        header.nlmsg_seq = sequence;
        std::memcpy(request, &header, sizeof(header));
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (sendto(descriptor_, request, length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) !=
            static_cast<ssize_t>(length)) {
            return false;
        }
        // One deadline covers the whole answer, however many datagrams it takes, so a slow dump
        // cannot restart the wait with each part.
        const auto deadline =
            steady_clock::now() + std::chrono::milliseconds(InterfaceAddresses::kMostWaitMilliseconds);
        std::vector<unsigned char> datagram(kDatagramBytes);
        for (;;) {
            const ssize_t got = receive(datagram, deadline);
            if (got < 0) {
                return false;
            }
            const Step step = eachMessage(datagram.data(), static_cast<std::size_t>(got), sequence, onMessage);
            if (step != Step::kMore) {
                return step == Step::kDone;
            }
        }
    }

private:
    // One datagram from the kernel, whole; -1 on failure or past the deadline.
    ssize_t receive(std::vector<unsigned char>& datagram, steady_clock::time_point deadline) const {
        for (;;) {
            // Rounded up so that a remainder of 0.3 ms polls for 1 ms instead of counting as
            // expired; 0 or less means the deadline has passed. A poll that fails with EINTR falls
            // through to recvmsg, which does not block on this socket, and EAGAIN then brings the
            // loop back here with the time recomputed.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
            pollfd readable = {descriptor_, POLLIN, 0};
            if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) == 0) {
                return -1;
            }
            sockaddr_nl sender{};
            iovec vector = {datagram.data(), datagram.size()};
            msghdr message{};
            message.msg_name = &sender;
            message.msg_namelen = sizeof(sender);
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            const ssize_t got = recvmsg(descriptor_, &message, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            // A datagram larger than the buffer has lost its tail, so it counts as a failure
            // rather than as a shorter answer.
            if (got < 0 || (message.msg_flags & MSG_TRUNC) != 0) {
                return -1;
            }
            // Port id 0 is the kernel's own. Datagrams from other senders are dropped, and the
            // wait goes on under the same deadline.
            if (sender.nl_pid == 0) {
                return got;
            }
        }
    }

    Step eachMessage(const unsigned char* data, std::size_t size, std::uint32_t sequence,
                     const std::function<Step(std::uint16_t, const unsigned char*, std::size_t)>& onMessage) const {
        std::size_t at = 0;
        while (size - at >= sizeof(nlmsghdr)) {
            nlmsghdr header{};
            std::memcpy(&header, data + at, sizeof(header));
            // A length below the header's would make the payload size underflow, and one beyond
            // the remaining bytes would read past the datagram.
            if (header.nlmsg_len < sizeof(header) || header.nlmsg_len > size - at) {
                return Step::kFailed;
            }
            if (header.nlmsg_pid == portId_ && header.nlmsg_seq == sequence) {
                // The requests here do not ask for an acknowledgement, so an error message ends
                // the answer as a failure.
                if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
                    return header.nlmsg_type == NLMSG_DONE ? Step::kDone : Step::kFailed;
                }
                const std::size_t payload = NLMSG_HDRLEN;
                const Step step = onMessage(header.nlmsg_type, data + at + payload, header.nlmsg_len - payload);
                if (step != Step::kMore) {
                    return step;
                }
            }
            // Messages start on 4-byte boundaries, but the last may lack its padding: with 30
            // bytes left and a length of 30, the aligned step of 32 is cut to 30. Otherwise the
            // unsigned size - at would wrap and the loop would run on.
            at += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), size - at);
        }
        return Step::kMore;
    }

    const int descriptor_;
    bool ready_ = false;
    std::uint32_t portId_ = 0;
};

// Sent as raw bytes, so the header must stay first and the message directly after it, where the
// kernel expects the payload.
struct AddressRequest {
    nlmsghdr header;
    rtgenmsg message;
};

struct LinkRequest {
    nlmsghdr header;
    ifinfomsg message;
};

// The address the C library notes of one RTM_NEWADDR message: its first IFA_ADDRESS (a
// point-to-point link's peer), else its IFA_LOCAL.
std::optional<InterfaceAddress> addressOf(const unsigned char* payload, std::size_t size) {
    ifaddrmsg message{};
    if (size < sizeof(message)) {
        return std::nullopt;
    }
    std::memcpy(&message, payload, sizeof(message));
    const std::size_t addressBytes =
        message.ifa_family == AF_INET ? kIpv4Bytes : (message.ifa_family == AF_INET6 ? kIpv6Bytes : 0);
    if (addressBytes == 0) {
        return std::nullopt;
    }
    const unsigned char* found = nullptr;
    // size >= at comes first because the aligned step may pass the end, and the subtraction would
    // then wrap.
    for (std::size_t at = NLMSG_ALIGN(sizeof(message)); size >= at && size - at >= sizeof(rtattr);) {
        rtattr attribute{};
        std::memcpy(&attribute, payload + at, sizeof(attribute));
        if (attribute.rta_len < sizeof(attribute) || attribute.rta_len > size - at) {
            break;
        }
        // An attribute too short for its family's address is ignored: IPv4 needs a length of at
        // least 8 (4 of header, 4 of address), IPv6 20.
        const bool whole = attribute.rta_len - RTA_LENGTH(0) >= addressBytes;
        if (whole && attribute.rta_type == IFA_ADDRESS) {
            found = payload + at + RTA_LENGTH(0);
            break;
        }
        if (whole && attribute.rta_type == IFA_LOCAL) {
            found = payload + at + RTA_LENGTH(0);
        }
        at += RTA_ALIGN(attribute.rta_len);
    }
    if (found == nullptr) {
        return std::nullopt;
    }
    InterfaceAddress address;
    address.family = message.ifa_family;
    if (addressBytes == kIpv4Bytes) {
        address.address[10] = address.address[11] = 0xff;
        std::memcpy(address.address.data() + 12, found, kIpv4Bytes);
    } else {
        std::memcpy(address.address.data(), found, kIpv6Bytes);
    }
    address.prefixLength = message.ifa_prefixlen;
    address.index = message.ifa_index;
    address.deprecated = (message.ifa_flags & (IFA_F_DEPRECATED | IFA_F_OPTIMISTIC)) != 0;
    address.home = (message.ifa_flags & IFA_F_HOMEADDRESS) != 0;
    return address;
}

}  // namespace

// An empty list means the kernel answered without a usable address; nullopt means the answer
// failed, and whatever had been gathered is dropped.
std::optional<std::vector<InterfaceAddress>> InterfaceAddresses::read() {
    AddressRequest request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.message.rtgen_family = AF_UNSPEC;
    std::vector<InterfaceAddress> addresses;
    RouteSocket socket;
    const bool read = socket.ask(&request, sizeof(request),
                                 [&addresses](std::uint16_t type, const unsigned char* payload, std::size_t size) {
                                     if (type != RTM_NEWADDR) {
                                         return Step::kMore;
                                     }
                                     if (const std::optional<InterfaceAddress> address = addressOf(payload, size)) {
                                         // The 4096th address is still taken; one more fails the
                                         // whole read instead of returning a cut list.
                                         if (addresses.size() >= kMostAddresses) {
                                             return Step::kFailed;
                                         }
                                         addresses.push_back(*address);
                                     }
                                     return Step::kMore;
                                 });
    if (!read) {
        return std::nullopt;
    }
    return addresses;
}

std::optional<unsigned short> InterfaceAddresses::linkType(std::uint32_t index) {
    LinkRequest request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_GETLINK;
    // Without the dump flag the kernel describes just the interface asked for, and no closing
    // NLMSG_DONE follows, so the callback itself must report kDone or ask() would wait out its
    // deadline.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.message.ifi_family = AF_UNSPEC;
    request.message.ifi_index = static_cast<int>(index);
    std::optional<unsigned short> type;
    RouteSocket socket;
    // The result of ask() is not needed: type is set only by a matching description, so an error
    // or a time-out leaves it empty.
    socket.ask(&request, sizeof(request),
               [&type, index](std::uint16_t messageType, const unsigned char* payload, std::size_t size) {
                   ifinfomsg message{};
                   if (messageType != RTM_NEWLINK || size < sizeof(message)) {
                       return Step::kMore;
                   }
                   std::memcpy(&message, payload, sizeof(message));
                   if (static_cast<std::uint32_t>(message.ifi_index) == index) {
                       type = message.ifi_type;
                   }
                   return Step::kDone;
               });
    return type;
}

}  // namespace resolver
}  // namespace agent
}  // namespace vln
