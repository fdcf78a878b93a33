/* What the C programs that fork share: the wait for a child that kills it past a bound, and for
 * those that fork many children under load, the watch that ends the run when a fork hangs and
 * the ordering of measured times. */
#ifndef VLN_TESTS_CAPI_FORK_WATCH_H
#define VLN_TESTS_CAPI_FORK_WATCH_H

#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* A fork takes milliseconds: this is a hang. */
enum { kForkHangMs = 10000 };

static inline long microseconds_since(const struct timespec* from) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - from->tv_sec) * 1000000 + (now.tv_nsec - from->tv_nsec) / 1000;
}

static inline long elapsed_ms(const struct timespec* since) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since->tv_sec) * 1000 + (now.tv_nsec - since->tv_nsec) / 1000000;
}

/* What await_child returns for a child that did not end with 0 within its bound. */
enum { kChildFailed = -1, kChildHung = -2 };

/* Waits for the child up to hangMs and kills it past that. Returns its time in milliseconds when
 * it exited (its exit status in *exitStatus), kChildHung when it was killed, kChildFailed when it
 * ended otherwise. */
static inline long await_child_exit(pid_t pid, int index, long hangMs, int* exitStatus) {
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    const struct timespec pause = {0, 1000000};
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        const long took = elapsed_ms(&started);
        if (ended == pid) {
            if (!WIFEXITED(status)) {
                fprintf(stderr, "child %d ended with status %d\n", index, status);
                return kChildFailed;
            }
            *exitStatus = WEXITSTATUS(status);
            return took;
        }
        if (ended < 0) {
            return kChildFailed;
        }
        if (took > hangMs) {
            fprintf(stderr, "child %d (pid %d) did not end within %ld ms\n", index, (int)pid, hangMs);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return kChildHung;
        }
        nanosleep(&pause, NULL);
    }
}

/* The same for a child that must exit with 0: kChildFailed when it exited otherwise. */
static inline long await_child(pid_t pid, int index, long hangMs) {
    int exitStatus = 0;
    const long took = await_child_exit(pid, index, hangMs, &exitStatus);
    if (took >= 0 && exitStatus != 0) {
        fprintf(stderr, "child %d exited with %d\n", index, exitStatus);
        return kChildFailed;
    }
    return took;
}

/* A thread's body: ends the run when a fork has not returned within its bound. Its argument is
 * the atomic_long the forking thread sets to the fork's start, in milliseconds of the monotonic
 * clock, and back to 0 once the fork returned. */
static inline void* watch_forks(void* forkStartedAt) {
    const atomic_long* started = forkStartedAt;
    const struct timespec pause = {0, 10000000};
    for (;;) {
        const long at = atomic_load(started);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (at != 0 && (now.tv_sec * 1000 + now.tv_nsec / 1000000) - at > kForkHangMs) {
            static const char report[] = "a fork did not return within its bound\n";
            (void)!write(STDOUT_FILENO, report, sizeof report - 1);
            _exit(1);
        }
        nanosleep(&pause, NULL);
    }
    return NULL;
}

/* Forks with the watch above told of the fork's start (the atomic_long it reads) until the fork
 * returned in the parent. The standard streams are flushed first, so that a child that writes to
 * them does not write what its parent had buffered as well. */
static inline pid_t watched_fork(atomic_long* forkStartedAt) {
    fflush(NULL);
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    atomic_store(forkStartedAt, started.tv_sec * 1000 + started.tv_nsec / 1000000);
    const pid_t pid = fork();
    if (pid != 0) {
        atomic_store(forkStartedAt, 0);
    }
    return pid;
}

/* The exit status of a child that could not make its log folder. */
enum { kNoDirectory = 8 };

/* Makes a child's own log folder, <parent>/<index>, into directory; a child that cannot ends with
 * kNoDirectory. */
static inline void make_child_log_directory(char* directory, size_t size, const char* parent, int index) {
    snprintf(directory, size, "%s/%d", parent, index);
    if (mkdir(directory, 0700) != 0) {
        _exit(kNoDirectory);
    }
}

/* qsort's order of longs. */
static inline int by_value(const void* left, const void* right) {
    const long a = *(const long*)left;
    const long b = *(const long*)right;
    return (a > b) - (a < b);
}

#endif
