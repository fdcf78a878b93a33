#include "agent/http/HostNameResolver.h"

#include <ares.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "agent/concurrency/ForkGate.h"
#include "agent/http/AddressFamilyChoice.h"
#include "agent/http/AddressPreference.h"
#include "agent/http/NameLookups.h"
#include "agent/http/ResolverConfiguration.h"

namespace vln {
namespace agent {
namespace http {

namespace {

using std::chrono::steady_clock;

// c-ares wants its library state set up before the first channel, by one thread: at load,
// before any thread of the library runs, never under a lock a fork could catch half-done.
[[maybe_unused]] const int s_aresReady = ares_library_init(ARES_LIB_INIT_ALL);

// The C library's default hints when the caller gives none.
constexpr int kDefaultFlags = AI_V4MAPPED | AI_ADDRCONFIG;
// A DNS name has at most 253 characters; the array keeps the node's allocation in one piece.
constexpr std::size_t kCanonicalNameBytes = 256;
constexpr std::uint16_t kDnsPort = 53;
// What a lookup reads of each file, whatever it holds (a hostile path may name /dev/zero).
constexpr std::size_t kMostConfigBytes = 64 * 1024;
constexpr std::size_t kMostHostsFileBytes = 16 * 1024 * 1024;
const char* const kResolvConf = "/etc/resolv.conf";
const char* const kHostsFile = "/etc/hosts";
const char* const kNsswitchConf = "/etc/nsswitch.conf";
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

// One address of a result list, in one allocation: its socket address and its name within.
struct ResolvedAddress {
    addrinfo info;
    sockaddr_storage address;
    std::array<char, kCanonicalNameBytes> canonicalName;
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

// The failures the servers answered a query with. c-ares 1.18 reports a query that every server
// answered with SERVFAIL or REFUSED as one no server could be reached for, which the C library
// tells apart: its search list goes on after a server failure only.
struct ServerReplies {
    static constexpr int kServerFailure = 2;
    static constexpr int kRefused = 5;
    // The response code's place in a DNS message: the low half of its fourth byte.
    static constexpr std::size_t kCodeByte = 3;

    bool serverFailure = false;
    bool refused = false;
};

// c-ares' sockets, made by the library: close-on-exec from their making and counted among the
// lookup's descriptors (c-ares 1.18 would set close-on-exec only after making them).
ares_socket_t openSocket(int family, int type, int protocol, void*) { return openLookupSocket(family, type, protocol); }
int closeSocket(ares_socket_t socket, void*) {
    closeLookupDescriptor(socket);
    return 0;
}
int connectSocket(ares_socket_t socket, const sockaddr* address, ares_socklen_t length, void*) {
    return connect(socket, address, length);
}
// A datagram's response code is noted (c-ares reads a stream's messages in pieces, and asks over
// a stream only after a truncated datagram).
ares_ssize_t receiveFrom(ares_socket_t socket, void* buffer, std::size_t length, int flags, sockaddr* from,
                         ares_socklen_t* fromLength, void* replies) {
    const ssize_t got = recvfrom(socket, buffer, length, flags, from, fromLength);
    if (from != nullptr && got > static_cast<ssize_t>(ServerReplies::kCodeByte)) {
        const int code = static_cast<const unsigned char*>(buffer)[ServerReplies::kCodeByte] & 0x0f;
        auto& noted = *static_cast<ServerReplies*>(replies);
        noted.serverFailure = noted.serverFailure || code == ServerReplies::kServerFailure;
        noted.refused = noted.refused || code == ServerReplies::kRefused;
    }
    return got;
}
ares_ssize_t sendVector(ares_socket_t socket, const iovec* vector, int count, void*) {
    return writev(socket, vector, count);
}
const ares_socket_functions kSocketFunctions = {openSocket, closeSocket, connectSocket, receiveFrom, sendVector};

struct ChannelDestroyer {
    void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDestroyer>;

struct AresResultFree {
    void operator()(ares_addrinfo* result) const { ares_freeaddrinfo(result); }
};
using AresResult = std::unique_ptr<ares_addrinfo, AresResultFree>;

struct Outcome {
    bool done = false;
    int status = ARES_ECANCELLED;
    AresResult result;
};

void onLookupDone(void* argument, int status, int, ares_addrinfo* result) {
    auto* const outcome = static_cast<Outcome*>(argument);
    outcome->done = true;
    outcome->status = status;
    outcome->result.reset(result);
}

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

// A channel that asks resolv.conf's servers (at the test's port, if one is set) each once per
// attempt, for the name exactly as given: c-ares 1.18 would read resolv.conf itself, ignore its
// timeout and attempts, double its wait after each round and open files without close-on-exec;
// every setting it would read is given here, so that it opens no file. Its query ids come from
// the random device, which c-ares opens without close-on-exec for the instant it reads it: the
// fork gate keeps a fork out of that instant.
Channel openChannel(const ResolverOptions& resolver, std::uint16_t port, ServerReplies& replies) {
    ares_options options{};
    options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    options.timeout = std::max(1, resolver.timeoutSeconds) * 1000;
    options.tries = 1;
    options.ndots = 1;
    options.lookups = kDnsOnly;
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_SERVERS |
                     ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SORTLIST |
                     (resolver.rotate ? ARES_OPT_ROTATE : ARES_OPT_NOROTATE);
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
    ares_set_socket_functions(channel.get(), &kSocketFunctions, &replies);
    std::vector<ares_addr_port_node> servers(resolver.servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const NameServer& server = resolver.servers[i];
        ares_addr_port_node& node = servers[i];
        node.next = i + 1 < servers.size() ? &servers[i + 1] : nullptr;
        node.family = server.family;
        if (server.family == AF_INET) {
            node.addr.addr4 = server.ipv4;
        } else {
            std::memcpy(&node.addr.addr6, &server.ipv6, sizeof(server.ipv6));
        }
        // In host order: c-ares 1.18 turns it to network order itself.
        node.udp_port = node.tcp_port = port != 0 ? port : kDnsPort;
    }
    if (servers.empty() || ares_set_servers_ports(channel.get(), servers.data()) != ARES_SUCCESS) {
        return nullptr;
    }
    return channel;
}

int millisecondsUntil(steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// Runs the channel's queries until the query is done, the deadline passes or lookups close
// (the wake-up descriptor turns readable); a query that is not done by then is cancelled.
void drive(ares_channel channel, int wakeup, steady_clock::time_point deadline, const Outcome& outcome) {
    while (!outcome.done) {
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

QueryOutcome outcomeOf(const Outcome& outcome, const ServerReplies& replies) {
    switch (outcome.status) {
        case ARES_SUCCESS:
            return outcome.result && outcome.result->nodes != nullptr ? QueryOutcome::kAnswered : QueryOutcome::kNoData;
        case ARES_ENOTFOUND:
        case ARES_EBADNAME:
            return QueryOutcome::kNoSuchName;
        case ARES_ENODATA:
            return QueryOutcome::kNoData;
        case ARES_ESERVFAIL:
            return QueryOutcome::kServerFailure;
        case ARES_ETIMEOUT:
            return QueryOutcome::kTimedOut;
        case ARES_ECONNREFUSED:
            if (replies.serverFailure) {
                return QueryOutcome::kServerFailure;
            }
            return replies.refused ? QueryOutcome::kOtherFailure : QueryOutcome::kNoServer;
        case ARES_ECANCELLED:
        case ARES_EDESTRUCTION:
            return QueryOutcome::kStopped;
        case ARES_ENOMEM:
            throw std::bad_alloc();
        default:
            return QueryOutcome::kOtherFailure;
    }
}

// What a lookup found: the addresses in the order found, the canonical name of the first.
struct Found {
    std::vector<CandidateAddress> addresses;
    std::string canonicalName;
};

// The end of c-ares' alias chain, if there is one, is the name the addresses belong to.
std::string canonicalNameOf(const ares_addrinfo& result) {
    const char* name = result.name != nullptr ? result.name : "";
    for (const ares_addrinfo_cname* alias = result.cnames; alias != nullptr; alias = alias->next) {
        name = alias->name != nullptr ? alias->name : name;
    }
    return name;
}

// The DNS source: resolv.conf's servers, search list and options, on one channel.
class DnsSource {
public:
    DnsSource(const ResolverSources& sources, int wakeup, steady_clock::time_point deadline)
        : sources_(sources), wakeup_(wakeup), deadline_(deadline) {}

    QueryOutcome lookUp(const char* node, const ares_addrinfo_hints& hints, Found& found) {
        std::vector<std::string> lines;
        forEachLine(orDefault(sources_.resolvConf, kResolvConf), kMostConfigBytes,
                    [&lines](std::string_view line) { lines.emplace_back(line); });
        std::array<char, HOST_NAME_MAX + 1> hostName{};
        if (gethostname(hostName.data(), hostName.size() - 1) != 0) {
            hostName[0] = '\0';
        }
        const ResolverOptions options =
            parseResolverOptions(lines, std::getenv(kLocalDomainVariable), std::getenv(kResOptionsVariable),
                                 std::string_view(hostName.data()));
        channel_ = openChannel(options, sources_.port, replies_);
        if (!channel_) {
            return QueryOutcome::kNoServer;
        }
        if (const std::optional<std::string> aliased = aliasOf(node)) {
            return askWithAttempts(*aliased, options.attempts, hints, found);
        }
        return searchNames(node, options, [&](const std::string& name) {
            return askWithAttempts(name, options.attempts, hints, found);
        });
    }

private:
    // The name HOSTALIASES' file gives a name without dots, asked as it is instead of the search
    // list, as by the C library (which, like secure_getenv, ignores the variable in a set-user-ID
    // program).
    static std::optional<std::string> aliasOf(const char* node) {
        const char* const aliases = std::strchr(node, '.') == nullptr ? secure_getenv(kHostAliasesVariable) : nullptr;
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
    // again only when no server answered in time.
    QueryOutcome askWithAttempts(const std::string& name, int attempts, const ares_addrinfo_hints& hints,
                                 Found& found) {
        QueryOutcome outcome = QueryOutcome::kNoServer;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            outcome = askOnce(name, hints, found);
            if (outcome != QueryOutcome::kTimedOut) {
                break;
            }
        }
        return outcome;
    }

    QueryOutcome askOnce(const std::string& name, const ares_addrinfo_hints& hints, Found& found) {
        Outcome outcome;
        replies_ = ServerReplies();
        ares_getaddrinfo(channel_.get(), name.c_str(), nullptr, &hints, onLookupDone, &outcome);
        drive(channel_.get(), wakeup_, deadline_, outcome);
        const QueryOutcome result = outcomeOf(outcome, replies_);
        if (result == QueryOutcome::kAnswered) {
            for (const ares_addrinfo_node* node = outcome.result->nodes; node != nullptr; node = node->ai_next) {
                if (node->ai_addr != nullptr && node->ai_addrlen <= sizeof(sockaddr_storage) &&
                    (node->ai_family == AF_INET || node->ai_family == AF_INET6)) {
                    CandidateAddress address;
                    std::memcpy(&address.destination, node->ai_addr, node->ai_addrlen);
                    found.addresses.push_back(address);
                }
            }
            found.canonicalName = canonicalNameOf(*outcome.result);
        }
        return result;
    }

    const ResolverSources& sources_;
    const int wakeup_;
    const steady_clock::time_point deadline_;
    // What the servers answered the query under way; the channel's sockets note it.
    ServerReplies replies_;
    // Destroyed before an Outcome of its queries goes: each query's outcome outlives its drive,
    // which leaves no query pending.
    Channel channel_;
};

SourceStatus lookInHostsFile(const ResolverSources& sources, const char* node, int family, Found& found) {
    const bool read =
        forEachLine(orDefault(sources.hostsFile, kHostsFile), kMostHostsFileBytes, [&](std::string_view line) {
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
        return SourceStatus::kUnavailable;
    }
    return found.addresses.empty() ? SourceStatus::kNotFound : SourceStatus::kSuccess;
}

SourceStatus statusOf(QueryOutcome outcome) {
    switch (outcome) {
        case QueryOutcome::kAnswered:
            return SourceStatus::kSuccess;
        case QueryOutcome::kNoSuchName:
        case QueryOutcome::kNoData:
            return SourceStatus::kNotFound;
        case QueryOutcome::kNoServer:
            return SourceStatus::kUnavailable;
        default:
            return SourceStatus::kTryAgain;
    }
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
        std::strncpy(first.canonicalName.data(), found.canonicalName.c_str(), first.canonicalName.size() - 1);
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
// address of a family not asked for, or EAI_NONAME when the host is not numeric (or its zone
// names no interface), with *numeric saying which.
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
    if (family != AF_UNSPEC && family != address.ss_family) {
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
    if (!forEachLine(orDefault(sources.nsswitchConf, kNsswitchConf), kMostConfigBytes,
                     [&nsswitch](std::string_view line) { nsswitch->emplace_back(line); })) {
        nsswitch.reset();
    }
    const ares_addrinfo_hints aresHints = {(hints.ai_flags & AI_CANONNAME) != 0 ? ARES_AI_CANONNAME : 0, *family,
                                           hints.ai_socktype, hints.ai_protocol};
    // The last source's failure decides the error, as in the C library: "try again" after a
    // temporary one, "no such name" otherwise.
    bool temporaryFailure = false;
    for (const NameSource& source : parseHostsSources(nsswitch)) {
        Found found;
        SourceStatus status = SourceStatus::kNotFound;
        if (source.kind == NameSource::Kind::kFiles) {
            status = lookInHostsFile(sources, node, *family, found);
        } else {
            DnsSource dns(sources, wakeup.get(), deadline);
            const QueryOutcome outcome = dns.lookUp(node, aresHints, found);
            if (outcome == QueryOutcome::kStopped) {
                return EAI_AGAIN;
            }
            status = statusOf(outcome);
        }
        if (status == SourceStatus::kSuccess) {
            order(found);
            *result = listOf(found, *port, hints);
            return 0;
        }
        temporaryFailure = source.kind == NameSource::Kind::kDns &&
                           (status == SourceStatus::kTryAgain || status == SourceStatus::kUnavailable);
        if (source.returnsAfter(status)) {
            break;
        }
    }
    return temporaryFailure ? EAI_AGAIN : EAI_NONAME;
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

}  // namespace http
}  // namespace agent
}  // namespace vln
