/* A C application whose own fork handlers call the library, forking 20 children one after the
 * other while four of its threads call the library all the while. Its prepare, parent and child
 * handlers, registered with pthread_atfork "before" vln_sdk_init (first thing in main) or
 * "after" it, each end a null transaction (a refusal the SDK log writes at TRACE) and run a
 * transaction; in the child, where the parent's agent is over, the transaction is refused, and
 * with <child init> the child handler first initialises the child's own agent, whose transaction
 * the child then runs. A fork that does not return in the parent within 30 s ends the program
 * by SIGALRM; a child that does not end within 60 s is killed (one hung in a handler ends by
 * SIGALRM too). Prints
 * "forks=<n> longest_fork_ms=<ms> longest_child_ms=<ms>" and exits with 0 when every child
 * ended with 0 within the bound.
 * Usage: fork_handlers <host> <port> <log directory> <before|after> <child call|init> */
#define _GNU_SOURCE /* the writer-preferring kind of read/write lock (fork_callers.h) */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "fork_callers.h"
#include "fork_watch.h"
#include "node_config.h"
#include "velanor.h"

enum {
    kForks = 20,
    /* A fork returns in milliseconds, and a child ends in milliseconds, one that initialises
     * again once the controller answered (seconds under AddressSanitizer on a loaded machine);
     * a hang lasts for ever. */
    kForkWatchdogSeconds = 30,
    kWatchdogSeconds = 60,
    kWatchdogMs = kWatchdogSeconds * 1000,
};

/* Exit statuses of a child that did not do what it should. */
enum { kNotRefused = 4, kInitFailed = 5, kNoTransaction = 6 };

static char** arguments;
static int childInitialises;
/* What the child handler found, for the child to exit with once fork returned. */
static int childHandlerStatus;

/* Both refused in a child whose agent is not started; returns whether the transaction began. */
static int call_library(const char* name) {
    vln_bt_end(NULL);
    vln_bt_handle bt = vln_bt_begin(name, NULL);
    vln_bt_end(bt);
    return bt != NULL;
}

static void in_prepare(void) { call_library("in-prepare"); }

static void in_parent(void) { call_library("in-parent"); }

static void in_child(void) {
    inChild = 1;
    alarm(kWatchdogSeconds);
    if (call_library("in-child")) {
        childHandlerStatus = kNotRefused;
        return;
    }
    if (!childInitialises) {
        return;
    }
    vln_config* cfg = configure_node(arguments[1], arguments[2], arguments[3]);
    vln_config_set_node_name(cfg, "web-child");
    vln_config_set_flush_metrics_on_shutdown(cfg, 0);
    if (vln_sdk_init(cfg) != 0) {
        childHandlerStatus = kInitFailed;
    }
}

static void run_child(void) {
    if (childHandlerStatus != 0) {
        _exit(childHandlerStatus);
    }
    if (childInitialises && !call_library("child-after-fork")) {
        _exit(kNoTransaction);
    }
    vln_sdk_term();
#ifdef HOLD_CALLERS_AT_FORK
    /* The exit handlers free what the TLS library and the agent's first init made, through
     * AddressSanitizer's allocator, whose lock a thread of the parent's agent may have held at the
     * fork (a child hung there now and then); the other builds run them. */
    _exit(0);
#else
    exit(0);
#endif
}

static void register_handlers(void) {
    if (pthread_atfork(in_prepare, in_parent, in_child) != 0) {
        exit(3);
    }
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s <host> <port> <log directory> <before|after> <child call|init>\n", argv[0]);
        return 2;
    }
    arguments = argv;
    childInitialises = strcmp(argv[5], "init") == 0;
    const int before = strcmp(argv[4], "before") == 0;
    if (before) {
        register_handlers();
    }
    vln_config* cfg = configure_node(argv[1], argv[2], argv[3]);
    vln_config_set_flush_metrics_on_shutdown(cfg, 0);
    vln_config_set_logging_min_level(cfg, VLN_LOG_LEVEL_TRACE);
    if (vln_sdk_init(cfg) != 0) {
        return 1;
    }
    if (!before) {
        register_handlers();
    }
    if (!start_callers()) {
        return 3;
    }

    int failed = 0;
    long longestFork = 0;
    long longestChild = 0;
    for (int i = 0; i < kForks; ++i) {
        struct timespec forkStarted;
        clock_gettime(CLOCK_MONOTONIC, &forkStarted);
        alarm(kForkWatchdogSeconds);
        const pid_t pid = fork_among_callers();
        if (pid == 0) {
            run_child();
        }
        const long forkTook = elapsed_ms(&forkStarted);
        longestFork = forkTook > longestFork ? forkTook : longestFork;
        alarm(0);
        const long took = pid > 0 ? await_child(pid, i, kWatchdogMs) : -1;
        if (took < 0) {
            ++failed;
            continue;
        }
        longestChild = took > longestChild ? took : longestChild;
    }
    stop_callers();
    vln_sdk_term();
    printf("forks=%d longest_fork_ms=%ld longest_child_ms=%ld\n", kForks - failed, longestFork, longestChild);
    return failed == 0 ? 0 : 1;
}
