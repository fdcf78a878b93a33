/* A C application that logs to standard error (level TRACE) while standard error is a full pipe
 * nobody reads. One thread calls the library without pause; meanwhile the main thread forks, and
 * then calls the library 2,000 times, each transaction's begin and end logging: the fork and
 * every call must return within <bound ms>. Then the pipe is read to its end: the lines dropped
 * while it was full must be reported ("Dropped <n> log lines that came too fast or that a write
 * refused"). A run that hangs ends by SIGALRM. Prints
 * "fork_ms=<ms> worst_call_ms=<ms> dropped_reported=<0|1>" and exits with 0 when all held.
 * Usage: stalled_console <host> <port> <bound ms> */
#define _GNU_SOURCE /* pipe2 (stalled_pipe.h), the writer-preferring read/write lock (fork_callers.h) */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "fork_callers.h"
#include "fork_watch.h"
#include "node_config.h"
#include "stalled_pipe.h"
#include "velanor.h"

enum {
    kCalls = 2000,
    kHangMs = 10000,
    kRunWatchdogSeconds = 300,
    /* Room kept of what was read before, so that a report cut in two reads is still found. */
    kKeptBytes = 128,
};

static const char* const kDroppedReport = "Dropped ";
static const char* const kDroppedReportEnd = " log lines that came too fast or that a write refused";

static int readEnd = -1;
static int droppedReported;

/* Reads the pipe to its end, looking for the report of the dropped lines. */
static void* read_to_end(void* unused) {
    (void)unused;
    char text[kKeptBytes + 4096];
    size_t kept = 0;
    for (ssize_t got; (got = read(readEnd, text + kept, sizeof text - kept)) > 0;) {
        const size_t held = kept + (size_t)got;
        const char* report = memmem(text, held, kDroppedReport, strlen(kDroppedReport));
        if (report != NULL &&
            memmem(report, held - (size_t)(report - text), kDroppedReportEnd, strlen(kDroppedReportEnd)) != NULL) {
            droppedReported = 1;
        }
        kept = held < kKeptBytes ? held : kKeptBytes;
        memmove(text, text + held - kept, kept);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <host> <port> <bound ms>\n", argv[0]);
        return 2;
    }
    alarm(kRunWatchdogSeconds);
    const long boundUs = atol(argv[3]) * 1000;
    struct stalled_pipe stalled;
    if (stall_standard_error(&stalled) != 0) {
        return 2;
    }
    readEnd = stalled.readEnd;
    vln_config* cfg = configure_node(argv[1], argv[2], "__console__");
    vln_config_set_init_timeout_ms(cfg, 0);
    vln_config_set_flush_metrics_on_shutdown(cfg, 0);
    vln_config_set_logging_min_level(cfg, VLN_LOG_LEVEL_TRACE);
    if (vln_sdk_init(cfg) != 0) {
        return 1;
    }
    pthread_t caller;
    if (pthread_create(&caller, NULL, call_until_stopped, NULL) != 0) {
        return 3;
    }
    const struct timespec settle = {0, 50000000};
    nanosleep(&settle, NULL);

    struct timespec forkStarted;
    clock_gettime(CLOCK_MONOTONIC, &forkStarted);
    const pid_t child = fork();
    if (child == 0) {
        inChild = 1;
        _exit(0);
    }
    const long forkUs = microseconds_since(&forkStarted);
    if (child < 0 || await_child(child, 0, kHangMs) < 0) {
        return 4;
    }

    long worstCallUs = 0;
    for (int i = 0; i < kCalls; ++i) {
        struct timespec callStarted;
        clock_gettime(CLOCK_MONOTONIC, &callStarted);
        vln_bt_end(vln_bt_begin("checkout", NULL));
        const long took = microseconds_since(&callStarted);
        worstCallUs = took > worstCallUs ? took : worstCallUs;
    }

    pthread_t reader;
    if (pthread_create(&reader, NULL, read_to_end, NULL) != 0) {
        return 3;
    }
    atomic_store(&stopCalling, 1);
    pthread_join(caller, NULL);
    vln_sdk_term();
    if (release_standard_error(&stalled) != 0) {
        return 2;
    }
    pthread_join(reader, NULL);
    printf("fork_ms=%.1f worst_call_ms=%.1f dropped_reported=%d\n", forkUs / 1000.0, worstCallUs / 1000.0,
           droppedReported);
    return forkUs <= boundUs && worstCallUs <= boundUs && droppedReported ? 0 : 1;
}
