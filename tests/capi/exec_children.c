/* A C application that runs other programs while its agent works: it notes the descriptors it
 * holds before vln_sdk_init, starts the agent (logging at DEBUG) and a thread that begins a
 * transaction under a new name every 20 ms, so that the agent logs and registers new names with
 * the controller all the while, then fork+execs the checker (list_descriptors.c) <programs> times,
 * going on until <seconds> have passed since init so that timed uploads come among the runs. The
 * checker lists each descriptor it was started with that the host did not hold before init.
 * Prints "programs=<n> holding=<n>", then "leaked=<programs> <descriptor>" for each descriptor the
 * checkers listed ("sanitizer=" for those of the sanitizers' runtime, which "holding" leaves out),
 * and exits with 0 when every checker ran.
 * Usage: exec_children <host> <port> <log directory> <checker> <programs> <seconds> */
#define _GNU_SOURCE /* pipe2 */
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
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
    kListCapacity = 4096,
    kKinds = 64,
    kKindLength = 256,
};

/* The descriptors the process holds now, comma-separated. */
static int list_own_descriptors(char* list, size_t capacity) {
    DIR* listing = opendir("/proc/self/fd");
    if (listing == NULL) {
        return 0;
    }
    size_t used = 0;
    list[0] = '\0';
    for (struct dirent* entry; (entry = readdir(listing)) != NULL;) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(listing)) {
            continue;
        }
        const int written = snprintf(list + used, capacity - used, "%s%s", used > 0 ? "," : "", entry->d_name);
        if (written < 0 || (size_t)written >= capacity - used) {
            closedir(listing);
            return 0;
        }
        used += (size_t)written;
    }
    closedir(listing);
    return 1;
}

/* The runtime of AddressSanitizer and UBSan opens descriptors without close-on-exec, on any thread
 * at any time: a pipe for each check that memory is readable (UBSan's check of an object's dynamic
 * type makes one) and the process's memory map. A program may catch one; they are not the
 * library's, and are listed apart. Builds without the sanitizers count every descriptor. */
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZER_RUNTIME 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SANITIZER_RUNTIME 1
#endif

static int opened_by_sanitizer_runtime(const char* line) {
#ifdef SANITIZER_RUNTIME
    const char* const maps = "/maps";
    const size_t length = strlen(line);
    return strncmp(line, "pipe:", 5) == 0 || (strncmp(line, "/proc/", 6) == 0 && length > strlen(maps) &&
                                              strcmp(line + length - strlen(maps), maps) == 0);
#else
    (void)line;
    return 0;
#endif
}

/* Each descriptor the checkers listed, with the count of the programs that held it, and whether
 * the sanitizers' runtime opened it. */
static char kinds[kKinds][kKindLength];
static int kindPrograms[kKinds];
static int kindCount;

static void count_kind(const char* line) {
    for (int i = 0; i < kindCount; ++i) {
        if (strcmp(kinds[i], line) == 0) {
            ++kindPrograms[i];
            return;
        }
    }
    if (kindCount < kKinds) {
        snprintf(kinds[kindCount], kKindLength, "%s", line);
        kindPrograms[kindCount++] = 1;
    }
}

/* Reads what one checker wrote, a line per descriptor, once it ended: the pipe does not block.
 * Returns 1 when it listed any that the sanitizers' runtime did not open. */
static int read_report(int from) {
    static char text[1 << 16];
    size_t used = 0;
    for (ssize_t got; used < sizeof text - 1 && (got = read(from, text + used, sizeof text - 1 - used)) > 0;) {
        used += (size_t)got;
    }
    text[used] = '\0';
    int holding = 0;
    for (char* line = strtok(text, "\n"); line != NULL; line = strtok(NULL, "\n")) {
        count_kind(line);
        holding = holding || !opened_by_sanitizer_runtime(line);
    }
    return holding;
}

static atomic_int stopNaming;

/* A transaction under a new name every 20 ms: the agent registers the new names with the
 * controller at its next turn. */
static void* name_transactions(void* unused) {
    (void)unused;
    const struct timespec pause = {0, 20000000};
    for (int named = 0; !atomic_load(&stopNaming); ++named) {
        char name[32];
        snprintf(name, sizeof name, "checkout-%d", named);
        vln_bt_end(vln_bt_begin(name, NULL));
        nanosleep(&pause, NULL);
    }
    return NULL;
}

static long elapsed_ms(const struct timespec* since) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since->tv_sec) * 1000 + (now.tv_nsec - since->tv_nsec) / 1000000;
}

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: %s <host> <port> <log directory> <checker> <programs> <seconds>\n", argv[0]);
        return 2;
    }
    static char heldBefore[kListCapacity];
    if (!list_own_descriptors(heldBefore, sizeof heldBefore)) {
        return 3;
    }
    const int programs = atoi(argv[5]);
    const long leastMs = atol(argv[6]) * 1000;
    vln_config* cfg = configure_node(argv[1], argv[2], argv[3]);
    vln_config_set_logging_min_level(cfg, VLN_LOG_LEVEL_DEBUG);
    vln_config_set_flush_metrics_on_shutdown(cfg, 0);
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    if (vln_sdk_init(cfg) != 0) {
        return 1;
    }
    pthread_t namer;
    if (pthread_create(&namer, NULL, name_transactions, NULL) != 0) {
        return 4;
    }

    int report[2];
    if (pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
        return 5;
    }
    char* checker[] = {argv[4], heldBefore, NULL};
    int ran = 0;
    int holding = 0;
    int failed = 0;
    while (ran < programs || elapsed_ms(&started) < leastMs) {
        const pid_t pid = fork();
        if (pid == 0) {
            /* Standard output, which the host held before init, becomes the report's pipe. */
            if (dup2(report[1], STDOUT_FILENO) == STDOUT_FILENO) {
                execv(checker[0], checker);
            }
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "checker %d ended with status %d\n", ran, status);
            ++failed;
        }
        ++ran;
        holding += read_report(report[0]);
    }
    atomic_store(&stopNaming, 1);
    pthread_join(namer, NULL);
    vln_sdk_term();
    printf("programs=%d holding=%d\n", ran, holding);
    for (int i = 0; i < kindCount; ++i) {
        printf("%s=%d %s\n", opened_by_sanitizer_runtime(kinds[i]) ? "sanitizer" : "leaked", kindPrograms[i], kinds[i]);
    }
    return failed == 0 ? 0 : 1;
}
