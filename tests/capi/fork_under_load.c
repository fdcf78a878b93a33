/* A C application whose eight threads call the library without pause, each call writing lines to
 * the SDK log (level TRACE), all of its threads pinned to one processor, so that the scheduler
 * often stops a thread in the middle of handing a line to the log and runs another: the main
 * thread forks 1,000 times among them. With <child init> each child, on every processor again,
 * starts an agent of its own (vln_sdk_init as node "web-child", its log in the directory
 * <log directory>/<n>), calls it, terms and waits until its log holds its lines (20 s at most); with
 * <child _exit> it ends at once. A fork that has not returned after 10 s, or a child that has not
 * ended after 60 s, fails the run, which then ends at once.
 * Prints "forks=<n> children_good=<n> worst_ms=<ms> median_ms=<ms>" and exits with 0 when every
 * child ended with 0.
 * Usage: fork_under_load <host> <port> <log directory> <init|_exit> */
#define _GNU_SOURCE /* sched_setaffinity */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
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
    kCallers = 8,
    kMostForks = 1000,
    /* A child's whole agent takes a fraction of a second: this is a hang. */
    kChildHangMs = 60000,
    kLogWaitMs = 20000,
    kChildrenAtOnce = 4,
    /* The whole run, should anything else hang. */
    kRunWatchdogSeconds = 1200,
};

/* Exit statuses of a child that did not do what it should. */
enum { kNotRefused = 4, kInitFailed = 5, kNoLog = 7 };

static pthread_t callers[kCallers];
static atomic_int stopCalling;
static atomic_int roundsDone;
static int inChild;

/* LeakSanitizer cannot check a child forked from a threaded process: it takes the parent's
 * threads for live ones it failed to stop. The parent is checked as usual. */
int __lsan_is_turned_off(void) { return inChild; }

static void* call_until_stopped(void* unused) {
    (void)unused;
    while (!atomic_load(&stopCalling)) {
        vln_bt_handle bt = vln_bt_begin("checkout", NULL);
        vln_exitcall_handle call = vln_exitcall_begin(bt, "inventory");
        vln_exitcall_end(call);
        vln_bt_end(bt);
        atomic_fetch_add(&roundsDone, 1);
    }
    return NULL;
}

/* Whether the file holds the text, read in pieces that overlap by the text's length. */
static int file_holds(const char* path, const char* text) {
    FILE* file = fopen(path, "re");
    if (file == NULL) {
        return 0;
    }
    const size_t length = strlen(text);
    char buffer[4096 + 1];
    size_t kept = 0;
    int found = 0;
    size_t got;
    while (!found && (got = fread(buffer + kept, 1, sizeof buffer - 1 - kept, file)) > 0) {
        const size_t filled = kept + got;
        buffer[filled] = '\0';
        found = strstr(buffer, text) != NULL;
        kept = filled < length ? filled : length;
        memmove(buffer, buffer + filled - kept, kept);
    }
    fclose(file);
    return found;
}

static void run_child(int index, const cpu_set_t* everyProcessor, char** argv) {
    inChild = 1;
    if (vln_bt_begin("checkout", NULL) != NULL) {
        _exit(kNotRefused);
    }
    if (strcmp(argv[4], "init") != 0) {
        _exit(0);
    }
    sched_setaffinity(0, sizeof *everyProcessor, everyProcessor);
    char directory[4096];
    make_child_log_directory(directory, sizeof directory, argv[3], index);
    vln_config* cfg = configure_node(argv[1], argv[2], directory);
    vln_config_set_node_name(cfg, "web-child");
    vln_config_set_logging_min_level(cfg, VLN_LOG_LEVEL_TRACE);
    vln_config_set_flush_metrics_on_shutdown(cfg, 0);
    vln_config_set_init_timeout_ms(cfg, 0);
    if (vln_sdk_init(cfg) != 0) {
        _exit(kInitFailed);
    }
    /* Refused or not, as the agent may not have registered yet: the call returns. */
    vln_bt_end(vln_bt_begin("child-checkout", NULL));
    /* Term writes out the lines the log's writer still holds. */
    vln_sdk_term();
    /* The log's writer thread may still be writing them out. */
    char log[4096 + 16];
    snprintf(log, sizeof log, "%s/sdk.0.log", directory);
    const struct timespec pause = {0, 10000000};
    for (int waited = 0; waited < kLogWaitMs; waited += 10) {
        if (file_holds(log, "Initializing Velanor Native SDK") && file_holds(log, "Terminating Velanor Native SDK")) {
            _exit(0);
        }
        nanosleep(&pause, NULL);
    }
    _exit(kNoLog);
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s <host> <port> <log directory> <init|_exit> <forks, at most 1000>\n", argv[0]);
        return 2;
    }
    const int forks = atoi(argv[5]);
    if (forks < 1 || forks > kMostForks) {
        return 2;
    }
    alarm(kRunWatchdogSeconds);
    cpu_set_t everyProcessor;
    if (sched_getaffinity(0, sizeof everyProcessor, &everyProcessor) != 0) {
        return 2;
    }
    /* Every thread made from here on, the agent's too, inherits the one processor. */
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &everyProcessor)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        return 2;
    }
    char parentLogs[4096];
    snprintf(parentLogs, sizeof parentLogs, "%s/parent", argv[3]);
    if (mkdir(parentLogs, 0700) != 0) {
        return 2;
    }
    vln_config* cfg = configure_node(argv[1], argv[2], parentLogs);
    vln_config_set_logging_min_level(cfg, VLN_LOG_LEVEL_TRACE);
    vln_config_set_flush_metrics_on_shutdown(cfg, 0);
    vln_config_set_init_timeout_ms(cfg, 0);
    if (vln_sdk_init(cfg) != 0) {
        return 1;
    }
    vln_backend_declare("HTTP", "inventory");
    vln_backend_set_identifying_property("inventory", "HOST", "inventory.example");
    vln_backend_add("inventory");
    for (int i = 0; i < kCallers; ++i) {
        if (pthread_create(&callers[i], NULL, call_until_stopped, NULL) != 0) {
            return 3;
        }
    }
    const struct timespec pause = {0, 1000000};
    while (atomic_load(&roundsDone) < 100) {
        nanosleep(&pause, NULL);
    }
    static atomic_long forkStartedAt;
    pthread_t watchdog;
    if (pthread_create(&watchdog, NULL, watch_forks, &forkStartedAt) != 0) {
        return 3;
    }

    /* Up to kChildrenAtOnce children run while the parent forks the next ones. */
    static long latencies[kMostForks];
    static pid_t running[kChildrenAtOnce];
    int good = 0;
    for (int i = 0; i < forks + kChildrenAtOnce; ++i) {
        const int slot = i % kChildrenAtOnce;
        if (i >= kChildrenAtOnce && running[slot] > 0) {
            good += await_child(running[slot], i - kChildrenAtOnce, kChildHangMs) >= 0;
        }
        if (i >= forks) {
            continue;
        }
        fflush(NULL);
        struct timespec started;
        clock_gettime(CLOCK_MONOTONIC, &started);
        atomic_store(&forkStartedAt, started.tv_sec * 1000 + started.tv_nsec / 1000000);
        const pid_t pid = fork();
        if (pid == 0) {
            run_child(i, &everyProcessor, argv);
        }
        latencies[i] = microseconds_since(&started);
        atomic_store(&forkStartedAt, 0);
        running[slot] = pid;
        if (pid < 0) {
            printf("fork %d failed: errno %d\n", i, errno);
        }
    }
    atomic_store(&stopCalling, 1);
    for (int i = 0; i < kCallers; ++i) {
        pthread_join(callers[i], NULL);
    }
    vln_sdk_term();
    qsort(latencies, forks, sizeof latencies[0], by_value);
    printf("forks=%d children_good=%d worst_ms=%.1f median_ms=%.2f\n", forks, good, latencies[forks - 1] / 1000.0,
           latencies[forks / 2] / 1000.0);
    return good == forks ? 0 : 1;
}
