/* Who holds the key-file lock, for status and for the waiting commands. */
#ifndef ZAVO_STATUS_LOCK_H
#define ZAVO_STATUS_LOCK_H

#include <stddef.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>

enum lock_holder_state { HOLDER_GONE, HOLDER_RUNNING, HOLDER_STOPPED, HOLDER_ZOMBIE };

struct lock_holder {
    pid_t pid;
    enum lock_holder_state state;
    char comm[32];
    long age; /* seconds since the process started */
};

/* The process `pid` as /proc tells it. */
void lock_holder_describe(pid_t pid, struct lock_holder *h);
/* "pid 148 (zavo-apikey, stopped)", "pid 148 (gone)" or "none". */
const char *lock_holder_text(const struct lock_holder *h, char *buf, size_t size);
const char *lock_holder_state_word(enum lock_holder_state state);

/* The process holding the key file's flock: 0 nobody, -1 unknown. */
pid_t lock_flock_holder(int *waiters);
/* Whether the key file's flock is held at all, by whomever: a try of a
 * shared flock without waiting, given back at once.  It tells a holder in a
 * PID namespace this one cannot see, which /proc/locks does not list. */
int lock_flock_held(void);
/* Whether this process holds the key-file lock itself: one of its
 * descriptors is the lock's, and holds the flock. */
int lock_held_here(void);

struct lock_semaphore {
    int id; /* -1 when there is no set (errno says why) */
    struct semid_ds ds;
    int count;      /* semaphore 0: 1 free, 0 held */
    int ready;      /* semaphore 1, -1 when the set has none */
    pid_t last_pid; /* the last process to operate on semaphore 0 */
};

/* For how long the held semaphore has been held by `h`, in seconds. */
long lock_held_for(const struct lock_semaphore *s, const struct lock_holder *h);

/* The lock's set as IPC_STAT and GETVAL read it; 0, or -1 with errno. */
int lock_semaphore(struct lock_semaphore *s);

#endif
