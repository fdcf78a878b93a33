/* A C application that forks while a thread of its agent is inside a name resolution. The
 * program's own getaddrinfo, which the library's resolutions reach, holds the first one until a
 * fork is under way, and until that fork has returned or, when the fork waits for it, for
 * 100 ms more. The child reports whether it was forked with that resolution unfinished: glibc's
 * getaddrinfo takes a lock it never resets in a child, so a child forked inside one may hang at
 * its own first resolution.
 * Exits with 0 when the child saw no resolution under way, 3 when it did, other values when the
 * run failed.
 * Usage: fork_in_resolve <host> <port> <log directory> */
#define _GNU_SOURCE /* RTLD_NEXT */
#include <dlfcn.h>
#include <netdb.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "node_config.h"

enum {
    /* How long the held resolution waits for a fork that waits for it; a fork that does not
     * wait returns long before. */
    kReleaseAfterMs = 100,
    kResolveUnderWay = 3,
    kInitFailed = 5,
    kForkFailed = 6,
};

static atomic_int armed = 1;
static atomic_int entered;
static atomic_int resolving;
static atomic_int forkStarted;
static atomic_int forkReturned;
static atomic_int released;
static int inChild;

/* See fork_children.c: LeakSanitizer cannot check a child forked from a threaded process. */
int __lsan_is_turned_off(void) { return inChild; }

static const struct timespec kPause = {0, 1000000};

typedef int (*resolve_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
    const resolve_fn real = (resolve_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    if (!atomic_exchange(&armed, 0)) {
        return real(node, service, hints, result);
    }
    atomic_store(&resolving, 1);
    atomic_store(&entered, 1);
    while (!atomic_load(&released)) {
        nanosleep(&kPause, NULL);
    }
    const int answer = real(node, service, hints, result);
    atomic_store(&resolving, 0);
    return answer;
}

/* Runs before the library's own prepare step, being registered after it. */
static void markForkStarted(void) { atomic_store(&forkStarted, 1); }

static void* release_resolution(void* unused) {
    (void)unused;
    while (!atomic_load(&forkStarted)) {
        nanosleep(&kPause, NULL);
    }
    for (int waited = 0; waited < kReleaseAfterMs && !atomic_load(&forkReturned); ++waited) {
        nanosleep(&kPause, NULL);
    }
    atomic_store(&released, 1);
    return NULL;
}

static void* fork_inside_resolution(void* status) {
    while (!atomic_load(&entered)) {
        nanosleep(&kPause, NULL);
    }
    pthread_atfork(markForkStarted, NULL, NULL);
    pthread_t releaser;
    if (pthread_create(&releaser, NULL, release_resolution, NULL) != 0) {
        atomic_store(&released, 1);
        *(int*)status = kForkFailed;
        return NULL;
    }
    fflush(NULL);
    const pid_t pid = fork();
    if (pid == 0) {
        inChild = 1;
        _exit(atomic_load(&resolving) ? kResolveUnderWay : 0);
    }
    atomic_store(&forkReturned, 1);
    pthread_join(releaser, NULL);
    int childStatus = 0;
    if (pid < 0 || waitpid(pid, &childStatus, 0) != pid || !WIFEXITED(childStatus)) {
        *(int*)status = kForkFailed;
        return NULL;
    }
    *(int*)status = WEXITSTATUS(childStatus);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <host> <port> <log directory>\n", argv[0]);
        return 2;
    }
    int status = kForkFailed;
    pthread_t forker;
    if (pthread_create(&forker, NULL, fork_inside_resolution, &status) != 0) {
        return kForkFailed;
    }
    vln_config* cfg = configure_node(argv[1], argv[2], argv[3]);
    vln_config_set_flush_metrics_on_shutdown(cfg, 0);
    if (vln_sdk_init(cfg) != 0) {
        return kInitFailed;
    }
    pthread_join(forker, NULL);
    vln_sdk_term();
    return status;
}
