/* The program a host runs while its library works (exec_children.c): lists the descriptors it was
 * started with, other than those the host held before it initialised the library, one line each
 * on standard output: the descriptor's link in /proc, and for a socket its type and the address of
 * its peer, so that a line names what the library left open. Exits with 0 once it listed them.
 * Built without the sanitizers, as a program a host runs would be: their runtime would open
 * descriptors of its own and make each of the many runs slow.
 * Usage: list_descriptors <the host's descriptors before init, comma-separated> */
#define _GNU_SOURCE /* AF_* and NI_* in full */
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kMostHeld = 256 };

static int held_before(int fd, const int* held, int count) {
    for (int i = 0; i < count; ++i) {
        if (held[i] == fd) {
            return 1;
        }
    }
    return 0;
}

static const char* socket_type(int fd) {
    int type = 0;
    socklen_t size = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) {
        return "?";
    }
    return type == SOCK_STREAM ? "stream" : type == SOCK_DGRAM ? "datagram" : "other";
}

/* "peer <address>:<port>", "unix", or "unconnected". */
static void socket_peer(int fd, char* text, size_t capacity) {
    struct sockaddr_storage peer;
    socklen_t size = sizeof peer;
    if (getpeername(fd, (struct sockaddr*)&peer, &size) != 0) {
        snprintf(text, capacity, "unconnected");
        return;
    }
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
        snprintf(text, capacity, "family %d", peer.ss_family);
        return;
    }
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (getnameinfo((struct sockaddr*)&peer, size, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        snprintf(text, capacity, "peer ?");
        return;
    }
    snprintf(text, capacity, "peer %s:%s", host, port);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <descriptors held before init, comma-separated>\n", argv[0]);
        return 2;
    }
    int held[kMostHeld];
    int count = 0;
    for (char* next = argv[1]; *next != '\0' && count < kMostHeld;) {
        held[count++] = (int)strtol(next, &next, 10);
        next += *next == ',';
    }
    DIR* listing = opendir("/proc/self/fd");
    if (listing == NULL) {
        return 2;
    }
    for (struct dirent* entry; (entry = readdir(listing)) != NULL;) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const int fd = atoi(entry->d_name);
        if (fd == dirfd(listing) || held_before(fd, held, count)) {
            continue;
        }
        char path[64];
        char target[512];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(path, target, sizeof target - 1);
        target[length > 0 ? length : 0] = '\0';
        if (strncmp(target, "socket:", 7) == 0) {
            char peer[NI_MAXHOST + NI_MAXSERV + 16];
            socket_peer(fd, peer, sizeof peer);
            printf("socket %s %s\n", socket_type(fd), peer);
        } else {
            printf("%s\n", target);
        }
    }
    closedir(listing);
    return 0;
}
