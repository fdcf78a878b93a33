/* A C application whose SIGUSR1 handler forks, sent 200 times to one of four threads that call
 * the library without pause, each call writing a line to the SDK log (level TRACE), to files or,
 * with the log directory "__console__", to standard error (sent to /dev/null here). Each child
 * ends at once in the handler: with <child _exit> it calls _exit, with <child call> it first
 * calls the library (its calls are refused: the parent's agent is over there). Each fork must
 * return within <bound ms> of its signal; a fork that has not returned after 10 s or a child
 * that has not ended after 10 s fails the run, which then ends at once. Prints
 * "forks=<n> late=<n> worst_ms=<ms> median_ms=<ms>" and exits with 0 when every fork returned
 * within the bound and every child ended with 0.
 *
 * The C library's fork takes its allocator's locks: a handler that interrupted its thread inside
 * malloc or free would wait for that thread for ever, library or not. So this program's own
 * allocator functions hold a signal back while they run and raise it again as they return, where
 * the handler forks at once (not under AddressSanitizer, whose allocator takes no part in fork).
 * Usage: fork_from_signal <host> <port> <log directory> <_exit|call> <bound ms> */
#define _GNU_SOURCE /* the writer-preferring kind of read/write lock (fork_callers.h) */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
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
    kForks = 200,
    /* A fork or a child that takes this long hangs; each takes milliseconds. */
    kHangMs = 10000,
    /* The whole run, should anything else hang. */
    kRunWatchdogSeconds = 300,
};

/* Exit statuses of a child that did not do what it should. */
enum { kNotRefused = 4 };

#ifndef HOLD_CALLERS_AT_FORK
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);

/* How deep the thread is in the allocator, and whether it held the signal back meanwhile. */
static __thread int inAllocator;
static __thread int signalHeldBack;

static void enter_allocator(void) { ++inAllocator; }

static void leave_allocator(void) {
    if (--inAllocator == 0 && signalHeldBack) {
        signalHeldBack = 0;
        pthread_kill(pthread_self(), SIGUSR1);
    }
}

void* malloc(size_t size) {
    enter_allocator();
    void* const block = __libc_malloc(size);
    leave_allocator();
    return block;
}

void* calloc(size_t count, size_t size) {
    enter_allocator();
    void* const block = __libc_calloc(count, size);
    leave_allocator();
    return block;
}

void* realloc(void* old, size_t size) {
    enter_allocator();
    void* const block = __libc_realloc(old, size);
    leave_allocator();
    return block;
}

void* memalign(size_t alignment, size_t size) {
    enter_allocator();
    void* const block = __libc_memalign(alignment, size);
    leave_allocator();
    return block;
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** block, size_t alignment, size_t size) {
    *block = memalign(alignment, size);
    return *block != NULL || size == 0 ? 0 : ENOMEM;
}

void free(void* block) {
    enter_allocator();
    __libc_free(block);
    leave_allocator();
}

static int held_back_in_allocator(void) {
    if (inAllocator > 0) {
        signalHeldBack = 1;
        return 1;
    }
    return 0;
}
#else
static int held_back_in_allocator(void) { return 0; }
#endif

static int childCalls;
/* Set by the handler once its fork returned in the parent. */
static atomic_int forkReturned;
static pid_t forkedChild;
static struct timespec forkReturnedAt;

static void run_child(void) {
    inChild = 1;
    if (childCalls) {
        vln_bt_handle bt = vln_bt_begin("checkout", NULL);
        vln_exitcall_handle call = vln_exitcall_begin(bt, "inventory");
        vln_exitcall_end(call);
        vln_bt_end(bt);
        vln_bt_end(NULL);
        vln_sdk_term();
        if (bt != NULL) {
            _exit(kNotRefused);
        }
    }
    _exit(0);
}

static void fork_in_handler(int signal) {
    (void)signal;
    if (held_back_in_allocator()) {
        return;
    }
    const int savedErrno = errno;
    const pid_t pid = fork();
    if (pid == 0) {
        run_child();
    }
    clock_gettime(CLOCK_MONOTONIC, &forkReturnedAt);
    forkedChild = pid;
    atomic_store(&forkReturned, 1);
    errno = savedErrno;
}

static long microseconds_between(const struct timespec* from, const struct timespec* to) {
    return (to->tv_sec - from->tv_sec) * 1000000 + (to->tv_nsec - from->tv_nsec) / 1000;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s <host> <port> <log directory> <_exit|call> <bound ms>\n", argv[0]);
        return 2;
    }
    alarm(kRunWatchdogSeconds);
    childCalls = strcmp(argv[4], "call") == 0;
    const long boundUs = atol(argv[5]) * 1000;
    if (strcmp(argv[3], "__console__") == 0) {
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (quiet < 0 || dup2(quiet, STDERR_FILENO) < 0) {
            return 2;
        }
        close(quiet);
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = fork_in_handler;
    if (sigaction(SIGUSR1, &action, NULL) != 0) {
        return 2;
    }
    vln_config* cfg = configure_node(argv[1], argv[2], argv[3]);
    vln_config_set_flush_metrics_on_shutdown(cfg, 0);
    vln_config_set_logging_min_level(cfg, VLN_LOG_LEVEL_TRACE);
    if (vln_sdk_init(cfg) != 0) {
        return 1;
    }
    if (!start_callers()) {
        return 3;
    }

    static long latencies[kForks];
    int late = 0;
    const struct timespec pause = {0, 100000};
    for (int i = 0; i < kForks; ++i) {
        atomic_store(&forkReturned, 0);
        struct timespec signalled;
        clock_gettime(CLOCK_MONOTONIC, &signalled);
        pthread_kill(callers[i % kCallers], SIGUSR1);
        while (!atomic_load(&forkReturned)) {
            if (elapsed_ms(&signalled) > kHangMs) {
                /* Without stdio, which may wait for the allocator the hung fork holds. */
                char report[64];
                const int length = snprintf(report, sizeof report, "fork %d did not return within %d ms\n", i, kHangMs);
                (void)!write(STDOUT_FILENO, report, (size_t)length);
                _exit(1);
            }
            nanosleep(&pause, NULL);
        }
        latencies[i] = microseconds_between(&signalled, &forkReturnedAt);
        late += latencies[i] > boundUs;
        if (forkedChild < 0 || await_child(forkedChild, i, kHangMs) < 0) {
            printf("child %d failed or did not end within %d ms\n", i, kHangMs);
            fflush(stdout);
            _exit(1);
        }
    }
    stop_callers();
    vln_sdk_term();
    qsort(latencies, kForks, sizeof latencies[0], by_value);
    printf("forks=%d late=%d worst_ms=%.1f median_ms=%.2f\n", kForks, late, latencies[kForks - 1] / 1000.0,
           latencies[kForks / 2] / 1000.0);
    return late == 0 ? 0 : 1;
}
