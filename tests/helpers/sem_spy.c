/* sem_spy.so, preloaded into a program that uses the library: watches the
 * key-file lock's semaphore from inside the process.
 *
 *   ZAVO_SPY_STOP_AFTER_CREATE=1  the process stops itself (SIGSTOP) right
 *                                 after the semget that created the set,
 *                                 before anything else happens to it
 *   ZAVO_SPY_STOP_AFTER_TAKE=1    the process stops itself right after it
 *                                 first lowers the lock's count, before the
 *                                 library goes on to the file lock
 *   ZAVO_SPY_HOLDER=PATH          each process that lowers the lock's count
 *                                 creates PATH exclusively until it raises
 *                                 the count again; one that finds PATH there
 *                                 already appends its pid to PATH.overlap,
 *                                 so two holders at once leave that file
 *
 * Only operations on semaphore 0 by one sembuf count: lowering by 1 takes
 * the lock, raising by 1 gives it back. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

static void note_taken(void)
{
    const char *path = getenv("ZAVO_SPY_HOLDER");
    if (path == NULL)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        return;
    }
    char overlap[4096];
    snprintf(overlap, sizeof(overlap), "%s.overlap", path);
    fd = open(overlap, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char line[32];
        int n = snprintf(line, sizeof(line), "%d\n", (int)getpid());
        (void)!write(fd, line, (size_t)n);
        close(fd);
    }
}

static void note_given_back(void)
{
    const char *path = getenv("ZAVO_SPY_HOLDER");
    if (path != NULL)
        unlink(path);
}

static int takes(const struct sembuf *ops, size_t n)
{
    return n == 1 && ops[0].sem_num == 0 && ops[0].sem_op == -1;
}

static int gives_back(const struct sembuf *ops, size_t n)
{
    return n == 1 && ops[0].sem_num == 0 && ops[0].sem_op == 1;
}

int semget(key_t key, int nsems, int flags)
{
    static int (*real)(key_t, int, int);
    if (real == NULL)
        real = (int (*)(key_t, int, int))dlsym(RTLD_NEXT, "semget");
    int id = real(key, nsems, flags);
    if (id >= 0 && (flags & IPC_CREAT) && (flags & IPC_EXCL) &&
        getenv("ZAVO_SPY_STOP_AFTER_CREATE") != NULL) {
        int saved = errno;
        raise(SIGSTOP);
        errno = saved;
    }
    return id;
}

int semtimedop(int id, struct sembuf *ops, size_t n, const struct timespec *timeout)
{
    static int (*real)(int, struct sembuf *, size_t, const struct timespec *);
    if (real == NULL)
        real = (int (*)(int, struct sembuf *, size_t, const struct timespec *))dlsym(RTLD_NEXT,
                                                                                     "semtimedop");
    if (gives_back(ops, n))
        note_given_back();
    int rc = real(id, ops, n, timeout);
    if (rc == 0 && takes(ops, n)) {
        static int stopped;
        int saved = errno;
        note_taken();
        if (!stopped && getenv("ZAVO_SPY_STOP_AFTER_TAKE") != NULL) {
            stopped = 1;
            raise(SIGSTOP);
        }
        errno = saved;
    }
    return rc;
}

int semop(int id, struct sembuf *ops, size_t n)
{
    return semtimedop(id, ops, n, NULL);
}
