#include "agent/http/HostNameResolver.h"

#include <ares.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "agent/http/AddressFamilyChoice.h"
#include "agent/http/NameLookups.h"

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

// One address of a result list, in one allocation: its socket address and its name within.
struct ResolvedAddress {
    addrinfo info;
    sockaddr_storage address;
    std::array<char, kCanonicalNameBytes> canonicalName;
};

class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ >= 0) {
            close(descriptor_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return descriptor_; }

private:
    const int descriptor_;
};

struct ChannelDestroyer {
    void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDestroyer>;

struct AresResultFree {
    void operator()(ares_addrinfo* result) const { ares_freeaddrinfo(result); }
};

struct Outcome {
    bool done = false;
    int status = ARES_ECANCELLED;
    std::unique_ptr<ares_addrinfo, AresResultFree> result;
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

int errorOf(int aresStatus) {
    switch (aresStatus) {
        case ARES_ENOTFOUND:
        case ARES_ENONAME:
        case ARES_ENODATA:
        case ARES_EBADNAME:
            return EAI_NONAME;
        case ARES_ENOMEM:
            return EAI_MEMORY;
        case ARES_EBADFAMILY:
            return EAI_FAMILY;
        case ARES_EBADFLAGS:
            return EAI_BADFLAGS;
        case ARES_ESERVICE:
            return EAI_SERVICE;
        case ARES_ENOTIMP:
        case ARES_EFORMERR:
        case ARES_EBADQUERY:
        case ARES_EBADSTR:
        case ARES_EBADHINTS:
            return EAI_FAIL;
        default:
            // No answer in time, a server failure, a refusal, a cancellation: worth another try.
            return EAI_AGAIN;
    }
}

Channel openChannel(const ResolverSources& sources) {
    ares_options options{};
    int mask = 0;
    if (!sources.resolvConf.empty()) {
        options.resolvconf_path = const_cast<char*>(sources.resolvConf.c_str());
        mask |= ARES_OPT_RESOLVCONF;
    }
    if (sources.port != 0) {
        // In host order: c-ares 1.18 turns it to network order itself, whatever its manual says.
        options.udp_port = sources.port;
        options.tcp_port = sources.port;
        mask |= ARES_OPT_UDP_PORT | ARES_OPT_TCP_PORT;
    }
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &options, mask) != ARES_SUCCESS) {
        return nullptr;
    }
    return Channel(channel);
}

int millisecondsUntil(steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// Runs the channel's queries until the lookup is done, the deadline passes or lookups close
// (the wake-up descriptor turns readable); a lookup that is not done by then is cancelled.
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

void setPort(sockaddr_storage& address, std::uint16_t port) {
    if (address.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
    } else if (address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
    }
}

std::unique_ptr<ResolvedAddress> resolvedAddress(const sockaddr& socketAddress, std::size_t length, std::uint16_t port,
                                                 const addrinfo& hints) {
    auto address = std::make_unique<ResolvedAddress>();
    std::memcpy(&address->address, &socketAddress, length);
    setPort(address->address, port);
    addrinfo& info = address->info;
    info.ai_flags = hints.ai_flags;
    info.ai_family = socketAddress.sa_family;
    info.ai_socktype = hints.ai_socktype;
    info.ai_protocol = hints.ai_protocol;
    info.ai_addrlen = static_cast<socklen_t>(length);
    info.ai_addr = reinterpret_cast<sockaddr*>(&address->address);
    return address;
}

// The addresses linked into the C library's list, which release() frees.
addrinfo* listOf(std::vector<std::unique_ptr<ResolvedAddress>> addresses) {
    if (addresses.empty()) {
        return nullptr;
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

// c-ares's addresses in c-ares's order, the canonical name on the first when asked for.
addrinfo* listOf(const ares_addrinfo& result, std::uint16_t port, const addrinfo& hints) {
    std::vector<std::unique_ptr<ResolvedAddress>> addresses;
    for (const ares_addrinfo_node* node = result.nodes; node != nullptr; node = node->ai_next) {
        if (node->ai_addr != nullptr && node->ai_addrlen <= sizeof(sockaddr_storage) &&
            (node->ai_family == AF_INET || node->ai_family == AF_INET6)) {
            addresses.push_back(resolvedAddress(*node->ai_addr, node->ai_addrlen, port, hints));
        }
    }
    if (!addresses.empty() && (hints.ai_flags & AI_CANONNAME) != 0 && result.name != nullptr) {
        // The end of the alias chain, if there is one, is the name the addresses belong to.
        const char* name = result.name;
        for (const ares_addrinfo_cname* alias = result.cnames; alias != nullptr; alias = alias->next) {
            name = alias->name != nullptr ? alias->name : name;
        }
        ResolvedAddress& first = *addresses.front();
        std::strncpy(first.canonicalName.data(), name, first.canonicalName.size() - 1);
        first.info.ai_canonname = first.canonicalName.data();
    }
    return listOf(std::move(addresses));
}

// A numeric host is its own one address: c-ares 1.18 would first ask the name servers for it
// when both families are open. Returns 0, EAI_ADDRFAMILY for an address of a family not asked
// for, or EAI_NONAME when the host is not numeric.
int numericAddress(const char* node, int family, std::uint16_t port, const addrinfo& hints, addrinfo** result) {
    sockaddr_in ipv4{};
    sockaddr_in6 ipv6{};
    std::unique_ptr<ResolvedAddress> address;
    if (inet_pton(AF_INET, node, &ipv4.sin_addr) == 1) {
        ipv4.sin_family = AF_INET;
        address = resolvedAddress(reinterpret_cast<const sockaddr&>(ipv4), sizeof(ipv4), port, hints);
    } else if (inet_pton(AF_INET6, node, &ipv6.sin6_addr) == 1) {
        ipv6.sin6_family = AF_INET6;
        address = resolvedAddress(reinterpret_cast<const sockaddr&>(ipv6), sizeof(ipv6), port, hints);
    } else {
        return EAI_NONAME;
    }
    if (family != AF_UNSPEC && family != address->info.ai_family) {
        return EAI_ADDRFAMILY;
    }
    std::vector<std::unique_ptr<ResolvedAddress>> addresses;
    addresses.push_back(std::move(address));
    *result = listOf(std::move(addresses));
    return 0;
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
    const int numeric = numericAddress(node, *family, *port, hints, result);
    if (numeric != EAI_NONAME || (hints.ai_flags & AI_NUMERICHOST) != 0) {
        return numeric;
    }
    const Descriptor wakeup(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wakeup.get() < 0) {
        return EAI_SYSTEM;
    }
    const LookupAdmission admission(wakeup.get());
    if (!admission.admitted()) {
        return EAI_AGAIN;
    }
    const auto deadline = steady_clock::now() + admission.timeout();
    // Declared before the channel: destroying the channel may still report to it.
    Outcome outcome;
    const Channel channel = openChannel(currentSources());
    if (!channel) {
        return EAI_FAIL;
    }
    const ares_addrinfo_hints aresHints = {(hints.ai_flags & AI_CANONNAME) != 0 ? ARES_AI_CANONNAME : 0, *family,
                                           hints.ai_socktype, hints.ai_protocol};
    ares_getaddrinfo(channel.get(), node, nullptr, &aresHints, onLookupDone, &outcome);
    drive(channel.get(), wakeup.get(), deadline, outcome);
    if (outcome.status != ARES_SUCCESS || !outcome.result) {
        return errorOf(outcome.status);
    }
    *result = listOf(*outcome.result, *port, hints);
    return *result != nullptr ? 0 : EAI_NONAME;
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
