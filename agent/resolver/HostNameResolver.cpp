#include "agent/resolver/HostNameResolver.h"

#include <ares.h>
#include <net/if.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "agent/concurrency/ForkGate.h"
#include "agent/resolver/AddressFamilyChoice.h"
#include "agent/resolver/AddressPreference.h"
#include "agent/resolver/NameLookups.h"
#include "agent/resolver/ResolverConfiguration.h"

namespace vln {
namespace agent {
namespace resolver {

namespace {

using std::chrono::steady_clock;

// c-ares wants its library state set up before the first channel, by one thread: at load,
// before any thread of the library runs, never under a lock a fork could catch half-done.
[[maybe_unused]] const int s_aresReady = ares_library_init(ARES_LIB_INIT_ALL);

// The C library's default hints when the caller gives none.
constexpr int kDefaultFlags = AI_V4MAPPED | AI_ADDRCONFIG;
constexpr std::uint16_t kDnsPort = 53;
// What a lookup reads of each configuration file, whatever it holds (HOSTALIASES may name
// /dev/zero).
constexpr std::size_t kMostConfigBytes = 1024 * 1024;
// The hosts file is read whole, whatever its size, a line at a time; what a lookup keeps of it
// is bounded instead: the addresses of the lines naming the host.
constexpr std::size_t kMostHostsFileBytes = SIZE_MAX;
constexpr std::size_t kMostHostsFileAddresses = 1024;
const char* const kResolvConf = "/etc/resolv.conf";
const char* const kHostsFile = "/etc/hosts";
const char* const kNsswitchConf = "/etc/nsswitch.conf";
const char* const kHostConf = "/etc/host.conf";
const char* const kHostConfVariable = "RESOLV_HOST_CONF";
const char* const kMultiVariable = "RESOLV_MULTI";
const char* const kReorderVariable = "RESOLV_REORDER";
const char* const kLocalDomainVariable = "LOCALDOMAIN";
const char* const kResOptionsVariable = "RES_OPTIONS";
const char* const kHostAliasesVariable = "HOSTALIASES";
// Only DNS: the library reads the hosts file itself, in nsswitch.conf's order.
char kDnsOnly[] = "b";

// The sources in use; each setting is kept for the life of the process (a lookup under way may
// still read the one it started with, and tests set a few), linked to the one before it so that
// all stay reachable. Read without a lock, so a forked child finds them whole.
struct PublishedSources {
    ResolverSources sources;
    const PublishedSources* previous;
};
std::atomic<const PublishedSources*> s_sources{nullptr};

ResolverSources currentSources() {
    const PublishedSources* const published = s_sources.load(std::memory_order_acquire);
    return published != nullptr ? published->sources : ResolverSources();
}

const std::string& orDefault(const std::string& path, const std::string& fallback) {
    return path.empty() ? fallback : path;
}

// One address of a result list: its socket address within, and its canonical name, whole (a
// hosts line's first name may be longer than any DNS name, and the C library gives it so).
struct ResolvedAddress {
    addrinfo info;
    sockaddr_storage address;
    std::string canonicalName;
};

// The lookup's wake-up descriptor, counted among its descriptors while it lives.
class Wakeup {
public:
    Wakeup() : descriptor_(openLookupWakeup()) {}
    ~Wakeup() { closeLookupDescriptor(descriptor_); }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    int get() const { return descriptor_; }

private:
    const int descriptor_;
};

constexpr int kClassInternet = 1;
constexpr int kTypeA = 1;
constexpr int kTypeAaaa = 28;

// What the servers' datagrams said, as the C library would find it after a query: whether any
// server answered at all (a query that every server failed with SERVFAIL or REFUSED is one whose
// servers were reached, which c-ares 1.18 reports as if none had been), the response code of
// the last datagram received (the C library's answer buffer, whose SERVFAIL lets its search
// list go on), and the record types whose answer came truncated (asked again over a stream).
struct ServerReplies {
    static constexpr int kServerFailure = 2;
    // The response code's place in a DNS message: the low half of its fourth byte.
    static constexpr std::size_t kCodeByte = 3;
    // The truncation flag's place: a bit of the third byte.
    static constexpr std::size_t kFlagsByte = 2;
    static constexpr unsigned char kTruncatedBit = 0x02;

    bool anyReply = false;
    int lastCode = -1;
    bool truncatedA = false;
    bool truncatedAaaa = false;

    // Notes a datagram: its code, and its question's type when it comes truncated.
    void note(const unsigned char* message, std::size_t length) {
        constexpr std::size_t kHeaderBytes = 12;
        anyReply = true;
        lastCode = message[kCodeByte] & 0x0f;
        if ((message[kFlagsByte] & kTruncatedBit) == 0 || length <= kHeaderBytes) {
            return;
        }
        char* name = nullptr;
        long nameBytes = 0;
        const int messageLength = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
        if (ares_expand_name(message + kHeaderBytes, message, messageLength, &name, &nameBytes) != ARES_SUCCESS) {
            return;
        }
        ares_free_string(name);
        const std::size_t typeAt = kHeaderBytes + static_cast<std::size_t>(nameBytes);
        if (typeAt + 2 <= length) {
            const int type = (message[typeAt] << 8) | message[typeAt + 1];
            truncatedA = truncatedA || type == kTypeA;
            truncatedAaaa = truncatedAaaa || type == kTypeAaaa;
        }
    }

    bool truncated(int type) const { return type == kTypeA ? truncatedA : type == kTypeAaaa && truncatedAaaa; }
};

// What the channel's sockets know: the replies they noted, and the servers whose address needs
// a zone (c-ares 1.18 keeps no zone of a server's address, so the connect of its sockets adds
// the zone resolv.conf gave).
struct ChannelSockets {
    ServerReplies replies;
    std::vector<NameServer> zonedServers;
};

// c-ares' sockets, made by the library: close-on-exec from their making and counted among the
// lookup's descriptors (c-ares 1.18 would set close-on-exec only after making them).
ares_socket_t openSocket(int family, int type, int protocol, void*) { return openLookupSocket(family, type, protocol); }
int closeSocket(ares_socket_t socket, void*) {
    closeLookupDescriptor(socket);
    return 0;
}
int connectSocket(ares_socket_t socket, const sockaddr* address, ares_socklen_t length, void* sockets) {
    if (address->sa_family == AF_INET6 && length >= static_cast<ares_socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 zoned;
        std::memcpy(&zoned, address, sizeof(zoned));
        for (const NameServer& server : static_cast<const ChannelSockets*>(sockets)->zonedServers) {
            if (zoned.sin6_scope_id == 0 && IN6_ARE_ADDR_EQUAL(&zoned.sin6_addr, &server.ipv6)) {
                zoned.sin6_scope_id = server.scopeId;
                return connect(socket, reinterpret_cast<const sockaddr*>(&zoned), sizeof(zoned));
            }
        }
    }
    return connect(socket, address, length);
}
// A datagram's response code is noted (c-ares reads a stream's messages in pieces, and asks over
// a stream only after a truncated datagram).
ares_ssize_t receiveFrom(ares_socket_t socket, void* buffer, std::size_t length, int flags, sockaddr* from,
                         ares_socklen_t* fromLength, void* sockets) {
    const ssize_t got = recvfrom(socket, buffer, length, flags, from, fromLength);
    if (from != nullptr && got > static_cast<ssize_t>(ServerReplies::kCodeByte)) {
        static_cast<ChannelSockets*>(sockets)->replies.note(static_cast<const unsigned char*>(buffer),
                                                            static_cast<std::size_t>(got));
    }
    return got;
}
// A closed port's refusal of one datagram is the socket's pending error, which the next send
// takes instead of sending: c-ares 1.18 then gives that query up, while the query whose datagram
// was refused, never told, waits its time-out (both queries of a name to a closed port took
// 10 s). Sent again, the datagram goes, and its refusal reaches the socket's reading, which
// moves every query on from the server at once, as the C library does. A stream the name server
// reset would raise SIGPIPE at a plain write, which ends a host that leaves the signal at its
// default: the send fails instead, and c-ares moves on as from any failed send.
ares_ssize_t sendVector(ares_socket_t socket, const iovec* vector, int count, void*) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(vector);
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    return sent < 0 && errno == ECONNREFUSED ? sendmsg(socket, &message, MSG_NOSIGNAL) : sent;
}
const ares_socket_functions kSocketFunctions = {openSocket, closeSocket, connectSocket, receiveFrom, sendVector};

struct ChannelDestroyer {
    void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDestroyer>;

// One query's reply as c-ares gives it: its status and the message, if one came.
struct Reply {
    bool done = false;
    int status = ARES_ECANCELLED;
    std::vector<unsigned char> message;
};

void onReply(void* argument, int status, int, unsigned char* message, int length) {
    auto* const reply = static_cast<Reply*>(argument);
    reply->done = true;
    reply->status = status;
    if (message != nullptr && length > 0) {
        reply->message.assign(message, message + length);
    }
}

struct HostentFree {
    void operator()(hostent* host) const { ares_free_hostent(host); }
};
using Hostent = std::unique_ptr<hostent, HostentFree>;

// The port of a numeric service, 0 without one; none for a service name.
std::optional<std::uint16_t> portOf(const char* service) {
    if (service == nullptr || *service == '\0') {
        return std::uint16_t{0};
    }
    const char* const end = service + std::strlen(service);
    std::uint16_t port = 0;
    const auto parsed = std::from_chars(service, end, port);
    if (parsed.ec != std::errc() || parsed.ptr != end) {
        return std::nullopt;
    }
    return port;
}

// A channel that asks the one server it is aimed at (aimChannel) once, for the name exactly as
// given: c-ares 1.18 would read resolv.conf itself, ignore its timeout and attempts, double its
// wait after each round, send a name's two queries to different servers and move each on alone,
// and open files without close-on-exec; every setting it would read is given here, so that it
// opens no file. Its query ids come from the random device, which c-ares opens without
// close-on-exec for the instant it reads it: the fork gate keeps a fork out of that instant.
Channel openChannel(const ResolverOptions& resolver, ChannelSockets& sockets) {
    ares_options options{};
    // Over TCP the C library takes SERVFAIL, REFUSED and NOTIMP as the server's answer, which
    // c-ares 1.18 would turn into a refusal: NOCHECKRESP hands them over (and leaves out c-ares'
    // check of a reply's question, which a connected stream of the lookup's own, its replies
    // matched by id, can spare).
    options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES | (resolver.edns ? ARES_FLAG_EDNS : 0) |
                    (resolver.tcpOnly ? ARES_FLAG_USEVC | ARES_FLAG_NOCHECKRESP : 0);
    options.ednspsz = ResolverOptions::kEdnsUdpBytes;
    options.timeout = std::max(1, resolver.timeoutSeconds) * 1000;
    options.tries = 1;
    options.ndots = 1;
    options.lookups = kDnsOnly;
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_SERVERS |
                     ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SORTLIST | ARES_OPT_EDNSPSZ | ARES_OPT_NOROTATE;
    ares_channel made = nullptr;
    int status = ARES_SUCCESS;
    {
        const ForkGate gate;
        status = ares_init_options(&made, &options, mask);
    }
    if (status != ARES_SUCCESS) {
        return nullptr;
    }
    Channel channel(made);
    ares_set_socket_functions(channel.get(), &kSocketFunctions, &sockets);
    for (const NameServer& server : resolver.servers) {
        if (server.family == AF_INET6 && server.scopeId != 0) {
            sockets.zonedServers.push_back(server);
        }
    }
    return channel;
}

// Aims the channel, which has no query under way, at one server (at the test's port, if one is
// set); its sockets to the server it was aimed at before close.
bool aimChannel(ares_channel channel, const NameServer& server, std::uint16_t port) {
    ares_addr_port_node node{};
    node.family = server.family;
    if (server.family == AF_INET) {
        node.addr.addr4 = server.ipv4;
    } else {
        std::memcpy(&node.addr.addr6, &server.ipv6, sizeof(server.ipv6));
    }
    // In host order: c-ares 1.18 turns it to network order itself.
    node.udp_port = node.tcp_port = port != 0 ? port : kDnsPort;
    const int status = ares_set_servers_ports(channel, &node);
    if (status == ARES_ENOMEM) {
        throw std::bad_alloc();
    }
    return status == ARES_SUCCESS;
}

// Where the C library's sends start with resolv.conf's rotate: at the next server each time, from
// a server of its own choosing, one sequence per process.
std::atomic<unsigned int> s_nextServer{static_cast<unsigned int>(steady_clock::now().time_since_epoch().count())};

int millisecondsUntil(steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// Runs the channel's queries until they are done, the deadline passes or lookups close (the
// wake-up descriptor turns readable); the queries that are not done by then are cancelled.
void drive(ares_channel channel, int wakeup, steady_clock::time_point deadline, const std::function<bool()>& done) {
    while (!done()) {
        std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
        const int interest = ares_getsock(channel, sockets.data(), static_cast<int>(sockets.size()));
        std::vector<pollfd> watched = {{wakeup, POLLIN, 0}};
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            const short events = static_cast<short>((ARES_GETSOCK_READABLE(interest, i) ? POLLIN : 0) |
                                                    (ARES_GETSOCK_WRITABLE(interest, i) ? POLLOUT : 0));
            if (events != 0) {
                watched.push_back({sockets[static_cast<std::size_t>(i)], events, 0});
            }
        }
        const int left = millisecondsUntil(deadline);
        timeval most{left / 1000, (left % 1000) * 1000};
        timeval next{};
        const timeval* const wait = ares_timeout(channel, &most, &next);
        const int waitMs = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
        const int ready = poll(watched.data(), watched.size(), waitMs);
        if ((ready < 0 && errno != EINTR) || watched[0].revents != 0 || steady_clock::now() >= deadline) {
            ares_cancel(channel);
            return;
        }
        bool processed = false;
        for (std::size_t i = 1; i < watched.size(); ++i) {
            const short events = watched[i].revents;
            if (events != 0) {
                const bool readable = (events & (POLLIN | POLLERR | POLLHUP)) != 0;
                const bool writable = (events & POLLOUT) != 0;
                ares_process_fd(channel, readable ? watched[i].fd : ARES_SOCKET_BAD,
                                writable ? watched[i].fd : ARES_SOCKET_BAD);
                processed = true;
            }
        }
        if (!processed) {
            // Resends and gives up on the queries whose time has come.
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        }
    }
}

// What a source found: the addresses in the order found, the canonical name of the first.
struct Found {
    std::vector<CandidateAddress> addresses;
    std::string canonicalName;
};

// The record types a source is asked for: the C library's modules ask A, AAAA or both at once.
struct Wanted {
    bool ipv4 = false;
    bool ipv6 = false;
};

// One source's answer for one name, as the C library's modules give it: their status and
// h_errno, and whether the servers answered with aliases (CNAMEs) only, which the C library's
// IPv4-only lookup takes as "no data" and its others as "no such name".
struct SourceAnswer {
    SourceStatus status = SourceStatus::kNotFound;
    HostError error = HostError::kHostNotFound;
    bool stopped = false;
    bool aliasesOnly = false;
};

// The response code a reply stands for in the C library's reading of it.
enum class Code { kNoError, kNoSuchName, kServerFailure, kOther };

Code codeOf(const Reply& reply) {
    switch (reply.status) {
        case ARES_SUCCESS:
        case ARES_ENODATA:
            return Code::kNoError;
        case ARES_ENOTFOUND:
            return Code::kNoSuchName;
        case ARES_ESERVFAIL:
            return Code::kServerFailure;
        default:
            return Code::kOther;
    }
}

bool failedToReach(const Reply& reply) { return reply.status == ARES_ECONNREFUSED || reply.status == ARES_ETIMEOUT; }

// A reply the server gave: not a time-out, nor what c-ares 1.18 reports as a refusal (a closed
// port; SERVFAIL, REFUSED or NOTIMP over UDP).
bool usable(const Reply& reply) { return reply.done && !failedToReach(reply); }

bool stoppedBefore(const Reply& reply) {
    return reply.status == ARES_ECANCELLED || reply.status == ARES_EDESTRUCTION || !reply.done;
}

// The names an answer gives the host, as the C library follows its records: from the name
// asked, each CNAME record whose owner is the name reached so far leads to its target, in the
// records' order; an address record of the type asked whose owner is the name reached so far is
// one of the host's. Empty when the message does not parse.
struct AnswerNames {
    // The end of the alias chain: the canonical name of gethostbyname3_r.
    std::string chainEnd;
    // The owner of the first address record taken: the canonical name of gethostbyname4_r, which
    // differs from the chain's end when an address record stands beside a CNAME at its owner.
    std::string firstOwner;
};

AnswerNames namesOf(const std::vector<unsigned char>& message, int type) {
    constexpr std::size_t kHeaderBytes = 12;
    constexpr std::size_t kQuestionTail = 4;  // type, class
    constexpr std::size_t kRecordFixed = 10;  // type, class, time to live, length
    constexpr unsigned int kTypeCname = 5;
    const auto shortAt = [&message](std::size_t at) {
        return static_cast<unsigned int>((message[at] << 8) | message[at + 1]);
    };
    // A name of the message at the offset, and the offset past it.
    const int messageLength = static_cast<int>(std::min<std::size_t>(message.size(), INT_MAX));
    const auto nameAt = [&message, messageLength](std::size_t at, std::size_t& after) -> std::optional<std::string> {
        char* expanded = nullptr;
        long length = 0;
        if (at >= message.size() ||
            ares_expand_name(message.data() + at, message.data(), messageLength, &expanded, &length) != ARES_SUCCESS) {
            return std::nullopt;
        }
        const std::unique_ptr<char, decltype(&ares_free_string)> owned(expanded, &ares_free_string);
        after = at + static_cast<std::size_t>(length);
        return std::string(expanded);
    };
    if (message.size() < kHeaderBytes || shortAt(4) != 1) {
        return {};
    }
    std::size_t at = 0;
    std::optional<std::string> reached = nameAt(kHeaderBytes, at);
    at += kQuestionTail;
    std::string firstOwner;
    const unsigned int records = shortAt(6);
    for (unsigned int i = 0; reached && i < records; ++i) {
        const std::optional<std::string> owner = nameAt(at, at);
        if (!owner || at + kRecordFixed > message.size()) {
            break;
        }
        const unsigned int recordType = shortAt(at);
        const std::size_t data = at + kRecordFixed;
        at = data + shortAt(at + 8);
        if (at > message.size() || strcasecmp(owner->c_str(), reached->c_str()) != 0) {
            continue;
        }
        if (recordType == kTypeCname) {
            std::size_t ignored = 0;
            if (std::optional<std::string> target = nameAt(data, ignored)) {
                reached = std::move(target);
            }
        } else if (recordType == static_cast<unsigned int>(type) && firstOwner.empty()) {
            firstOwner = *owner;
        }
    }
    return {reached.value_or(std::string()), firstOwner};
}

// The addresses of an answered reply, in the order of its records, and the name they belong to:
// the end of its alias chain, or, as the C library names both families' addresses, the owner of
// the first address record.
void addressesOf(const Reply& reply, int type, bool namedByOwner, Found& found) {
    if (reply.status != ARES_SUCCESS) {
        return;
    }
    hostent* parsed = nullptr;
    const int length = static_cast<int>(std::min<std::size_t>(reply.message.size(), INT_MAX));
    const int status = type == kTypeA ? ares_parse_a_reply(reply.message.data(), length, &parsed, nullptr, nullptr)
                                      : ares_parse_aaaa_reply(reply.message.data(), length, &parsed, nullptr, nullptr);
    const Hostent host(parsed);
    if (status == ARES_ENOMEM) {
        throw std::bad_alloc();
    }
    if (status != ARES_SUCCESS || !host || host->h_addr_list == nullptr) {
        return;
    }
    if (found.addresses.empty()) {
        AnswerNames names = namesOf(reply.message, type);
        found.canonicalName =
            namedByOwner && !names.firstOwner.empty() ? std::move(names.firstOwner) : std::move(names.chainEnd);
        if (found.canonicalName.empty() && host->h_name != nullptr) {
            found.canonicalName = host->h_name;
        }
    }
    for (char** address = host->h_addr_list; *address != nullptr; ++address) {
        CandidateAddress candidate;
        if (type == kTypeA) {
            auto& ipv4 = reinterpret_cast<sockaddr_in&>(candidate.destination);
            ipv4.sin_family = AF_INET;
            std::memcpy(&ipv4.sin_addr, *address, sizeof(ipv4.sin_addr));
        } else {
            auto& ipv6 = reinterpret_cast<sockaddr_in6&>(candidate.destination);
            ipv6.sin6_family = AF_INET6;
            std::memcpy(&ipv6.sin6_addr, *address, sizeof(ipv6.sin6_addr));
        }
        found.addresses.push_back(candidate);
    }
}

// The C library's dns module asks only for host names (res_hnok): labels of 1 to 63 letters,
// digits, '-' and '_', the first not starting with '-', at most 253 characters besides a final
// dot. (It would also take a backslash escape of such a character; the library does not.)
bool isHostName(std::string_view name) {
    constexpr std::size_t kLongestName = 253;
    constexpr std::size_t kLongestLabel = 63;
    name.remove_suffix(!name.empty() && name.back() == '.' ? 1 : 0);
    if (name.empty() || name.size() > kLongestName || name.front() == '-') {
        return false;
    }
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
        } else if (((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                    c == '_') &&
                   label < kLongestLabel) {
            ++label;
        } else {
            return false;
        }
    }
    return label > 0;
}

// RFC 7686: a name under .onion is never asked of DNS.
bool isOnion(std::string_view name) {
    constexpr std::string_view kOnion = ".onion";
    while (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    return name.size() >= kOnion.size() &&
           std::equal(kOnion.rbegin(), kOnion.rend(), name.rbegin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// The DNS source: resolv.conf's servers, search list and options, on one channel, as the C
// library's dns module: the A and the AAAA query of a name sent together to one server when both
// are wanted, their answers kept in that order (A first), its statuses and h_errno from the
// search's end.
class DnsSource {
public:
    DnsSource(const ResolverSources& sources, int wakeup, steady_clock::time_point deadline)
        : sources_(sources), wakeup_(wakeup), deadline_(deadline) {}

    SourceAnswer lookUp(const char* node, Wanted wanted, Found& found) {
        if (!isHostName(node)) {
            return {SourceStatus::kNotFound, HostError::kHostNotFound, false};
        }
        if (!channel_ && !open()) {
            return {SourceStatus::kUnavailable, HostError::kTryAgain, false};
        }
        std::string name = node;
        if (name.find('.') == std::string::npos) {
            name = aliasOf(name).value_or(name);
        }
        if (isOnion(name)) {
            return {SourceStatus::kNotFound, HostError::kHostNotFound, false};
        }
        bothFamilies_ = wanted.ipv4 && wanted.ipv6;
        // With no-aaaa the C library asks A alone when both are wanted, and A in the place of
        // AAAA alone, so that a name that does not exist is one.
        wanted.ipv6 = wanted.ipv6 && !(options_.noAaaa && wanted.ipv4);
        lastCode_ = -1;
        const QueryOutcome outcome = searchNames(
            name, options_, [](std::string_view alias) { return aliasOf(alias); },
            [&](const std::string& asked) { return askWithAttempts(asked, wanted, found); });
        if (outcome.stopped) {
            return {SourceStatus::kUnavailable, HostError::kTryAgain, true};
        }
        if (outcome.answered) {
            // A reply that counts as an answer has records; none of them an address: aliases only.
            return found.addresses.empty()
                       ? SourceAnswer{SourceStatus::kNotFound, HostError::kHostNotFound, false, true}
                       : SourceAnswer{SourceStatus::kSuccess, HostError::kNone, false};
        }
        const bool unreachable = outcome.transport != Transport::kFine;
        return {unreachable ? SourceStatus::kUnavailable : SourceStatus::kNotFound, outcome.error, false};
    }

    // resolv.conf's sortlist order, which the C library's dns module gives an A query's answer.
    void orderByList(std::vector<CandidateAddress>& addresses) const { orderBySortList(addresses, options_.sortList); }

private:
    bool open() {
        std::vector<std::string> lines;
        forEachLine(orDefault(sources_.resolvConf, kResolvConf), kMostConfigBytes,
                    [&lines](std::string_view line) { lines.emplace_back(line); });
        std::array<char, HOST_NAME_MAX + 1> hostName{};
        if (gethostname(hostName.data(), hostName.size() - 1) != 0) {
            hostName[0] = '\0';
        }
        options_ = parseResolverOptions(lines, std::getenv(kLocalDomainVariable), std::getenv(kResOptionsVariable),
                                        std::string_view(hostName.data()));
        if (options_.servers.empty()) {
            return false;
        }
        channel_ = openChannel(options_, sockets_);
        return static_cast<bool>(channel_);
    }

    // The name HOSTALIASES' file gives a name without dots, as by the C library (which, like
    // secure_getenv, ignores the variable in a set-user-ID program).
    static std::optional<std::string> aliasOf(std::string_view node) {
        const char* const aliases = secure_getenv(kHostAliasesVariable);
        std::optional<std::string> aliased;
        if (aliases != nullptr) {
            forEachLine(aliases, kMostConfigBytes, [&aliased, node](std::string_view line) {
                if (!aliased) {
                    aliased = aliasedName(line, node);
                }
            });
        }
        return aliased;
    }

    // The C library asks each server once per attempt, waiting the timeout for each, and tries
    // again only when no server answered in time; with rotate, each name it asks starts at the
    // next server.
    QueryOutcome askWithAttempts(const std::string& name, Wanted wanted, Found& found) {
        const std::size_t servers = options_.servers.size();
        const std::size_t first =
            options_.rotate && servers > 1 ? s_nextServer.fetch_add(1, std::memory_order_relaxed) % servers : 0;
        QueryOutcome outcome;
        outcome.error = HostError::kTryAgain;
        outcome.transport = Transport::kRefused;
        for (int attempt = 0; attempt < options_.attempts; ++attempt) {
            outcome = askOnce(name, wanted, found, first);
            if (outcome.answered || outcome.stopped || outcome.transport != Transport::kTimedOut) {
                break;
            }
        }
        return outcome;
    }

    // One round of the name's queries over the servers from the first, both queries to one
    // server at a time: a server whose replies the C library keeps ends the round with what it
    // gave (a query it failed or left unanswered taken as no reply), otherwise the two move on
    // to the next server together.
    QueryOutcome askOnce(const std::string& name, Wanted wanted, Found& found, std::size_t first) {
        bool timedOut = false;
        for (std::size_t shift = 0; shift < options_.servers.size(); ++shift) {
            const std::size_t server = (first + shift) % options_.servers.size();
            Reply ipv4;
            Reply ipv6;
            if (!aimed(server)) {
                continue;
            }
            sockets_.replies = ServerReplies();
            if (wanted.ipv4) {
                ares_query(channel_.get(), name.c_str(), kClassInternet, kTypeA, onReply, &ipv4);
            }
            if (wanted.ipv6) {
                ares_query(channel_.get(), name.c_str(), kClassInternet, options_.noAaaa ? kTypeA : kTypeAaaa, onReply,
                           &ipv6);
            }
            drive(channel_.get(), wakeup_, deadline_,
                  [&] { return (!wanted.ipv4 || ipv4.done) && (!wanted.ipv6 || ipv6.done); });
            for (const Reply* reply : {&ipv4, &ipv6}) {
                if (reply->status == ARES_ENOMEM) {
                    throw std::bad_alloc();
                }
            }
            if (sockets_.replies.anyReply) {
                lastCode_ = sockets_.replies.lastCode;
            }
            // A stream's reply, which the sockets do not see, is the C library's answer buffer too.
            const Reply& firstReply = wanted.ipv4 ? ipv4 : ipv6;
            if (options_.tcpOnly && firstReply.message.size() > ServerReplies::kCodeByte) {
                lastCode_ = firstReply.message[ServerReplies::kCodeByte] & 0x0f;
            }
            if ((wanted.ipv4 && stoppedBefore(ipv4)) || (wanted.ipv6 && stoppedBefore(ipv6))) {
                QueryOutcome outcome;
                outcome.stopped = true;
                return outcome;
            }
            if (kept(wanted, ipv4, ipv6)) {
                if (options_.noAaaa && ipv6.status == ARES_SUCCESS) {
                    // The A records answering in AAAA's place are no AAAA records.
                    ipv6.status = ARES_ENODATA;
                }
                return outcomeOf(wanted, ipv4, ipv6, found);
            }
            timedOut =
                timedOut || ipv4.status == ARES_ETIMEOUT || ipv6.status == ARES_ETIMEOUT || sockets_.replies.anyReply;
        }
        QueryOutcome outcome;
        outcome.serverFailure = lastCode_ == ServerReplies::kServerFailure;
        outcome.error = HostError::kTryAgain;
        outcome.transport = timedOut ? Transport::kTimedOut : Transport::kRefused;
        return outcome;
    }

    // Whether the C library keeps what a server gave the pair. Over UDP: a reply to either when
    // the other failed (SERVFAIL, REFUSED, NOTIMP), but when the other went unanswered, only a
    // reply to the first (A when both are asked). Over TCP, where a failure is a reply like any
    // other: replies to both.
    bool kept(Wanted wanted, const Reply& ipv4, const Reply& ipv6) const {
        // A query whose datagram came truncated and whose stream then failed fails the server for
        // the pair, whatever the other query got.
        const int ipv6Type = options_.noAaaa ? kTypeA : kTypeAaaa;
        if ((wanted.ipv4 && failedToReach(ipv4) && sockets_.replies.truncated(kTypeA)) ||
            (wanted.ipv6 && failedToReach(ipv6) && sockets_.replies.truncated(ipv6Type))) {
            return false;
        }
        if (options_.tcpOnly) {
            return (!wanted.ipv4 || usable(ipv4)) && (!wanted.ipv6 || usable(ipv6));
        }
        if ((wanted.ipv4 && ipv4.status == ARES_ETIMEOUT) || (wanted.ipv6 && ipv6.status == ARES_ETIMEOUT)) {
            return usable(wanted.ipv4 ? ipv4 : ipv6);
        }
        return (wanted.ipv4 && usable(ipv4)) || (wanted.ipv6 && usable(ipv6));
    }

    // The channel aimed at the server, unless it is already.
    bool aimed(std::size_t server) {
        if (aimedAt_ != server) {
            aimedAt_ = SIZE_MAX;
            if (!aimChannel(channel_.get(), options_.servers[server], sources_.port)) {
                return false;
            }
            aimedAt_ = server;
        }
        return true;
    }

    // One server's replies, read as the C library's res_query reads its answers: answered when
    // either carries records, else "no such name", "no data", a server failure or no recovery, by
    // the first reply's code unless that is "no error" (a query without a usable reply taking the
    // other's).
    QueryOutcome outcomeOf(Wanted wanted, const Reply& ipv4, const Reply& ipv6, Found& found) const {
        QueryOutcome outcome;
        outcome.serverFailure = lastCode_ == ServerReplies::kServerFailure;
        if (ipv4.status == ARES_SUCCESS || ipv6.status == ARES_SUCCESS) {
            outcome.answered = true;
            addressesOf(ipv4, kTypeA, bothFamilies_, found);
            addressesOf(ipv6, kTypeAaaa, bothFamilies_, found);
            return outcome;
        }
        const Reply* firstReply = wanted.ipv4 && usable(ipv4) ? &ipv4 : &ipv6;
        const Reply* secondReply = wanted.ipv6 && usable(ipv6) ? &ipv6 : firstReply;
        switch (codeOf(*firstReply) == Code::kNoError ? codeOf(*secondReply) : codeOf(*firstReply)) {
            case Code::kNoSuchName:
                outcome.error = HostError::kHostNotFound;
                break;
            case Code::kServerFailure:
                outcome.error = HostError::kTryAgain;
                break;
            case Code::kNoError:
                outcome.error = HostError::kNoData;
                break;
            default:
                outcome.error = HostError::kNoRecovery;
                break;
        }
        return outcome;
    }

    const ResolverSources& sources_;
    const int wakeup_;
    const steady_clock::time_point deadline_;
    ResolverOptions options_;
    // What the servers answered the query under way, noted by the channel's sockets, and the
    // servers' zones they connect with.
    ChannelSockets sockets_;
    // The code of the last reply the search received (-1: none yet).
    int lastCode_ = -1;
    // The lookup asks both families at once (gethostbyname4_r), which names its addresses by
    // their records' owner.
    bool bothFamilies_ = false;
    // The server the channel asks (none when it is first opened).
    std::size_t aimedAt_ = SIZE_MAX;
    // Destroyed before the replies of its queries go: each query's replies outlive its drive,
    // which leaves no query pending.
    Channel channel_;
};

// host.conf's lines (RESOLV_HOST_CONF may name another file; it and the variables of its
// settings, like the C library's, are ignored in a set-user-ID program).
std::vector<std::string> hostConfLines(const ResolverSources& sources) {
    const char* const named = secure_getenv(kHostConfVariable);
    const std::string path = !sources.hostConf.empty() ? sources.hostConf : named != nullptr ? named : kHostConf;
    std::vector<std::string> lines;
    forEachLine(path, kMostConfigBytes, [&lines](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

// host.conf's "multi".
bool everyHostsLine(const ResolverSources& sources) {
    return multipleHostsLines(hostConfLines(sources), secure_getenv(kMultiVariable));
}

// host.conf's "reorder".
bool reorderOn(const ResolverSources& sources) {
    return reorderedAddresses(hostConfLines(sources), secure_getenv(kReorderVariable));
}

// The files source: the lines of the hosts file that name the host, of the families wanted
// (every one with host.conf's "multi on", Debian's, else the first), the file read whole.
SourceAnswer lookInHostsFile(const ResolverSources& sources, const char* node, Wanted wanted, Found& found) {
    const int family = wanted.ipv4 && wanted.ipv6 ? AF_UNSPEC : wanted.ipv4 ? AF_INET : AF_INET6;
    const std::size_t most = everyHostsLine(sources) ? kMostHostsFileAddresses : 1;
    const bool read =
        forEachLine(orDefault(sources.hostsFile, kHostsFile), kMostHostsFileBytes, [&](std::string_view line) {
            if (found.addresses.size() == most) {
                return;
            }
            if (auto entry = hostsFileEntry(line, node, family)) {
                if (found.addresses.empty()) {
                    found.canonicalName = std::move(entry->canonicalName);
                }
                CandidateAddress address;
                address.destination = entry->address;
                found.addresses.push_back(address);
            }
        });
    if (!read) {
        return {SourceStatus::kUnavailable, HostError::kHostNotFound, false};
    }
    return found.addresses.empty() ? SourceAnswer{SourceStatus::kNotFound, HostError::kHostNotFound, false}
                                   : SourceAnswer{SourceStatus::kSuccess, HostError::kNone, false};
}

void setPort(sockaddr_storage& address, std::uint16_t port) {
    if (address.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
    } else if (address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
    }
}

std::unique_ptr<ResolvedAddress> resolvedAddress(const sockaddr_storage& socketAddress, std::uint16_t port,
                                                 const addrinfo& hints) {
    auto address = std::make_unique<ResolvedAddress>();
    address->address = socketAddress;
    setPort(address->address, port);
    addrinfo& info = address->info;
    info.ai_flags = hints.ai_flags;
    info.ai_family = socketAddress.ss_family;
    info.ai_socktype = hints.ai_socktype;
    info.ai_protocol = hints.ai_protocol;
    info.ai_addrlen = socketAddress.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    info.ai_addr = reinterpret_cast<sockaddr*>(&address->address);
    return address;
}

// The addresses linked into the C library's list, which release() frees; the canonical name on
// the first when asked for.
addrinfo* listOf(const Found& found, std::uint16_t port, const addrinfo& hints) {
    std::vector<std::unique_ptr<ResolvedAddress>> addresses;
    for (const CandidateAddress& address : found.addresses) {
        addresses.push_back(resolvedAddress(address.destination, port, hints));
    }
    if (addresses.empty()) {
        return nullptr;
    }
    if ((hints.ai_flags & AI_CANONNAME) != 0) {
        ResolvedAddress& first = *addresses.front();
        first.canonicalName = found.canonicalName;
        first.info.ai_canonname = first.canonicalName.data();
    }
    for (std::size_t i = 0; i + 1 < addresses.size(); ++i) {
        addresses[i]->info.ai_next = &addresses[i + 1]->info;
    }
    addrinfo* const list = &addresses.front()->info;
    for (auto& address : addresses) {
        static_cast<void>(address.release());
    }
    return list;
}

// An IPv4 address as an IPv4-mapped IPv6 one (::ffff:a.b.c.d).
sockaddr_storage mapped(const sockaddr_in& ipv4) {
    sockaddr_storage address{};
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_addr.s6_addr[10] = 0xff;
    ipv6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&ipv6.sin6_addr.s6_addr[12], &ipv4.sin_addr, sizeof(ipv4.sin_addr));
    return address;
}

// An IPv6 address's zone, as the C library takes it: an interface's name for a link-local
// address, else a number.
std::optional<std::uint32_t> scopeIdOf(const in6_addr& address, const std::string& zone) {
    if (IN6_IS_ADDR_LINKLOCAL(&address) || IN6_IS_ADDR_MC_NODELOCAL(&address) || IN6_IS_ADDR_MC_LINKLOCAL(&address)) {
        const unsigned int index = if_nametoindex(zone.c_str());
        if (index != 0) {
            return index;
        }
    }
    std::uint32_t number = 0;
    const char* const end = zone.c_str() + zone.size();
    const auto parsed = std::from_chars(zone.c_str(), end, number);
    if (zone.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
        return std::nullopt;
    }
    return number;
}

// A numeric host is its own one address, in the forms the C library takes: IPv4 as inet_aton
// reads it (127.1, 2130706433), IPv6 with a zone (fe80::1%lo). Returns 0, EAI_ADDRFAMILY for an
// address of a family not asked for, or EAI_NONAME when the host is not numeric (or, of the
// family asked for, its zone names no interface), with *numeric saying which.
int numericAddress(const char* node, int family, std::uint16_t port, const addrinfo& hints, addrinfo** result,
                   bool& numeric) {
    const std::string text(node);
    sockaddr_storage address{};
    numeric = true;
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
    const std::size_t zone = text.find('%');
    if (text.find_first_of(" \t\n\r\f\v") == std::string::npos && inet_aton(text.c_str(), &ipv4.sin_addr) != 0) {
        ipv4.sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, text.substr(0, zone).c_str(), &ipv6.sin6_addr) == 1) {
        ipv6.sin6_family = AF_INET6;
        // The family is checked before the zone, as the C library does.
        if (family == AF_INET && !IN6_IS_ADDR_V4MAPPED(&ipv6.sin6_addr)) {
            return EAI_ADDRFAMILY;
        }
        if (zone != std::string::npos) {
            const std::optional<std::uint32_t> scope = scopeIdOf(ipv6.sin6_addr, text.substr(zone + 1));
            if (!scope) {
                return EAI_NONAME;
            }
            ipv6.sin6_scope_id = *scope;
        }
    } else {
        numeric = false;
        return EAI_NONAME;
    }
    const bool mappedWanted = (hints.ai_flags & AI_V4MAPPED) != 0;
    if (address.ss_family == AF_INET && family == AF_INET6 && mappedWanted) {
        address = mapped(ipv4);
    } else if (address.ss_family == AF_INET6 && family == AF_INET && IN6_IS_ADDR_V4MAPPED(&ipv6.sin6_addr)) {
        sockaddr_storage unmapped{};
        auto& plain = reinterpret_cast<sockaddr_in&>(unmapped);
        plain.sin_family = AF_INET;
        std::memcpy(&plain.sin_addr, &ipv6.sin6_addr.s6_addr[12], sizeof(plain.sin_addr));
        address = unmapped;
    } else if (family != AF_UNSPEC && family != address.ss_family) {
        return EAI_ADDRFAMILY;
    }
    Found found;
    found.addresses.push_back({address, std::nullopt});
    found.canonicalName = text;
    *result = listOf(found, port, hints);
    return 0;
}

// Several addresses come sorted as the C library sorts them.
void order(Found& found) {
    if (found.addresses.size() < 2) {
        return;
    }
    for (CandidateAddress& address : found.addresses) {
        address.source = sourceAddressFor(address.destination);
    }
    orderAsTheCLibrary(found.addresses);
}

// The sources of nsswitch.conf's hosts line, asked as the C library's getaddrinfo asks its
// modules, with its statuses, actions and error codes.
class SourceWalk {
public:
    SourceWalk(const ResolverSources& sources, const char* node, int wakeup, steady_clock::time_point deadline)
        : sources_(sources), node_(node), dns_(sources, wakeup, deadline) {}

    // One source asked for the records wanted; its addresses added to found.
    SourceAnswer ask(const NameSource& source, Wanted wanted, Found& found) {
        if (source.kind == NameSource::Kind::kFiles) {
            return lookInHostsFile(sources_, node_, wanted, found);
        }
        const SourceAnswer answer = dns_.lookUp(node_, wanted, found);
        if (!wanted.ipv6) {
            dns_.orderByList(found.addresses);
        }
        return answer;
    }

private:
    const ResolverSources& sources_;
    const char* const node_;
    DnsSource dns_;
};

// The C library's "no data" mark of a module's failure: EAI_AGAIN for "try again", 1 for "no
// data", 0 otherwise.
int noDataOf(HostError error) {
    return error == HostError::kTryAgain ? EAI_AGAIN : error == HostError::kNoData ? 1 : 0;
}

// The addresses of a lookup, or its error: -EAI_* as the C library's gaih_inet gives them.
struct Resolution {
    int status = 0;
    Found found;
};

// Whether gethostbyname2_r refuses the name as a malformed address without asking any source:
// digits and dots (not ending with a dot) that inet_aton does not take, or hexadecimal digits,
// colons and dots with a colon (starting with a hexadecimal digit or a colon) that are no IPv6
// address. The addresses among them were taken as such before.
bool isMalformedAddress(std::string_view node) {
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto isHexDigit = [&isDigit](char c) {
        return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    if (node.empty()) {
        return false;
    }
    if (isDigit(node.front()) && node.back() != '.' &&
        std::all_of(node.begin(), node.end(), [&isDigit](char c) { return isDigit(c) || c == '.'; })) {
        return true;
    }
    return (node.front() == ':' || (isHexDigit(node.front()) && node.find(':') != std::string_view::npos)) &&
           std::all_of(node.begin(), node.end(),
                       [&isHexDigit](char c) { return isHexDigit(c) || c == ':' || c == '.'; });
}

// IPv4 without the canonical name: the C library asks gethostbyname2_r, whose last module's
// status and h_errno give the error, and which reorders the addresses by host.conf's "reorder".
// Each resolve below keeps what the last source asked found: after a success with
// [SUCCESS=continue], the C library goes on and keeps the next source's answer, or its failure.
Resolution resolveIpv4Only(const char* node, const ResolverSources& sources, const std::vector<NameSource>& services,
                           SourceWalk& walk) {
    if (isMalformedAddress(node)) {
        return {EAI_NONAME, {}};
    }
    // A hosts line naming no source ("hosts:") sends the C library astray (EAI_SYSTEM, or a
    // crash); here nothing answers.
    SourceAnswer last{SourceStatus::kNotFound, HostError::kHostNotFound, false};
    Resolution resolution;
    for (const NameSource& source : services) {
        resolution = Resolution();
        last = walk.ask(source, {true, false}, resolution.found);
        if (last.stopped) {
            return {EAI_AGAIN, {}};
        }
        if (source.returnsAfter(last.status)) {
            break;
        }
    }
    if (last.status == SourceStatus::kSuccess) {
        if (reorderOn(sources)) {
            reorderForLocalSubnets(resolution.found.addresses);
        }
        return resolution;
    }
    if (last.status == SourceStatus::kNotFound) {
        return {last.error == HostError::kNoData || last.aliasesOnly ? EAI_NODATA : EAI_NONAME, {}};
    }
    return {last.error == HostError::kTryAgain ? EAI_AGAIN : EAI_NODATA, {}};
}

// Both families: the modules' gethostbyname4_r, both queries at once.
Resolution resolveBothFamilies(const std::vector<NameSource>& services, SourceWalk& walk) {
    int noData = 0;
    Resolution resolution;
    SourceStatus last = SourceStatus::kNotFound;
    for (const NameSource& source : services) {
        resolution = Resolution();
        const SourceAnswer answer = walk.ask(source, {true, true}, resolution.found);
        if (answer.stopped) {
            return {EAI_AGAIN, {}};
        }
        last = answer.status;
        noData = noDataOf(answer.error);
        if (source.returnsAfter(answer.status)) {
            break;
        }
    }
    if (last == SourceStatus::kSuccess) {
        return resolution;
    }
    return {noData == EAI_AGAIN ? EAI_AGAIN : noData != 0 ? EAI_NODATA : EAI_NONAME, {}};
}

// Whether an address is an IPv4-mapped IPv6 one.
bool isMapped(const CandidateAddress& address) {
    return address.destination.ss_family == AF_INET6 &&
           IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(address.destination).sin6_addr);
}

// One family at a time (IPv6, or IPv4 with the canonical name): the modules' gethostbyname3_r,
// IPv6 first, then IPv4 (mapped) when asked for IPv6 with AI_V4MAPPED and none was found (or
// AI_ALL). With AI_V4MAPPED without AI_ALL, once IPv6 addresses were found, the C library drops
// the IPv4-mapped ones among them (AAAA records or hosts lines of ::ffff:a.b.c.d), and a lookup
// left with none fails with EAI_NONAME.
Resolution resolveEachFamily(const std::vector<NameSource>& services, SourceWalk& walk, int family, int flags) {
    int noData = 0;
    int noIpv6Data = 0;
    Resolution resolution;
    bool succeeded = false;
    bool gotIpv6 = false;
    for (const NameSource& source : services) {
        resolution = Resolution();
        SourceStatus ipv6Status = SourceStatus::kUnavailable;
        SourceStatus status = SourceStatus::kUnavailable;
        if (family == AF_INET6) {
            const SourceAnswer answer = walk.ask(source, {false, true}, resolution.found);
            if (answer.stopped) {
                return {EAI_AGAIN, {}};
            }
            status = ipv6Status = answer.status;
            noData = noIpv6Data = noDataOf(answer.error);
        }
        gotIpv6 = !resolution.found.addresses.empty();
        if (family == AF_INET || ((flags & AI_V4MAPPED) != 0 && ((flags & AI_ALL) != 0 || !gotIpv6))) {
            Found ipv4;
            const SourceAnswer answer = walk.ask(source, {true, false}, ipv4);
            if (answer.stopped) {
                return {EAI_AGAIN, {}};
            }
            status = answer.status;
            noData = noDataOf(answer.error);
            if (family == AF_INET) {
                ipv6Status = status;
                noIpv6Data = noData;
            }
            if (resolution.found.addresses.empty()) {
                resolution.found.canonicalName = ipv4.canonicalName;
            }
            for (CandidateAddress& address : ipv4.addresses) {
                if (family == AF_INET6) {
                    address.destination = mapped(reinterpret_cast<const sockaddr_in&>(address.destination));
                }
                resolution.found.addresses.push_back(address);
            }
        }
        succeeded = ipv6Status == SourceStatus::kSuccess || status == SourceStatus::kSuccess;
        if (succeeded) {
            status = SourceStatus::kSuccess;
        } else if (ipv6Status == SourceStatus::kTryAgain) {
            status = SourceStatus::kTryAgain;
        } else if (status == SourceStatus::kUnavailable && ipv6Status != SourceStatus::kUnavailable) {
            status = ipv6Status;
        }
        if (source.returnsAfter(status)) {
            break;
        }
    }
    if (succeeded && gotIpv6 && (flags & (AI_V4MAPPED | AI_ALL)) == AI_V4MAPPED) {
        auto& addresses = resolution.found.addresses;
        addresses.erase(std::remove_if(addresses.begin(), addresses.end(), isMapped), addresses.end());
        if (addresses.empty()) {
            return {EAI_NONAME, {}};
        }
    }
    if (succeeded) {
        return resolution;
    }
    if (noData != 0 && noIpv6Data != 0) {
        return {noData == EAI_AGAIN && noIpv6Data == EAI_AGAIN ? EAI_AGAIN : EAI_NODATA, {}};
    }
    return {EAI_NONAME, {}};
}

int lookUp(const char* node, const char* service, const addrinfo& hints, addrinfo** result) {
    const std::optional<std::uint16_t> port = portOf(service);
    if (!port) {
        return EAI_SERVICE;
    }
    if (node == nullptr) {
        return EAI_NONAME;
    }
    const bool addressConfigured = (hints.ai_flags & AI_ADDRCONFIG) != 0;
    const std::optional<int> family = familyToAsk(hints.ai_family, addressConfigured,
                                                  addressConfigured ? configuredFamilies() : ConfiguredFamilies());
    if (!family) {
        return EAI_NONAME;
    }
    bool numeric = false;
    const int numericStatus = numericAddress(node, *family, *port, hints, result, numeric);
    if (numeric || (hints.ai_flags & AI_NUMERICHOST) != 0) {
        return numericStatus;
    }
    const Wakeup wakeup;
    if (wakeup.get() < 0) {
        return EAI_SYSTEM;
    }
    const LookupAdmission admission(wakeup.get());
    if (!admission.admitted()) {
        return EAI_AGAIN;
    }
    const auto deadline = steady_clock::now() + admission.timeout();
    const ResolverSources sources = currentSources();
    std::optional<std::vector<std::string>> nsswitch(std::in_place);
    if (!forEachLine(
            orDefault(sources.nsswitchConf, kNsswitchConf), kMostConfigBytes,
            [&nsswitch](std::string_view line) { nsswitch->emplace_back(line); }, UnterminatedLine::kDropped)) {
        nsswitch.reset();
    }
    const std::vector<NameSource> services = parseHostsSources(nsswitch);
    SourceWalk walk(sources, node, wakeup.get(), deadline);
    Resolution resolution;
    if (*family == AF_UNSPEC) {
        resolution = resolveBothFamilies(services, walk);
    } else if (*family == AF_INET && (hints.ai_flags & AI_CANONNAME) == 0) {
        resolution = resolveIpv4Only(node, sources, services, walk);
    } else {
        resolution = resolveEachFamily(services, walk, *family, hints.ai_flags);
    }
    if (resolution.status != 0) {
        return resolution.status;
    }
    if (resolution.found.canonicalName.empty()) {
        resolution.found.canonicalName = node;
    }
    order(resolution.found);
    *result = listOf(resolution.found, *port, hints);
    return 0;
}

}  // namespace

int HostNameResolver::resolve(const char* node, const char* service, const addrinfo* hints,
                              addrinfo** result) noexcept {
    if (result == nullptr) {
        return EAI_FAIL;
    }
    *result = nullptr;
    addrinfo defaults{};
    defaults.ai_flags = kDefaultFlags;
    defaults.ai_family = AF_UNSPEC;
    try {
        return lookUp(node, service, hints != nullptr ? *hints : defaults, result);
    } catch (const std::bad_alloc&) {
        return EAI_MEMORY;
    } catch (...) {
        return EAI_FAIL;
    }
}

void HostNameResolver::release(addrinfo* list) noexcept {
    while (list != nullptr) {
        addrinfo* const next = list->ai_next;
        delete reinterpret_cast<ResolvedAddress*>(list);
        list = next;
    }
}

void HostNameResolver::useSources(const ResolverSources& sources) {
    auto* const published = new PublishedSources{sources, s_sources.load(std::memory_order_acquire)};
    while (!s_sources.compare_exchange_weak(published->previous, published, std::memory_order_acq_rel)) {
    }
}

}  // namespace resolver
}  // namespace agent
}  // namespace vln
