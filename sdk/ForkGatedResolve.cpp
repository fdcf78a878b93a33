#include <netdb.h>

#include "agent/concurrency/ForkGate.h"

// libvelanor is linked with --wrap=getaddrinfo, so that every name resolution of its own (the
// HTTP library's resolver thread resolving the controller's host before each exchange) comes
// here instead. glibc's getaddrinfo takes a lock of its own, which it never resets in a fork
// child, to read the host's interface addresses: with AI_ADDRCONFIG, which the HTTP library's
// queries set, and to sort a name's several addresses. A thread of the parent inside that
// section at the fork instant leaves the lock held for good in the child, whose first
// resolution (its own init reaching the controller) then waits for ever. Resolving inside the
// fork gate keeps the fork out of it: a fork waits for the resolutions already under way, no
// others start until it returned.
extern "C" {

int __real_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result);

int __wrap_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
    const vln::agent::ForkGate gate;
    return __real_getaddrinfo(node, service, hints, result);
}
}
