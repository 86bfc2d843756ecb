/* The key-file lock: its System V semaphore set (read with IPC_STAT, GETVAL
 * and GETPID only, never operated on) and the flock on the key file, with
 * who holds them, in which state, and for how long. */
#define _GNU_SOURCE
#include "status_lock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "device_facts.h"
#include "status_checks.h"

/* A lock held longer than any registration takes (its two exchanges of at
 * most 30 s each) is stuck, whoever holds it. */
#define LOCK_HELD_TOO_LONG 60

const char *lock_holder_state_word(enum lock_holder_state state)
{
    switch (state) {
    case HOLDER_RUNNING:
        return "running";
    case HOLDER_STOPPED:
        return "stopped";
    case HOLDER_ZOMBIE:
        return "zombie";
    case HOLDER_GONE:
        break;
    }
    return "gone";
}

/* The state letter of a live thread of pid, or `ended` when none is left. */
static char live_thread_state(pid_t pid, char ended)
{
    char buf[512];
    int dir = zavo_proc_live_thread(pid);
    int fd = dir >= 0 ? openat(dir, "stat", O_RDONLY | O_CLOEXEC) : -1;
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
    if (fd >= 0)
        close(fd);
    if (dir >= 0)
        close(dir);
    if (n <= 0)
        return ended;
    buf[n] = '\0';
    const char *close_paren = strrchr(buf, ')');
    return close_paren != NULL && close_paren[1] == ' ' ? close_paren[2] : ended;
}

void lock_holder_describe(pid_t pid, struct lock_holder *h)
{
    char path[64], buf[1024];
    memset(h, 0, sizeof(*h));
    h->pid = pid;
    h->state = HOLDER_GONE;
    snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
    FILE *fp = pid > 0 ? fopen(path, "re") : NULL;
    if (fp == NULL)
        return;
    size_t n = fread(buf, 1, sizeof(buf) - 1, fp);
    fclose(fp);
    buf[n] = '\0';
    /* pid (comm) state ...: comm may hold spaces and parentheses. */
    char *open = strchr(buf, '('), *close = strrchr(buf, ')');
    if (open == NULL || close == NULL || close < open || close[1] != ' ')
        return;
    size_t len = (size_t)(close - open - 1);
    if (len >= sizeof(h->comm))
        len = sizeof(h->comm) - 1;
    memcpy(h->comm, open + 1, len);
    h->comm[len] = '\0';
    char state = close[2];
    /* That is the main thread's state: one that has ended is a zombie while
     * the process's other threads run on.  Theirs is the process's. */
    if (state == 'Z' || state == 'X')
        state = live_thread_state(pid, state);
    /* Asleep in a call counts as running: it goes on by itself. */
    if (state == 'T' || state == 't')
        h->state = HOLDER_STOPPED;
    else if (state == 'Z' || state == 'X')
        h->state = HOLDER_ZOMBIE;
    else
        h->state = HOLDER_RUNNING;
    /* Field 22, the start in clock ticks after boot, for the process's age. */
    char *p = close + 2;
    for (int field = 3; field < 22 && p != NULL; field++) {
        p = strchr(p, ' ');
        if (p != NULL)
            p++;
    }
    unsigned long long start = 0;
    double uptime = 0;
    FILE *up = fopen("/proc/uptime", "re");
    if (p != NULL && sscanf(p, "%llu", &start) == 1 && up != NULL &&
        fscanf(up, "%lf", &uptime) == 1)
        h->age = (long)(uptime - (double)start / (double)sysconf(_SC_CLK_TCK));
    if (up != NULL)
        fclose(up);
}

const char *lock_holder_text(const struct lock_holder *h, char *buf, size_t size)
{
    if (h->pid <= 0)
        snprintf(buf, size, "none");
    else if (h->state == HOLDER_GONE)
        snprintf(buf, size, "pid %d (gone)", (int)h->pid);
    else
        snprintf(buf, size, "pid %d (%s, %s)", (int)h->pid, h->comm[0] ? h->comm : "?",
                 lock_holder_state_word(h->state));
    return buf;
}

/* Whether `pid` has `path` open, as far as this user may see. */
static int has_open(pid_t pid, const char *path)
{
    char target[PATH_MAX];
    DIR *d = zavo_proc_fd_dir(pid);
    if (d == NULL)
        return 0;
    int fds = dirfd(d);
    int found = 0;
    struct dirent *e;
    while (!found && (e = readdir(d)) != NULL) {
        ssize_t n = readlinkat(fds, e->d_name, target, sizeof(target) - 1);
        if (n > 0) {
            target[n] = '\0';
            found = strcmp(target, path) == 0;
        }
    }
    closedir(d);
    return found;
}

/* Who holds the flock on the key file, from /proc/locks; 0 when nobody,
 * -1 when that cannot be told.  `waiters` counts the callers blocked on it.
 * A lock names its file by device and inode.  On an overlay (a common /etc)
 * the lock sits on the file of the layer below, whose device is not the one
 * stat reports: there the inode must match and the holder must have the
 * key file open. */
pid_t lock_flock_holder(int *waiters)
{
    char final[PATH_MAX], line[512];
    struct stat st;
    *waiters = 0;
    status_key_final_path(final, sizeof(final), NULL, 0);
    if (stat(final, &st) != 0)
        return 0;
    FILE *fp = fopen("/proc/locks", "re");
    if (fp == NULL)
        return -1;
    pid_t holder = 0;
    while (fgets(line, sizeof(line), fp) != NULL) {
        char *tok[9] = {0}, *save = NULL;
        int n = 0;
        for (char *t = strtok_r(line, " \t\n", &save); t != NULL && n < 9;
             t = strtok_r(NULL, " \t\n", &save))
            tok[n++] = t;
        int blocked = n > 1 && strcmp(tok[1], "->") == 0;
        char **f = blocked ? tok + 1 : tok; /* f[1] type, f[4] pid, f[5] dev:ino */
        if (n - blocked < 6 || strcmp(f[1], "FLOCK") != 0)
            continue;
        unsigned maj, min;
        unsigned long long ino;
        if (sscanf(f[5], "%x:%x:%llu", &maj, &min, &ino) != 3 ||
            ino != (unsigned long long)st.st_ino)
            continue;
        pid_t pid = (pid_t)atoi(f[4]);
        int same_device = maj == major(st.st_dev) && min == minor(st.st_dev);
        if (!same_device && !has_open(pid, final))
            continue;
        if (blocked)
            (*waiters)++;
        else
            holder = pid;
    }
    fclose(fp);
    /* A flock whose taker has ended is left out of /proc/locks, though a
     * process that shares the taker's descriptor still holds it. */
    return holder != 0 ? holder : zavo_flock_holder(&st, 0);
}

int lock_semaphore(struct lock_semaphore *s)
{
    memset(s, 0, sizeof(*s));
    s->count = -1;
    s->id = semget(ZAVO_LOCK_SEM_KEY, 0, 0);
    if (s->id < 0)
        return -1;
    if (semctl(s->id, 0, IPC_STAT, &s->ds) != 0)
        return -1;
    s->count = semctl(s->id, ZAVO_LOCK_SEM_COUNT, GETVAL);
    s->last_pid = (pid_t)semctl(s->id, ZAVO_LOCK_SEM_COUNT, GETPID);
    s->ready =
        s->ds.sem_nsems > ZAVO_LOCK_SEM_READY ? semctl(s->id, ZAVO_LOCK_SEM_READY, GETVAL) : -1;
    return 0;
}

long lock_held_for(const struct lock_semaphore *s, const struct lock_holder *h)
{
    /* A set whose count was only ever set, never operated on, has no time
     * of its last operation: then the holder's own age bounds it. */
    return s->ds.sem_otime != 0 ? (long)(time(NULL) - s->ds.sem_otime) : h->age;
}

/* Whether lock_held_for's time is the hold's own (since the count's last
 * operation) and not only a bound (the holder's age, for a count that was
 * set but never operated on): a long-lived holder is no long hold. */
static int held_for_known(const struct lock_semaphore *s)
{
    return s->ds.sem_otime != 0;
}

/* "" or "at most ", before a hold's time that is only a bound. */
static const char *held_for_bound(const struct lock_semaphore *s)
{
    return held_for_known(s) ? "" : "at most ";
}

/* A held lock's problem in words, into `out`; 0 when it is none.  Held too
 * long only by a time that is known. */
static int held_problem(const struct lock_holder *h, long held_for, int known, char *out,
                        size_t size)
{
    if (h->state == HOLDER_STOPPED)
        snprintf(out, size, "its holder is stopped and holds it until it is continued or killed");
    else if (h->state == HOLDER_ZOMBIE)
        snprintf(out, size, "its holder has ended but was not reaped");
    else if (known && held_for > LOCK_HELD_TOO_LONG)
        snprintf(out, size, "held for %ld s, longer than any registration takes", held_for);
    else
        return 0;
    return -1;
}

static void check_file_lock(struct apikey_check *c, const char *host)
{
    (void)host;
    char who[128], problem[160];
    int waiters;
    struct lock_holder h;
    struct lock_semaphore s;
    pid_t holder = lock_flock_holder(&waiters);
    if (holder < 0) {
        status_say(c, 1,
                   "who holds the key file's flock cannot be told: /proc/locks cannot be read");
        return;
    }
    if (holder == 0) {
        status_say(c, 1, "nobody holds the key file's flock");
        return;
    }
    lock_holder_describe(holder, &h);
    lock_holder_text(&h, who, sizeof(who));
    /* A registration takes the semaphore first and gives it back first; a
     * flock held while the semaphore is free (or there is none) belongs to
     * something else, and every registration waits for it. */
    int semaphore_held = lock_semaphore(&s) == 0 && s.count == 0;
    long held_for = semaphore_held ? lock_held_for(&s, &h) : h.age;
    if (!semaphore_held)
        status_fail(c, "flock-outside-registration",
                    "the key file's flock is held by %s outside a registration (the semaphore is "
                    "free); every registration waits for it; %d waiting",
                    who, waiters);
    else if (held_problem(&h, held_for, held_for_known(&s), problem, sizeof(problem)) != 0)
        status_fail(c, "flock-holder-stuck",
                    "the key file's flock is held by %s for %s%ld s: %s; %d waiting", who,
                    held_for_bound(&s), held_for, problem, waiters);
    else
        status_say(c, 1, "the key file's flock is held by %s for %s%ld s; %d waiting", who,
                   held_for_bound(&s), held_for, waiters);
}

/* Why a set is not the library's own, in words; "" when it is. */
static void foreign_reason(const struct semid_ds *ds, char *out, size_t size)
{
    uid_t me = geteuid();
    unsigned mode = (unsigned)(ds->sem_perm.mode & 0777);
    unsigned long nsems = (unsigned long)ds->sem_nsems;
    out[0] = '\0';
    if (zavo_lock_set_is_own(ds, me))
        return;
    if (ds->sem_perm.cuid != me || ds->sem_perm.uid != me)
        snprintf(out, size, "made by another user");
    else if (mode != ZAVO_LOCK_SEM_MODE)
        snprintf(out, size, "mode %04o, not %04o", mode, ZAVO_LOCK_SEM_MODE);
    else
        snprintf(out, size, "%lu semaphore%s, not %d", nsems, nsems == 1 ? "" : "s",
                 ZAVO_LOCK_SEM_NSEMS);
}

static void check_lock(struct apikey_check *c, const char *host)
{
    (void)host;
    char owner[64], last[128], foreign[128], head[256], problem[160];
    struct lock_semaphore s;
    struct lock_holder h;
    if (lock_semaphore(&s) != 0) {
        if (s.id < 0 && errno == ENOENT)
            status_say(c, 1, "no semaphore set 0x%08X yet; the first registration makes it",
                       ZAVO_LOCK_SEM_KEY);
        else if (s.id < 0)
            status_fail(c, "semaphore-unavailable", "the semaphore set 0x%08X cannot be had: %s",
                        ZAVO_LOCK_SEM_KEY, status_reason(errno));
        else
            status_fail(c, "semaphore-unreadable",
                        "the semaphore set 0x%08X exists but cannot be read: %s", ZAVO_LOCK_SEM_KEY,
                        status_reason(errno));
        return;
    }
    unsigned long nsems = (unsigned long)s.ds.sem_nsems;
    status_user_name(s.ds.sem_perm.uid, owner, sizeof(owner));
    lock_holder_describe(s.last_pid, &h);
    lock_holder_text(&h, last, sizeof(last));
    foreign_reason(&s.ds, foreign, sizeof(foreign));
    snprintf(head, sizeof(head),
             "semaphore set 0x%08X: owner %s, mode %04o, %lu semaphore%s, count %d",
             ZAVO_LOCK_SEM_KEY, owner, (unsigned)(s.ds.sem_perm.mode & 0777), nsems,
             nsems == 1 ? "" : "s", s.count);
    if (foreign[0] != '\0') {
        if (geteuid() == 0)
            status_say(c, 1,
                       "%s; not the library's own set (%s): the next registration removes it "
                       "and makes its own",
                       head, foreign);
        else
            status_fail(c, "semaphore-foreign",
                        "%s; not the library's own set (%s): registrations as this user refuse it",
                        head, foreign);
        return;
    }
    int waiters;
    pid_t holder = lock_flock_holder(&waiters);
    long held_for = lock_held_for(&s, &h);
    if (s.count > 1)
        status_fail(c, "semaphore-admits-many",
                    "%s: it admits %d holders at once; last operated on by %s", head, s.count,
                    last);
    else if (s.count == 1)
        status_say(c, 1, "%s (free); last operated on by %s", head, last);
    else if (s.ready == 0)
        status_say(c, 1, "%s: not yet given its first count; the next registration gives it", head);
    else if (holder > 0 &&
             held_problem(&h, held_for, held_for_known(&s), problem, sizeof(problem)) != 0)
        status_fail(c, "semaphore-holder-stuck", "%s (held by %s for %s%ld s): %s", head, last,
                    held_for_bound(&s), held_for, problem);
    else if (holder > 0)
        status_say(c, 1, "%s (held by a registration, %s, for %s%ld s)", head, last,
                   held_for_bound(&s), held_for);
    else
        status_fail(c, "semaphore-wedged",
                    "%s (held), but nobody holds the key file's flock: wedged since %s last "
                    "operated on it; a registration waits a few seconds, then goes on under the "
                    "flock alone",
                    head, last);
}

const struct status_check status_lock_checks[] = {
    {"lock", check_lock},
    {"file-lock", check_file_lock},
    {NULL, NULL},
};
