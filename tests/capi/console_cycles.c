/* A C application that logs to standard error (level TRACE) while standard error is a full pipe
 * nobody reads, and starts and ends the SDK again and again: each cycle initialises, makes
 * transactions, each of whose begin and end logs (<first calls> in the first cycle, enough to fill
 * what may wait for standard error, <calls> in the others), and terms. After each cycle it prints
 * the threads of the process, the heap in use and the resident set:
 *   cycle=<n> threads=<n> heap=<bytes> rss=<bytes> ms=<milliseconds>
 * Then a reader drains the pipe; once the writer wrote again, one more cycle runs, whose term waits
 * for the lines the writer still holds; standard error becomes /dev/null and the reader reads to
 * the pipe's end.
 * It prints the records it read after the pipe's filler, the sum of the counts of the lines
 * reported dropped ("Dropped <n> log lines that came too fast or that a write refused") and the
 * lines where a record starts in the middle (one cut short, run together with the next):
 *   records=<n> dropped=<n> broken=<n>
 * and exits with 0. A run that hangs ends by SIGALRM.
 * Usage: console_cycles <host> <port> <cycles> <first calls> <calls> */
#define _GNU_SOURCE /* pipe2 (stalled_pipe.h) */
#include <dirent.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "node_config.h"
#include "process_memory.h"
#include "stalled_pipe.h"
#include "velanor.h"

enum {
    kRunWatchdogSeconds = 300,
    /* Year-month-day hours:minutes:seconds.microseconds and the bar after it. */
    kTimestampLength = 27,
    kLongestLine = 65536,
};

static const char* const kDroppedReport = "Dropped ";
static const char* const kDroppedReportEnd = " log lines that came too fast or that a write refused";

static struct stalled_pipe stalled;
static atomic_long recordsRead;
static long long droppedReported;
static long brokenLines;

static int threads_of_this_process(void) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == NULL) {
        return -1;
    }
    int count = 0;
    for (struct dirent* entry; (entry = readdir(tasks)) != NULL;) {
        count += entry->d_name[0] != '.';
    }
    closedir(tasks);
    return count;
}

static double now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

/* Whether the text starts with a time stamp: digits and separators at the places of
 * "2026-12-17 07:15:20.494604|". */
static int starts_with_timestamp(const char* text, size_t length) {
    static const char* const kShape = "dddd-dd-dd dd:dd:dd.dddddd|";
    if (length < kTimestampLength) {
        return 0;
    }
    for (size_t i = 0; i < kTimestampLength; ++i) {
        const int digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) {
            return 0;
        }
    }
    return 1;
}

/* Whether a record starts anywhere but at the line's start: the tail of a record cut short run
 * together with the next. (A record's message may go on over lines of its own.) */
static int joins_records(const char* line, size_t length) {
    for (size_t at = 1; at + kTimestampLength <= length; ++at) {
        if (starts_with_timestamp(line + at, length - at)) {
            return 1;
        }
    }
    return 0;
}

static void take_line(const char* line, size_t length) {
    if (joins_records(line, length)) {
        ++brokenLines;
        return;
    }
    if (!starts_with_timestamp(line, length)) {
        return;
    }
    atomic_fetch_add(&recordsRead, 1);
    const char* report = memmem(line, length, kDroppedReport, strlen(kDroppedReport));
    if (report != NULL && memmem(line, length, kDroppedReportEnd, strlen(kDroppedReportEnd)) != NULL) {
        droppedReported += atoll(report + strlen(kDroppedReport));
    }
}

/* Reads the pipe to its end, line by line, after the filler. */
static void* read_to_end(void* unused) {
    (void)unused;
    static char line[kLongestLine];
    size_t held = 0;
    size_t fillerLeft = stalled.fillerBytes;
    char buffer[4096];
    for (ssize_t got; (got = read(stalled.readEnd, buffer, sizeof buffer)) > 0;) {
        size_t at = 0;
        for (; fillerLeft > 0 && at < (size_t)got; ++at) {
            --fillerLeft;
        }
        for (; at < (size_t)got; ++at) {
            if (buffer[at] == '\n') {
                take_line(line, held);
                held = 0;
            } else if (held < sizeof line) {
                line[held++] = buffer[at];
            }
        }
    }
    if (held > 0) {
        take_line(line, held);
    }
    return NULL;
}

static int run_cycle(const char* host, const char* port, long calls) {
    vln_config* cfg = configure_node(host, port, "__console__");
    vln_config_set_init_timeout_ms(cfg, 0);
    vln_config_set_flush_metrics_on_shutdown(cfg, 0);
    vln_config_set_logging_min_level(cfg, VLN_LOG_LEVEL_TRACE);
    if (vln_sdk_init(cfg) != 0) {
        return -1;
    }
    for (long i = 0; i < calls; ++i) {
        vln_bt_end(vln_bt_begin("checkout", NULL));
    }
    vln_sdk_term();
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s <host> <port> <cycles> <first calls> <calls>\n", argv[0]);
        return 2;
    }
    alarm(kRunWatchdogSeconds);
    const long cycles = atol(argv[3]);
    const long firstCalls = atol(argv[4]);
    const long calls = atol(argv[5]);
    if (stall_standard_error(&stalled) != 0) {
        return 2;
    }
    for (long cycle = 1; cycle <= cycles; ++cycle) {
        const double started = now_ms();
        if (run_cycle(argv[1], argv[2], cycle == 1 ? firstCalls : calls) != 0) {
            return 1;
        }
        printf("cycle=%ld threads=%d heap=%zu rss=%zu ms=%.1f\n", cycle, threads_of_this_process(), heap_in_use(),
               resident_bytes(), now_ms() - started);
    }

    pthread_t reader;
    if (pthread_create(&reader, NULL, read_to_end, NULL) != 0) {
        return 3;
    }
    /* A second record read: the writer is out of the write the terms gave up on, so the next term
     * waits for it again. */
    const struct timespec pause = {0, 1000000};
    while (atomic_load(&recordsRead) < 2) {
        nanosleep(&pause, NULL);
    }
    if (run_cycle(argv[1], argv[2], 0) != 0) {
        return 1;
    }
    if (release_standard_error(&stalled) != 0) {
        return 2;
    }
    pthread_join(reader, NULL);
    printf("records=%ld dropped=%lld broken=%ld\n", atomic_load(&recordsRead), droppedReported, brokenLines);
    return 0;
}
