/* A C application that forks 20 children one after the other while its agent runs, each ending
 * in one way: "exit" (the library's exit-time term runs in the child), "_exit", "term"
 * (vln_sdk_term, then exit) or "init" (vln_sdk_init again as node "web-child", one transaction,
 * vln_sdk_term, then exit). With <calling 1> four threads of the parent call the library all the
 * while, so that forks catch them inside calls and holding the library's locks (under
 * AddressSanitizer only between two calls, below). Every child
 * first checks that its calls are refused; a child that does not end within the watchdog's bound
 * is killed and fails the run. After the children the parent prints "forked" and runs transactions
 * named "after-forks" until its standard input ends, so that its uploads show it went on as
 * before. Prints "children=<n> within_second=<n> longest_ms=<ms>" and exits with 0 when every
 * child ended with 0 within the bound.
 * Usage: fork_children <host> <port> <log directory> <exit|_exit|term|init> <calling 0|1> */
#define _GNU_SOURCE /* the writer-preferring kind of read/write lock */
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "node_config.h"
#include "velanor.h"

enum {
    kChildren = 20,
    kCallers = 4,
    /* The bound after which a child counts as hung. A child ends in milliseconds, its exit's
     * static destructors included, but one that initialises again waits for the controller's
     * answer: under AddressSanitizer on a machine loaded to two or three times its cores such
     * children took 4 to 6 s, and one passed 10 s. A hang lasts for ever, so a generous bound
     * catches the same faults and costs time only when one is there. */
    kWatchdogMs = 60000,
    kSecondMs = 1000,
};

/* Exit statuses of a child that did not do what it should. */
enum { kNotRefused = 4, kInitFailed = 5, kNoTransaction = 6, kUnknownMode = 7 };

/* AddressSanitizer's allocator (clang 14) takes no part in fork: a child forked while another
 * thread holds one of its locks waits for it forever at its first allocation, whatever the
 * program does. Under it the callers are held between two calls for the fork instant, which
 * keeps their allocations, by far the most, out of it; the agent's own threads cannot be held,
 * so the test runs no "init" child under it (one that starts an agent again allocates the most). */
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOLD_CALLERS_AT_FORK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HOLD_CALLERS_AT_FORK 1
#endif

static pthread_rwlock_t forkGate;

static atomic_int stopCalling;
static atomic_int roundsDone;
static int inChild;

/* LeakSanitizer cannot check a child forked from a threaded process: it takes the parent's
 * threads for live ones it failed to stop, and what only their stacks held for lost. The
 * parent is checked as usual. */
int __lsan_is_turned_off(void) { return inChild; }

static void* call_until_stopped(void* unused) {
    (void)unused;
    while (!atomic_load(&stopCalling)) {
#ifdef HOLD_CALLERS_AT_FORK
        pthread_rwlock_rdlock(&forkGate);
#endif
        vln_bt_handle bt = vln_bt_begin("checkout", NULL);
        vln_exitcall_handle call = vln_exitcall_begin(bt, "inventory");
        vln_exitcall_end(call);
        vln_bt_end(bt);
#ifdef HOLD_CALLERS_AT_FORK
        pthread_rwlock_unlock(&forkGate);
#endif
        atomic_fetch_add(&roundsDone, 1);
    }
    return NULL;
}

static long elapsed_ms(const struct timespec* since) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since->tv_sec) * 1000 + (now.tv_nsec - since->tv_nsec) / 1000000;
}

static void run_child(const char* mode, char** argv) {
    inChild = 1;
    /* The parent's agent is over here: calls are refused until an init of the child's own. */
    if (vln_bt_begin("checkout", NULL) != NULL) {
        _exit(kNotRefused);
    }
    if (strcmp(mode, "exit") == 0) {
        exit(0);
    }
    if (strcmp(mode, "_exit") == 0) {
        _exit(0);
    }
    if (strcmp(mode, "term") == 0) {
        vln_sdk_term();
        exit(0);
    }
    if (strcmp(mode, "init") == 0) {
        vln_config* cfg = configure_node(argv[1], argv[2], argv[3]);
        vln_config_set_node_name(cfg, "web-child");
        vln_config_set_flush_metrics_on_shutdown(cfg, 0);
        if (vln_sdk_init(cfg) != 0) {
            _exit(kInitFailed);
        }
        vln_bt_handle bt = vln_bt_begin("checkout", NULL);
        if (bt == NULL) {
            _exit(kNoTransaction);
        }
        vln_bt_end(bt);
        vln_sdk_term();
        exit(0);
    }
    _exit(kUnknownMode);
}

/* Waits for the child up to the watchdog's bound; kills it past that. Returns its time in
 * milliseconds, or -1 when it failed or hung. */
static long await_child(pid_t pid, int index) {
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    const struct timespec pause = {0, 1000000};
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        const long took = elapsed_ms(&started);
        if (ended == pid) {
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "child %d ended with status %d\n", index, status);
                return -1;
            }
            return took;
        }
        if (ended < 0 || took > kWatchdogMs) {
            fprintf(stderr, "child %d did not end within %d ms\n", index, kWatchdogMs);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        nanosleep(&pause, NULL);
    }
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s <host> <port> <log directory> <exit|_exit|term|init> <calling 0|1>\n", argv[0]);
        return 2;
    }
    const char* mode = argv[4];
    vln_config* cfg = configure_node(argv[1], argv[2], argv[3]);
    vln_config_set_flush_metrics_on_shutdown(cfg, 0);
    if (vln_sdk_init(cfg) != 0) {
        return 1;
    }
    vln_backend_declare("HTTP", "inventory");
    vln_backend_set_identifying_property("inventory", "HOST", "inventory.example");
    vln_backend_add("inventory");

    pthread_rwlockattr_t gateKind;
    pthread_rwlockattr_init(&gateKind);
    /* The fork waits for the callers' current round, not for them to pause all at once. */
    pthread_rwlockattr_setkind_np(&gateKind, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&forkGate, &gateKind);
    pthread_t callers[kCallers];
    const int calling = atoi(argv[5]);
    for (int i = 0; calling && i < kCallers; ++i) {
        if (pthread_create(&callers[i], NULL, call_until_stopped, NULL) != 0) {
            return 3;
        }
    }
    const struct timespec pause = {0, 1000000};
    while (calling && atomic_load(&roundsDone) < 100) {
        nanosleep(&pause, NULL);
    }

    int withinSecond = 0;
    int failed = 0;
    long longest = 0;
    for (int i = 0; i < kChildren; ++i) {
        fflush(NULL);
#ifdef HOLD_CALLERS_AT_FORK
        pthread_rwlock_wrlock(&forkGate);
#endif
        const pid_t pid = fork();
        if (pid == 0) {
            run_child(mode, argv);
        }
#ifdef HOLD_CALLERS_AT_FORK
        pthread_rwlock_unlock(&forkGate);
#endif
        const long took = pid > 0 ? await_child(pid, i) : -1;
        if (took < 0) {
            ++failed;
            continue;
        }
        withinSecond += took <= kSecondMs;
        longest = took > longest ? took : longest;
    }

    atomic_store(&stopCalling, 1);
    for (int i = 0; calling && i < kCallers; ++i) {
        pthread_join(callers[i], NULL);
    }
    printf("forked\n");
    fflush(stdout);
    /* A transaction first seen now: only the parent's agent, going on, registers it. */
    struct pollfd input = {STDIN_FILENO, POLLIN, 0};
    while (poll(&input, 1, 10) == 0) {
        vln_bt_end(vln_bt_begin("after-forks", NULL));
    }
    vln_sdk_term();
    printf("children=%d within_second=%d longest_ms=%ld\n", kChildren - failed, withinSecond, longest);
    return failed == 0 ? 0 : 1;
}
