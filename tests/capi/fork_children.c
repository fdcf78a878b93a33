/* A C application that forks 20 children one after the other while its agent runs, each ending
 * in one way: "exit" (the library's exit-time term runs in the child), "_exit", "term"
 * (vln_sdk_term, then exit) or "init" (vln_sdk_init again as node "web-child", one transaction,
 * vln_sdk_term, then exit). With <calling 1> four threads of the parent call the library all the
 * while, so that forks catch them inside calls and holding the library's locks (under
 * AddressSanitizer only between two calls, fork_callers.h). Every child first checks that its calls are refused; a
 * child that does not end within the watchdog's bound is killed and fails the run. After the children the parent prints
 * "forked" and runs transactions named "after-forks" until its standard input ends, so that its uploads show it went on
 * as before. Prints "children=<n> within_second=<n> longest_ms=<ms>" and exits with 0 when every child ended with 0
 * within the bound. Usage: fork_children <host> <port> <log directory> <exit|_exit|term|init> <calling 0|1> */
#define _GNU_SOURCE /* the writer-preferring kind of read/write lock (fork_callers.h) */
#include <poll.h>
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
    kChildren = 20,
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
    const int calling = atoi(argv[5]);
    if (calling && !start_callers()) {
        return 3;
    }

    int withinSecond = 0;
    int failed = 0;
    long longest = 0;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t pid = fork_among_callers();
        if (pid == 0) {
            run_child(mode, argv);
        }
        const long took = pid > 0 ? await_child(pid, i, kWatchdogMs) : -1;
        if (took < 0) {
            ++failed;
            continue;
        }
        withinSecond += took <= kSecondMs;
        longest = took > longest ? took : longest;
    }

    stop_callers();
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
