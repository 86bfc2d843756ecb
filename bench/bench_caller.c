/* bench_caller OP: one service of the contention benchmark.  Started with the
 * library loaded, it says it is ready, waits for its start signal, calls OP
 * once, reports, and then stays alive until it is released, so that neither
 * its start nor its exit falls inside the measured time.
 *
 *   fd 3  start: the call begins when this pipe ends (or gives a byte)
 *   fd 4  report: one line "ready", then one line "RC KEY BEGIN END" after
 *         the call, BEGIN and END its start and end in microseconds of
 *         CLOCK_MONOTONIC
 *   fd 5  release: the program exits when this pipe ends
 *
 * OP: get-register (get, registering when no key is stored) or register. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zavocloudservice.h"

enum { kStartFd = 3, kReportFd = 4, kReleaseFd = 5 };

static double Microseconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

/* Returns when the pipe gives a byte or ends. */
static void WaitOn(int fd)
{
    char c;
    while (read(fd, &c, 1) < 0 && errno == EINTR) {
    }
}

/* One line, in one write: lines of all callers share the pipe, and writes of
 * less than PIPE_BUF bytes do not interleave. */
static int Report(const char *line, size_t length)
{
    ssize_t n;
    do {
        n = write(kReportFd, line, length);
    } while (n < 0 && errno == EINTR);
    return n == (ssize_t)length ? 0 : -1;
}

int main(int argc, char **argv)
{
    if (argc != 2 || (strcmp(argv[1], "get-register") != 0 && strcmp(argv[1], "register") != 0)) {
        fprintf(stderr, "usage: bench_caller get-register|register\n");
        return 2;
    }
    if (Report("ready\n", 6) != 0)
        return 1;
    WaitOn(kStartFd);
    char key[ZAVO_CLOUD_SERVICE_KEY_SIZE];
    double begin = Microseconds();
    int rc = strcmp(argv[1], "register") == 0 ? ZAVOCloudServiceRegisterApiKey(key)
                                              : ZAVOCloudServiceGetApiKey(key, 1);
    double end = Microseconds();
    char line[ZAVO_CLOUD_SERVICE_KEY_SIZE + 64];
    int length = snprintf(line, sizeof(line), "%d %s %.0f %.0f\n", rc, key, begin, end);
    if (length < 0 || (size_t)length >= sizeof(line) || Report(line, (size_t)length) != 0)
        return 1;
    WaitOn(kReleaseFd);
    return 0;
}
