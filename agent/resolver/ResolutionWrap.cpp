#include <netdb.h>

#include "agent/resolver/HostNameResolver.h"

// The library is linked with --wrap=getaddrinfo and --wrap=freeaddrinfo (agent/CMakeLists.txt):
// every lookup of its own code and of the code linked into it (the HTTP library's resolver
// thread resolving the controller's host before each connection, Boost.Asio's resolver) comes
// here, and so does the freeing of what it returned. The program's and other shared libraries'
// calls are not touched.
extern "C" {

int __wrap_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
    return vln::agent::resolver::HostNameResolver::resolve(node, service, hints, result);
}

void __wrap_freeaddrinfo(struct addrinfo* list) { vln::agent::resolver::HostNameResolver::release(list); }
}
