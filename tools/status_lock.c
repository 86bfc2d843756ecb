/* The key-file lock: its System V semaphore set (read with IPC_STAT, GETVAL
 * and GETPID only, never operated on) and the flock on the key file, with
 * who holds them, in which state, and for how long. */
#define _GNU_SOURCE
#include "status_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device_facts.h"
#include "lock_holders.h"
#include "status_checks.h"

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

void lock_holder_describe(pid_t pid, struct lock_holder *h)
{
    struct zavo_proc_stat st;
    memset(h, 0, sizeof(*h));
    h->pid = pid;
    h->state = HOLDER_GONE;
    if (zavo_proc_stat_of(pid, &st) != 0)
        return;
    snprintf(h->comm, sizeof(h->comm), "%s", st.comm);
    /* Asleep in a call counts as running: it goes on by itself. */
    if (st.state == 'T' || st.state == 't')
        h->state = HOLDER_STOPPED;
    else if (st.state == 'Z' || st.state == 'X')
        h->state = HOLDER_ZOMBIE;
    else
        h->state = HOLDER_RUNNING;
    h->age = zavo_proc_age(&st);
    if (h->age < 0)
        h->age = 0;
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

/* Who holds the flock on the key file, by the library's own rule (see
 * zavo_key_flock_holder); 0 when nobody, -1 when that cannot be told.
 * `waiters` counts the callers blocked on it. */
pid_t lock_flock_holder(int *waiters)
{
    char final[PATH_MAX];
    struct stat st;
    *waiters = 0;
    status_key_final_path(final, sizeof(final), NULL, 0);
    if (stat(final, &st) != 0)
        return 0;
    return zavo_key_flock_holder(&st, 0, waiters);
}

int lock_flock_held(void)
{
    char final[PATH_MAX];
    status_key_final_path(final, sizeof(final), NULL, 0);
    int fd = open(final, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return 0;
    int held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd); /* gives a shared flock taken back */
    return held;
}

int lock_held_here(void)
{
    return zavo_proc_runs_registration(getpid(), geteuid(), 1, NULL) == 1;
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
    /* The semaphore set's time of last operation is no measure: every
     * caller's operation moves it, and so does the exit of every waiter that
     * gave up.  Nothing records when the holder took the lock; the holder's
     * own age, by the boot-time clock, bounds it from above and moves for
     * nobody else. */
    (void)s;
    return h->age;
}

/* A held lock's problem in words, into `out`; 0 when it is none. */
static int held_problem(const struct lock_holder *h, char *out, size_t size)
{
    if (h->state == HOLDER_STOPPED)
        snprintf(out, size, "its holder is stopped and holds it until it is continued or killed");
    else if (h->state == HOLDER_ZOMBIE)
        snprintf(out, size, "its holder has ended but was not reaped");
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
    long held_for = lock_held_for(&s, &h);
    if (!semaphore_held)
        status_fail(c, "flock-outside-registration",
                    "the key file's flock is held by %s outside a registration (the semaphore is "
                    "free); every registration waits for it; %d waiting",
                    who, waiters);
    else if (held_problem(&h, problem, sizeof(problem)) != 0)
        status_fail(c, "flock-holder-stuck",
                    "the key file's flock is held by %s for at most %ld s: %s; %d waiting", who,
                    held_for, problem, waiters);
    else
        status_say(c, 1, "the key file's flock is held by %s for at most %ld s; %d waiting", who,
                   held_for, waiters);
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

/* Whether the system's semaphore table takes the lock's set, as a
 * registration would make it: 0 when it does not, the sets in use and
 * their limit in `used` and `limit` (a table any user may fill). */
static int set_can_be_made(int *used, int *limit)
{
    struct seminfo si;
    if (semctl(0, 0, SEM_INFO, &si) < 0)
        return 1;
    *used = si.semusz;
    *limit = si.semmni;
    return si.semusz < si.semmni && si.semaem + ZAVO_LOCK_SEM_NSEMS <= si.semmns;
}

static void check_lock(struct apikey_check *c, const char *host)
{
    (void)host;
    char owner[64], last[128], foreign[128], head[256], problem[160];
    struct lock_semaphore s;
    struct lock_holder h;
    if (lock_semaphore(&s) != 0) {
        int used = 0, limit = 0, why = errno;
        if (s.id < 0 && why == ENOENT && !set_can_be_made(&used, &limit))
            status_say(c, 1,
                       "no semaphore set 0x%08X, and none can be made: the system's semaphore "
                       "table is full (%d sets of at most %d); registrations go on under the "
                       "key file's flock alone, which still lets one at a time in",
                       ZAVO_LOCK_SEM_KEY, used, limit);
        else if (s.id < 0 && why == ENOENT)
            status_say(c, 1, "no semaphore set 0x%08X yet; the first registration makes it",
                       ZAVO_LOCK_SEM_KEY);
        else if (s.id < 0)
            status_fail(c, "semaphore-unavailable", "the semaphore set 0x%08X cannot be had: %s",
                        ZAVO_LOCK_SEM_KEY, status_reason(why));
        else
            status_fail(c, "semaphore-unreadable",
                        "the semaphore set 0x%08X exists but cannot be read: %s", ZAVO_LOCK_SEM_KEY,
                        status_reason(why));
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
                       "and makes its own (one without CAP_IPC_OWNER and CAP_SYS_ADMIN goes on "
                       "under the file lock alone)",
                       head, foreign);
        else
            status_fail(c, "semaphore-foreign",
                        "%s; not the library's own set (%s): registrations as this user go on "
                        "under the file lock alone",
                        head, foreign);
        return;
    }
    int waiters;
    pid_t holder = lock_flock_holder(&waiters);
    long held_for = lock_held_for(&s, &h);
    /* By the library's own rule: a holder is a registration when it has a
     * descriptor at the lock's mark, whoever holds the key file's flock. */
    int runs = s.count == 0 ? zavo_proc_runs_registration(s.last_pid, geteuid(), 0, NULL) : -1;
    if (s.count > 1)
        status_fail(c, "semaphore-admits-many",
                    "%s: it admits %d holders at once; last operated on by %s", head, s.count,
                    last);
    else if (s.count == 1)
        status_say(c, 1, "%s (free); last operated on by %s", head, last);
    else if (s.ready == 0)
        status_say(c, 1, "%s: not yet given its first count; the next registration gives it", head);
    else if (holder > 0 && runs == 0)
        status_fail(c, "semaphore-held-by-no-registration",
                    "%s (held by %s, which runs no registration: no descriptor of the key-file "
                    "lock, as in a program a registering process exec'd); registrations wait while "
                    "the key file's flock is held, then go on under it alone",
                    head, last);
    else if (holder > 0 && held_problem(&h, problem, sizeof(problem)) != 0)
        status_fail(c, "semaphore-holder-stuck", "%s (held by %s for at most %ld s): %s", head,
                    last, held_for, problem);
    else if (holder > 0)
        status_say(c, 1, "%s (held by a registration, %s, for at most %ld s)", head, last,
                   held_for);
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
