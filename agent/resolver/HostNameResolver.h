#pragma once

#include <netdb.h>

#include <cstdint>
#include <string>

namespace vln {
namespace agent {
namespace resolver {

// Where lookups find their configuration, their names and their name servers.
struct ResolverSources {
    std::string resolvConf;    // empty: the system's, /etc/resolv.conf
    std::string hostsFile;     // empty: /etc/hosts
    std::string nsswitchConf;  // empty: /etc/nsswitch.conf
    std::string hostConf;      // empty: RESOLV_HOST_CONF's file, else /etc/host.conf
    std::uint16_t port = 0;    // of every name server, UDP and TCP; 0: the standard one, 53
};

// Resolves the library's own host names (the controller's, the analytics endpoint's, the
// proxy's, the host's own) on getaddrinfo's terms, as the C library would with the machine's
// configuration: the sources of nsswitch.conf's hosts line in its order (the hosts file, read
// here, and DNS, asked with c-ares), going on to the next after a failure unless a criterion
// says otherwise; resolv.conf's servers, search list, ndots, timeout and attempts (and the
// RES_OPTIONS and LOCALDOMAIN variables) as the C library reads them. The library's link routes
// its getaddrinfo and freeaddrinfo here. The C library's resolver holds a lock of its own, which
// a forked child inherits held when a thread of the parent was inside it at the fork instant, so
// that the child's own first lookup would wait for ever; this one takes no lock and keeps
// nothing between lookups (each reads the files afresh and asks on a channel of its own), so a
// fork waits for no lookup, and a child closes what it inherited of one (NameLookups.h). A lookup
// waits at most its time-out (NameLookups.h) and resolv.conf's timeouts, fails at once while
// lookups are closed, and returns at once when they close while it waits; its sources' statuses
// and its error codes (EAI_NONAME, EAI_NODATA, EAI_AGAIN) are those of the C library's modules
// and getaddrinfo. Every descriptor it opens is close-on-exec from its making.
class HostNameResolver {
public:
    // getaddrinfo's contract for the library's own queries: a numeric service (the HTTP library
    // passes the port as digits) or none, as c-ares would otherwise look the service up with
    // the C library's locks. The addresses come in the order the C library gives: families by
    // its AI_ADDRCONFIG rule, several addresses sorted as it sorts them (AddressPreference.h);
    // each carries the socket type and protocol of the hints. The list is freed with release().
    static int resolve(const char* node, const char* service, const addrinfo* hints, addrinfo** result) noexcept;
    static void release(addrinfo* list) noexcept;

    // The sources of the lookups that start from now on; the default ones, the system's, unless
    // a test sends them to a name server of its own.
    static void useSources(const ResolverSources& sources);
};

}  // namespace resolver
}  // namespace agent
}  // namespace vln
