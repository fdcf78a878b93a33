/* A C application that forks while the library's own threads (HTTP workers setting HTTPS
 * connections up and handshaking, trust reads) work inside OpenSSL, checking that none of them
 * holds one of OpenSSL's locks at a fork. OpenSSL 3 readies none of its global locks for fork: a
 * child forked while another thread held one would wait for it for ever at its first HTTPS
 * exchange and at its exit. This program defines the functions OpenSSL takes and gives back its
 * locks with (libssl and libcrypto bind to the program's definitions first), counts the threads
 * other than the program's own that hold one, and on request holds the next lock such a thread
 * takes until the main thread's next fork began, and 20 ms longer.
 *
 * The parent runs an agent over HTTPS with six application contexts, one of them removed and
 * added again under a new node name every 20 ms, so that new connections and handshakes go on all
 * the time, while the main thread forks <forks> times: with "hold", each fork comes once a thread
 * of the library holds one of OpenSSL's locks (after asking for the hold above), with "free", at
 * whatever moment. Up to four children run at a time. Each child checks that it inherited no lock
 * held, then with <init> starts an agent of its own over HTTPS (vln_sdk_init returns once the
 * controller answered its registration), ends it with vln_sdk_term and ends with exit(), which
 * runs OpenSSL's shutdown; with "_exit" it ends at once. With "stuck", the parent's agent runs
 * alone, and each child, the only one running, finds every lock its agent's threads take held for
 * good, as by a thread of the parent it does not have: once one of its threads waits inside
 * OpenSSL, it terms and exits. A child that has not ended a minute after its fork (two with
 * "stuck") hung: it is killed and counted.
 *
 * Prints "forks=<n> held=<n> hung=<n> failed=<n> holds=<n> worst_fork_us=<n> worst_child_ms=<n>"
 * (held: children that inherited a lock held by a thread they do not have; holds: forks made
 * during a hold; the worst times a fork took, and a child from its fork to its end) and exits with
 * 0 when no child inherited a lock held, hung or failed.
 * Usage: fork_in_tls_locks <host> <port> <log directory> <CA file> <forks> <hold|free|stuck>
 *        <init|_exit> */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "fork_watch.h"
#include "node_config.h"
#include "velanor.h"

enum {
    kMostForks = 1000,
    kContexts = 6,
    /* A child's init takes a fraction of a second on an idle machine, and seconds on two cores
     * loaded with sanitized test programs (over 5 s seen): only a minute is a hang. */
    kChildHangMs = 60000,
    /* A child whose agent's threads wait inside OpenSSL for good: its term waits for each exchange
     * under way up to its bound, and its exit 10 s for the workers and 10 s for the trust reads. */
    kStuckChildHangMs = 120000,
    kChildrenAtOnce = 4,
    kRunWatchdogSeconds = 2400,
    /* How long a fork waits for a thread of the library to take a lock and hold it. */
    kHoldWaitMs = 10000,
};

/* Exit statuses of a child that did not do what it should. */
enum { kLockHeld = 6, kInitFailed = 5, kNeverStuck = 7 };

/* Set on the program's own threads, whose locks are not counted nor held longer. */
static _Thread_local int programThread;
/* OpenSSL's locks the thread holds, read locks taken again counted each time. */
static _Thread_local int locksHeld;
/* Threads other than the program's that hold one of OpenSSL's locks. */
static atomic_int threadsHolding;
/* Asked by the main thread: the next lock a thread of the library takes is held longer. */
static atomic_int holdWanted;
/* A thread of the library holds a lock longer now: until the main thread's next fork began. */
static atomic_int holding;
static atomic_long forksBegun;
/* In a child with "stuck": every lock a thread of the library takes is held by a thread the child
 * does not have, as when the fork found one held; the threads that wait for one are counted. */
static atomic_int locksStuck;
static atomic_int threadsStuck;
static atomic_int inChild;

/* LeakSanitizer cannot check a child forked from a threaded process: it takes the parent's
 * threads for live ones it failed to stop. The parent is checked as usual. */
int __lsan_is_turned_off(void) { return atomic_load(&inChild); }

typedef int (*LockFunction)(void* lock);

static LockFunction real_function(const char* name) {
    LockFunction function = (LockFunction)dlsym(RTLD_NEXT, name);
    if (function == NULL) {
        abort();
    }
    return function;
}

static int take(LockFunction real, void* lock) {
    if (atomic_load(&locksStuck) && !programThread) {
        atomic_fetch_add(&threadsStuck, 1);
        for (;;) {
            pause();
        }
    }
    const int taken = real(lock);
    if (taken != 1 || programThread) {
        return taken;
    }
    if (locksHeld++ == 0) {
        atomic_fetch_add(&threadsHolding, 1);
    }
    if (atomic_exchange(&holdWanted, 0) == 1) {
        /* Until the main thread's fork began, and 20 ms after. */
        const long forks = atomic_load(&forksBegun);
        atomic_store(&holding, 1);
        struct timespec started;
        clock_gettime(CLOCK_MONOTONIC, &started);
        const struct timespec pause = {0, 100000};
        while (atomic_load(&forksBegun) == forks && elapsed_ms(&started) <= kHoldWaitMs) {
            nanosleep(&pause, NULL);
        }
        const struct timespec hold = {0, 20000000};
        nanosleep(&hold, NULL);
        atomic_store(&holding, 0);
    }
    return taken;
}

int CRYPTO_THREAD_write_lock(void* lock) {
    static LockFunction real;
    if (real == NULL) {
        real = real_function("CRYPTO_THREAD_write_lock");
    }
    return take(real, lock);
}

int CRYPTO_THREAD_read_lock(void* lock) {
    static LockFunction real;
    if (real == NULL) {
        real = real_function("CRYPTO_THREAD_read_lock");
    }
    return take(real, lock);
}

/* Counted as given back once it is: a fork between the two finds it held. */
int CRYPTO_THREAD_unlock(void* lock) {
    static LockFunction real;
    if (real == NULL) {
        real = real_function("CRYPTO_THREAD_unlock");
    }
    const int given = real(lock);
    if (!programThread && locksHeld > 0 && --locksHeld == 0) {
        atomic_fetch_sub(&threadsHolding, 1);
    }
    return given;
}

static const char* host;
static const char* port;
static const char* logDirectory;
static const char* caFile;
static atomic_int stopChurning;

static vln_config* configure(const char* directory) {
    vln_config* cfg = configure_node(host, port, directory);
    vln_config_set_controller_use_ssl(cfg, 1);
    vln_config_set_controller_certificate_file(cfg, caFile);
    vln_config_set_flush_metrics_on_shutdown(cfg, 0);
    return cfg;
}

static int add_context(int context, long generation) {
    char name[32];
    char node[48];
    snprintf(name, sizeof name, "context-%d", context);
    snprintf(node, sizeof node, "node-%d-%ld", context, generation);
    vln_context_config* cfg = vln_context_config_init(name);
    vln_context_config_set_node_name(cfg, node);
    vln_context_config_set_controller_host(cfg, host);
    vln_context_config_set_controller_port(cfg, (uint16_t)atoi(port));
    vln_context_config_set_controller_account(cfg, "acme");
    vln_context_config_set_controller_access_key(cfg, "agent-access-key");
    vln_context_config_set_controller_use_ssl(cfg, 1);
    vln_context_config_set_controller_certificate_file(cfg, caFile);
    return vln_sdk_add_app_context(cfg);
}

/* Removes one context and adds it again under a new node name every 20 ms: its new agent
 * registers over a new connection. */
static void* churn_contexts(void* unused) {
    (void)unused;
    programThread = 1;
    const struct timespec pause = {0, 20000000};
    for (long generation = 1; !atomic_load(&stopChurning); ++generation) {
        const int context = (int)(generation % kContexts);
        char name[32];
        snprintf(name, sizeof name, "context-%d", context);
        vln_sdk_remove_app_context(name);
        add_context(context, generation);
        nanosleep(&pause, NULL);
    }
    return NULL;
}

/* A lock inherited held may keep the child's first HTTPS exchange, or its exit, waiting for ever:
 * the child goes on all the same, and says so as it ends. */
static void run_child(int index, int inits, int stuck) {
    atomic_store(&inChild, 1);
    static int inheritedHeld;
    inheritedHeld = atomic_load(&threadsHolding) != 0;
    atomic_store(&threadsHolding, 0);
    atomic_store(&locksStuck, stuck);
    if (!inits) {
        _exit(inheritedHeld ? kLockHeld : 0);
    }
    char directory[4096];
    make_child_log_directory(directory, sizeof directory, logDirectory, index);
    vln_config* cfg = configure(directory);
    vln_config_set_node_name(cfg, "web-child");
    if (stuck) {
        vln_config_set_init_timeout_ms(cfg, 3000);
    }
    if (vln_sdk_init(cfg) != 0) {
        _exit(kInitFailed);
    }
    /* Its term and exit come once a thread of its agent waits inside OpenSSL for good. */
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    const struct timespec pause = {0, 1000000};
    while (stuck && atomic_load(&threadsStuck) == 0) {
        if (elapsed_ms(&started) > kHoldWaitMs) {
            _exit(kNeverStuck);
        }
        nanosleep(&pause, NULL);
    }
    vln_sdk_term();
    exit(inheritedHeld ? kLockHeld : 0);
}

/* Asks a thread of the library for a hold and waits for it, up to the bound; whether it came. */
static int await_hold(void) {
    atomic_store(&holdWanted, 1);
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    const struct timespec pause = {0, 100000};
    while (!atomic_load(&holding)) {
        if (elapsed_ms(&started) > kHoldWaitMs) {
            atomic_store(&holdWanted, 0);
            return 0;
        }
        nanosleep(&pause, NULL);
    }
    return 1;
}

int main(int argc, char** argv) {
    programThread = 1;
    if (argc != 8 || (strcmp(argv[6], "hold") != 0 && strcmp(argv[6], "free") != 0 && strcmp(argv[6], "stuck") != 0) ||
        (strcmp(argv[7], "init") != 0 && strcmp(argv[7], "_exit") != 0)) {
        fprintf(stderr, "usage: %s <host> <port> <log directory> <CA file> <forks> <hold|free|stuck> <init|_exit>\n",
                argv[0]);
        return 2;
    }
    host = argv[1];
    port = argv[2];
    logDirectory = argv[3];
    caFile = argv[4];
    const int forks = atoi(argv[5]);
    const int holds = strcmp(argv[6], "hold") == 0;
    const int stuck = strcmp(argv[6], "stuck") == 0;
    const int inits = strcmp(argv[7], "init") == 0;
    if (forks < 1 || forks > kMostForks) {
        return 2;
    }
    alarm(kRunWatchdogSeconds);
    char parentLogs[4096];
    snprintf(parentLogs, sizeof parentLogs, "%s/parent", logDirectory);
    if (mkdir(parentLogs, 0700) != 0 || vln_sdk_init(configure(parentLogs)) != 0) {
        return 3;
    }
    for (int context = 0; context < kContexts && !stuck; ++context) {
        if (add_context(context, 0) != 0) {
            return 3;
        }
    }
    static atomic_long forkStartedAt;
    pthread_t watchdog;
    pthread_t churner;
    if (pthread_create(&watchdog, NULL, watch_forks, &forkStartedAt) != 0 ||
        (!stuck && pthread_create(&churner, NULL, churn_contexts, NULL) != 0)) {
        return 3;
    }
    int held = 0;
    int hung = 0;
    int failed = 0;
    int holdsMet = 0;
    long worstForkUs = 0;
    long worstChildMs = 0;
    /* Up to kChildrenAtOnce children run while the parent forks the next ones (one with "stuck",
     * whose child holds its agent's threads for good). */
    const int atOnce = stuck ? 1 : kChildrenAtOnce;
    static pid_t running[kChildrenAtOnce];
    static struct timespec forkedAt[kChildrenAtOnce];
    for (int index = 0; index < forks + atOnce; ++index) {
        const int slot = index % atOnce;
        if (index >= atOnce && running[slot] > 0) {
            /* The bound runs from the child's fork. */
            const long bound = (stuck ? kStuckChildHangMs : kChildHangMs) - elapsed_ms(&forkedAt[slot]);
            int exitStatus = 0;
            const long outcome = await_child_exit(running[slot], index - atOnce, bound > 0 ? bound : 0, &exitStatus);
            const long took = elapsed_ms(&forkedAt[slot]);
            running[slot] = 0;
            hung += outcome == kChildHung;
            failed += outcome == kChildFailed;
            if (outcome >= 0) {
                worstChildMs = took > worstChildMs ? took : worstChildMs;
                held += exitStatus == kLockHeld;
                if (exitStatus != 0 && exitStatus != kLockHeld) {
                    fprintf(stderr, "child %d exited with %d\n", index - atOnce, exitStatus);
                    ++failed;
                }
            }
        }
        if (index >= forks) {
            continue;
        }
        holdsMet += holds && await_hold();
        clock_gettime(CLOCK_MONOTONIC, &forkedAt[slot]);
        atomic_fetch_add(&forksBegun, 1);
        const pid_t pid = watched_fork(&forkStartedAt);
        if (pid == 0) {
            run_child(index, inits, stuck);
        }
        const long forkUs = microseconds_since(&forkedAt[slot]);
        worstForkUs = forkUs > worstForkUs ? forkUs : worstForkUs;
        if (pid < 0) {
            ++failed;
            continue;
        }
        running[slot] = pid;
    }
    atomic_store(&stopChurning, 1);
    if (!stuck) {
        pthread_join(churner, NULL);
    }
    vln_sdk_term();
    printf("forks=%d held=%d hung=%d failed=%d holds=%d worst_fork_us=%ld worst_child_ms=%ld\n", forks, held, hung,
           failed, holdsMet, worstForkUs, worstChildMs);
    return held == 0 && hung == 0 && failed == 0 && (!holds || holdsMet == forks) ? 0 : 1;
}
