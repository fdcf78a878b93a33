// Asks the C library's getaddrinfo and the library's resolver for one name (any family, a stream
// socket) and prints each answer on a line of its own: the error, then the addresses in order.
// A program of its own, so that both read gai.conf afresh, as a new program does: each keeps
// what it read for the life of the process, and a forked child starts from its parent's.

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>

#include "agent/resolver/HostNameResolver.h"

// The agent's link routes getaddrinfo to the library's resolver: these reach the C library's.
extern "C" int __real_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
extern "C" void __real_freeaddrinfo(addrinfo* list);

namespace {

std::string answerText(int status, const addrinfo* list) {
    std::string text = std::to_string(status);
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        char host[NI_MAXHOST] = {};
        getnameinfo(entry->ai_addr, entry->ai_addrlen, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
        text += std::string(" ") + host;
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <name>\n", argv[0]);
        return 2;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* theirs = nullptr;
    const int theirStatus = __real_getaddrinfo(argv[1], "80", &hints, &theirs);
    std::printf("%s\n", answerText(theirStatus, theirStatus == 0 ? theirs : nullptr).c_str());
    if (theirStatus == 0) {
        __real_freeaddrinfo(theirs);
    }
    addrinfo* ours = nullptr;
    const int ourStatus = vln::agent::resolver::HostNameResolver::resolve(argv[1], "80", &hints, &ours);
    std::printf("%s\n", answerText(ourStatus, ours).c_str());
    vln::agent::resolver::HostNameResolver::release(ours);
    return 0;
}
