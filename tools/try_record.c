/* The last try's record and the service manager's status line (see
 * try_record.h). */
#define _GNU_SOURCE
/* 64-bit seconds on a 32-bit system too (glibc's time64 interface, which
 * needs the 64-bit file offsets the build sets): no time_t leaves here. */
#if defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64 && !defined(_TIME_BITS)
#define _TIME_BITS 64
#endif
#include "try_record.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "lock_holders.h"

#define RECORD_MAX 4096

/* The record's directory, opened without following a link at its name:
 * root's own and writable by no one else, or refused (EPERM). */
static int open_dir(int make)
{
    int made = make && mkdir(TRY_RECORD_DIR, 0755) == 0;
    if (make && !made && errno != EEXIST)
        return -1;
    int fd = open(TRY_RECORD_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    /* 0755 whatever the umask, as the record is 0644: status, run by
     * anyone, reads it.  Only the one this call made: a mode root gave
     * the directory on purpose is kept. */
    if (made && (st.st_mode & 07777) != 0755)
        (void)fchmod(fd, 0755);
    return fd;
}

/* `text` on one line: line breaks and other control characters become
 * blanks, so a server's words cannot forge a line of the record. */
static void one_line(char *text)
{
    for (char *p = text; *p != '\0'; p++)
        if ((unsigned char)*p < 0x20 || *p == 0x7f)
            *p = ' ';
}

int try_record_write(struct try_record *r)
{
    if (geteuid() != 0) {
        errno = EPERM;
        return -1;
    }
    struct timespec wall, boot;
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    r->time = (long long)wall.tv_sec;
    r->boot = (double)boot.tv_sec + (double)boot.tv_nsec / 1e9;
    r->pid = (long)getpid();
    struct zavo_proc_stat self;
    r->start = zavo_proc_stat_of(getpid(), &self) == 0 ? self.start_ticks : 0;
    one_line(r->cause);
    one_line(r->outcome);
    char text[RECORD_MAX];
    int n = snprintf(text, sizeof(text),
                     "version=1\ntime=%lld\nboot=%.3f\npid=%ld\nstart=%llu\ntries=%d\noutcome=%s\n"
                     "status=%ld\nnext=%ld\ncause=%s\n",
                     r->time, r->boot, r->pid, r->start, r->tries, r->outcome, r->status, r->next,
                     r->cause);
    if (n < 0 || (size_t)n >= sizeof(text)) {
        errno = EOVERFLOW;
        return -1;
    }
    int dir = open_dir(1);
    if (dir < 0)
        return -1;
    char tmp[64];
    snprintf(tmp, sizeof(tmp), ".%s.%ld", TRY_RECORD_FILE, r->pid);
    (void)unlinkat(dir, tmp, 0); /* a leftover of this pid's, long gone */
    int fd = openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    int rc = -1, saved = 0;
    if (fd >= 0) {
        /* 0644 whatever the umask: status, run by anyone, reads it. */
        if (fchmod(fd, 0644) == 0 && write(fd, text, (size_t)n) == n && close(fd) == 0 &&
            renameat(dir, tmp, dir, TRY_RECORD_FILE) == 0)
            rc = 0;
        else
            saved = errno;
        if (rc != 0) {
            (void)unlinkat(dir, tmp, 0);
            errno = saved;
        }
    }
    saved = errno;
    close(dir);
    errno = saved;
    return rc;
}

int try_record_read(struct try_record *r)
{
    memset(r, 0, sizeof(*r));
    r->next = -1;
    int dir = open_dir(0);
    if (dir < 0)
        return -1;
    int fd = openat(dir, TRY_RECORD_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(dir);
    if (fd < 0)
        return -1;
    char text[RECORD_MAX + 1];
    ssize_t n = read(fd, text, RECORD_MAX);
    close(fd);
    if (n < 0)
        return -1;
    text[n] = '\0';
    int version = 0;
    for (char *line = text, *next; *line != '\0'; line = next) {
        next = strchr(line, '\n');
        if (next == NULL) /* a record ends every line */
            break;
        *next++ = '\0';
        char *eq = strchr(line, '=');
        if (eq == NULL)
            continue;
        *eq = '\0';
        const char *v = eq + 1;
        if (strcmp(line, "version") == 0)
            version = atoi(v);
        else if (strcmp(line, "time") == 0)
            r->time = strtoll(v, NULL, 10);
        else if (strcmp(line, "boot") == 0)
            r->boot = strtod(v, NULL);
        else if (strcmp(line, "pid") == 0)
            r->pid = strtol(v, NULL, 10);
        else if (strcmp(line, "start") == 0)
            r->start = strtoull(v, NULL, 10);
        else if (strcmp(line, "tries") == 0)
            r->tries = atoi(v);
        else if (strcmp(line, "outcome") == 0)
            snprintf(r->outcome, sizeof(r->outcome), "%s", v);
        else if (strcmp(line, "status") == 0)
            r->status = strtol(v, NULL, 10);
        else if (strcmp(line, "next") == 0)
            r->next = strtol(v, NULL, 10);
        else if (strcmp(line, "cause") == 0)
            snprintf(r->cause, sizeof(r->cause), "%s", v);
    }
    if (version != 1 || r->outcome[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int try_record_writer_alive(const struct try_record *r)
{
    if (r->pid <= 0 || (kill((pid_t)r->pid, 0) != 0 && errno != EPERM))
        return 0;
    /* A killed tool's pid may be another process's since (wrapped, or
     * another user's): only the one that started when the writer did is
     * it.  A record without the start (an older tool's) has the pid only. */
    struct zavo_proc_stat now;
    if (r->start == 0)
        return 1;
    return zavo_proc_stat_of((pid_t)r->pid, &now) == 0 && now.start_ticks == r->start;
}

void try_status_notify(const char *text)
{
    const char *path = getenv("NOTIFY_SOCKET");
    struct sockaddr_un sa = {.sun_family = AF_UNIX};
    size_t len = path != NULL ? strlen(path) : 0;
    /* A path, or an abstract name written with a leading '@'. */
    if (len < 2 || len >= sizeof(sa.sun_path) || (path[0] != '/' && path[0] != '@'))
        return;
    memcpy(sa.sun_path, path, len);
    if (path[0] == '@')
        sa.sun_path[0] = '\0';
    char message[TRY_RECORD_CAUSE + 64];
    int n = snprintf(message, sizeof(message), "STATUS=%s", text);
    if (n < 0)
        return;
    if ((size_t)n >= sizeof(message))
        n = (int)sizeof(message) - 1;
    for (int i = 7; i < n; i++) /* one line: the manager reads "NAME=value" lines */
        if (message[i] == '\n')
            message[i] = ' ';
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    /* Never waited for: a manager that does not read its socket (or a
     * socket nobody reads) would hold every try and the deadline up, and
     * a status line that cannot go now is stale by the next one. */
    (void)sendto(fd, message, (size_t)n, MSG_NOSIGNAL | MSG_DONTWAIT, (struct sockaddr *)&sa,
                 (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len));
    close(fd);
}
