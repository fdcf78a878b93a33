/* What the C programs that fork while their agent runs share: threads that call the library all
 * the while, so that forks catch them inside calls and holding the library's locks, the fork
 * that holds them between two calls where AddressSanitizer needs it. */
#ifndef VLN_TESTS_CAPI_FORK_CALLERS_H
#define VLN_TESTS_CAPI_FORK_CALLERS_H

/* Its includer defines _GNU_SOURCE first, for the writer-preferring kind of read/write lock. */
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "fork_watch.h"
#include "velanor.h"

enum { kCallers = 4 };

/* AddressSanitizer's allocator (clang 14) takes no part in fork: a child forked while another
 * thread holds one of its locks waits for it forever at its first allocation, whatever the
 * program does. Under it the callers are held between two calls for the fork instant, which
 * keeps their allocations, by far the most, out of it; the agent's own threads cannot be held,
 * so the tests run no child that initialises again under it (one that starts an agent again
 * allocates the most). */
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOLD_CALLERS_AT_FORK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HOLD_CALLERS_AT_FORK 1
#endif

static pthread_rwlock_t callersAtFork;
static pthread_t callers[kCallers];
static int callersStarted;
static atomic_int stopCalling;
static atomic_int roundsDone;
static int inChild;

/* LeakSanitizer cannot check a child forked from a threaded process: it takes the parent's
 * threads for live ones it failed to stop, and what only their stacks held for lost. The
 * parent is checked as usual. */
int __lsan_is_turned_off(void) { return inChild; }

static inline void* call_until_stopped(void* unused) {
    (void)unused;
    while (!atomic_load(&stopCalling)) {
#ifdef HOLD_CALLERS_AT_FORK
        pthread_rwlock_rdlock(&callersAtFork);
#endif
        vln_bt_handle bt = vln_bt_begin("checkout", NULL);
        vln_exitcall_handle call = vln_exitcall_begin(bt, "inventory");
        vln_exitcall_end(call);
        vln_bt_end(bt);
#ifdef HOLD_CALLERS_AT_FORK
        pthread_rwlock_unlock(&callersAtFork);
#endif
        atomic_fetch_add(&roundsDone, 1);
    }
    return NULL;
}

/* Declares the callers' backend and starts them; returns once they made 100 rounds, or 0 when
 * one could not start. */
static inline int start_callers(void) {
    vln_backend_declare("HTTP", "inventory");
    vln_backend_set_identifying_property("inventory", "HOST", "inventory.example");
    vln_backend_add("inventory");
    pthread_rwlockattr_t kind;
    pthread_rwlockattr_init(&kind);
    /* The fork waits for the callers' current round, not for them to pause all at once. */
    pthread_rwlockattr_setkind_np(&kind, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&callersAtFork, &kind);
    for (; callersStarted < kCallers; ++callersStarted) {
        if (pthread_create(&callers[callersStarted], NULL, call_until_stopped, NULL) != 0) {
            return 0;
        }
    }
    const struct timespec pause = {0, 1000000};
    while (atomic_load(&roundsDone) < 100) {
        nanosleep(&pause, NULL);
    }
    return 1;
}

static inline void stop_callers(void) {
    atomic_store(&stopCalling, 1);
    for (int i = 0; i < callersStarted; ++i) {
        pthread_join(callers[i], NULL);
    }
    callersStarted = 0;
}

/* fork, with the callers held between two calls where AddressSanitizer needs it. */
static inline pid_t fork_among_callers(void) {
    fflush(NULL);
#ifdef HOLD_CALLERS_AT_FORK
    pthread_rwlock_wrlock(&callersAtFork);
#endif
    const pid_t pid = fork();
#ifdef HOLD_CALLERS_AT_FORK
    if (pid != 0) {
        pthread_rwlock_unlock(&callersAtFork);
    }
#endif
    return pid;
}

#endif
