/* Standard error a pipe filled to the brim that nobody reads, for the C programs that show what
 * the library does with a console that stalls. */
#ifndef VLN_TESTS_CAPI_STALLED_PIPE_H
#define VLN_TESTS_CAPI_STALLED_PIPE_H

/* Its includer defines _GNU_SOURCE first, for pipe2. */
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

struct stalled_pipe {
    int readEnd;
    int writeEnd;
    /* What the pipe held before standard error became it: what a reader skips first. */
    size_t fillerBytes;
};

/* Makes standard error a blocking pipe that is full; 0 on success, -1 otherwise. */
static int stall_standard_error(struct stalled_pipe* stalled) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0 || fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) {
        return -1;
    }
    char filler[4096];
    memset(filler, 'x', sizeof filler);
    stalled->fillerBytes = 0;
    for (ssize_t wrote; (wrote = write(ends[1], filler, sizeof filler)) > 0;) {
        stalled->fillerBytes += (size_t)wrote;
    }
    while (write(ends[1], filler, 1) > 0) {
        ++stalled->fillerBytes;
    }
    if (fcntl(ends[1], F_SETFL, 0) != 0 || dup2(ends[1], STDERR_FILENO) < 0) {
        return -1;
    }
    stalled->readEnd = ends[0];
    stalled->writeEnd = ends[1];
    return 0;
}

/* Makes standard error /dev/null and closes the pipe's write end: its reader reads to the end of
 * what the library wrote, once a write still under way returned. 0 on success, -1 otherwise. */
static int release_standard_error(const struct stalled_pipe* stalled) {
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet < 0 || dup2(quiet, STDERR_FILENO) < 0) {
        return -1;
    }
    close(quiet);
    close(stalled->writeEnd);
    return 0;
}

#endif
