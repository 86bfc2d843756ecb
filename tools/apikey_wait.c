/* See apikey_wait.h.  The library's call runs on a worker thread, so the
 * main thread can watch the lock and keep the deadline.  At the deadline
 * the worker is cancelled: the library's waits for the lock are
 * cancellation points and its resources are released by the unwind.  Should
 * the worker not end within a moment, the process exits anyway: the kernel
 * gives back the flock and, by its undo record, the semaphore. */
#define _GNU_SOURCE
#include "apikey_wait.h"

#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "apikey_explain.h"
#include "apikey_log.h"
#include "apikey_status.h"
#include "status_lock.h"
#include "zavocloudservice.h"

/* How long a call may wait for the lock before the tool says who holds it,
 * and how long a cancelled worker gets to unwind. */
#define LOCK_NOTICE_AFTER 1.0
#define CANCEL_GRACE 2.0
/* How often the watch asks /proc who holds the lock: a look that finds no
 * holder in /proc/locks walks processes' descriptors. */
#define LOCK_LOOK_INTERVAL 1.0
#define WATCH_INTERVAL 0.1
#define WORKER_STACK (1024 * 1024)

double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void pause_for(double seconds)
{
    if (seconds <= 0)
        return;
    struct timespec left = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

struct worker {
    enum attempt_op op;
    char *key;
    int rc;
    atomic_int done;
};

static void *worker_main(void *arg)
{
    struct worker *w = arg;
    if (w->op == ATTEMPT_REGISTER)
        w->rc = ZAVOCloudServiceRegisterApiKey(w->key);
    else
        w->rc = ZAVOCloudServiceGetApiKey(w->key, 1);
    atomic_store(&w->done, 1);
    return NULL;
}

/* Who holds the lock that this process waits for, in words; 0 when it is
 * not held by another process that can be told. */
static int lock_wait_text(char *out, size_t size)
{
    char who[128];
    int waiters;
    struct lock_holder h;
    struct lock_semaphore s;
    pid_t holder = lock_flock_holder(&waiters);
    if (holder == getpid())
        return 0;
    if (holder > 0) {
        lock_holder_describe(holder, &h);
        int semaphore_held = lock_semaphore(&s) == 0 && s.count == 0;
        long held_for = semaphore_held ? lock_held_for(&s, &h) : h.age;
        snprintf(out, size, "the key-file lock held by %s for %ld s",
                 lock_holder_text(&h, who, sizeof(who)), held_for);
        return -1;
    }
    if (lock_semaphore(&s) == 0 && s.count == 0 && s.last_pid != getpid()) {
        lock_holder_describe(s.last_pid, &h);
        snprintf(out, size, "the key-file lock's semaphore, taken by %s %ld s ago",
                 lock_holder_text(&h, who, sizeof(who)), lock_held_for(&s, &h));
        return -1;
    }
    if (holder == 0 && lock_flock_held()) {
        snprintf(out, size, "the key-file lock held by a process this one cannot see");
        return -1;
    }
    return 0;
}

/* Whether another process holds the lock's semaphore or the key file's
 * flock, seen or not: what this process's call then waits for. */
static int lock_taken_elsewhere(void)
{
    struct lock_semaphore s;
    if (lock_semaphore(&s) == 0 && s.count == 0 && s.last_pid != getpid())
        return 1;
    return lock_flock_held();
}

int attempt(enum attempt_op op, char *key, double deadline, char *cause, unsigned long size)
{
    static int announced; /* once per command */
    struct worker w = {op, key, -1, 0};
    pthread_t thread;
    char waiting[256] = "";
    int held_by_me = 0;
    int named = 0;
    cause[0] = '\0';
    apikey_log_reset();
    /* A stack of its own size, not the default that RLIMIT_STACK sets: a
     * service manager's stack limit larger than its address space limit
     * would leave room for no thread, and the call would run here, with no
     * one to say what it waits for or to keep the deadline.  The library's
     * calls fit 64 KiB; this leaves the tool's log capture ample room. */
    pthread_attr_t attr;
    int made = pthread_attr_init(&attr) == 0 &&
               pthread_attr_setstacksize(&attr, WORKER_STACK) == 0 &&
               pthread_create(&thread, &attr, worker_main, &w) == 0;
    (void)pthread_attr_destroy(&attr);
    if (!made) {
        worker_main(&w);
        return w.rc;
    }
    double start = now_seconds();
    double next_look = start + LOCK_NOTICE_AFTER;
    while (!atomic_load(&w.done)) {
        double now = now_seconds();
        /* Every exchange runs under the lock, which this process's own
         * descriptors tell: a call that does not hold it is before the lock,
         * after it, or waiting for whoever holds it, seen or not. */
        held_by_me = lock_held_here();
        if (!held_by_me && !announced && now >= next_look) {
            named = lock_wait_text(waiting, sizeof(waiting)) != 0;
            next_look = now + LOCK_LOOK_INTERVAL;
        }
        if (named && !announced) {
            tool_say(LOG_NOTICE, "waiting for %s", waiting);
            announced = 1;
        }
        /* Waiting for the lock ends at the deadline; a try that finds it
         * free, an exchange and the store get their time-outs. */
        if (deadline > 0 && now >= deadline &&
            (now >= deadline + APIKEY_EXCHANGE_GRACE || (!held_by_me && lock_taken_elsewhere())))
            break;
        pause_for(WATCH_INTERVAL);
    }
    if (atomic_load(&w.done)) {
        pthread_join(thread, NULL);
        return w.rc;
    }
    if (!held_by_me && lock_wait_text(waiting, sizeof(waiting)) != 0)
        snprintf(cause, size, "still waiting for %s", waiting);
    else if (held_by_me)
        snprintf(cause, size, "the exchange with the server did not end in time");
    else
        snprintf(cause, size,
                 "still waiting for the key-file lock, held by no process this one "
                 "can name");
    pthread_cancel(thread);
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += (time_t)CANCEL_GRACE;
    if (pthread_timedjoin_np(thread, NULL, &until) != 0) {
        tool_fail("gave up: %s", cause);
        fflush(NULL);
        _exit(1);
    }
    return -2;
}

/* The pause before the next try: exponential backoff with full jitter.  The
 * cap starts at 1 s and doubles with every failed try up to 60 s; the pause
 * is drawn uniformly from [0, cap], so a fleet that comes back after an
 * outage spreads its retries instead of hitting the server in step. */
#define BACKOFF_FIRST_CAP 1.0
#define BACKOFF_MAX_CAP 60.0

static double backoff_cap(int failures)
{
    double cap = BACKOFF_FIRST_CAP;
    for (int i = 1; i < failures && cap < BACKOFF_MAX_CAP; i++)
        cap *= 2;
    return cap < BACKOFF_MAX_CAP ? cap : BACKOFF_MAX_CAP;
}

/* A uniform draw from [0, 1); the kernel's random source, so every device
 * (and every process on one) draws differently from the first boot on. */
static double uniform01(void)
{
    uint64_t r = 0;
    if (getrandom(&r, sizeof(r), 0) != (ssize_t)sizeof(r))
        r = (uint64_t)time(NULL) * 6364136223846793005u ^ (uint64_t)getpid();
    return (double)(r >> 11) / 9007199254740992.0; /* 53 bits over 2^53 */
}

int get_register_waiting(char *key, long wait_seconds, int jitter, const char *host)
{
    char cause[APIKEY_DETAIL], why[APIKEY_DETAIL];
    double deadline = now_seconds() + (double)wait_seconds;
    for (int failures = 1;; failures++) {
        int rc = attempt(ATTEMPT_GET_REGISTER, key, deadline, cause, sizeof(cause));
        if (rc == 0) {
            char fingerprint[16] = "?";
            status_key_fingerprint(key, fingerprint, sizeof(fingerprint));
            tool_say(LOG_NOTICE, "the device has its API key (fingerprint %s) after %d tr%s",
                     fingerprint, failures, failures == 1 ? "y" : "ies");
            return 0;
        }
        if (rc == -2) {
            tool_fail("registration failed: gave up after %ld s: %s", wait_seconds, cause);
            return -1;
        }
        explain_registration(host, why, sizeof(why));
        double left = deadline - now_seconds();
        if (left <= 0) {
            tool_fail("%s", why);
            return -1;
        }
        double cap = backoff_cap(failures);
        double pause = jitter ? cap * uniform01() : cap;
        if (pause > left)
            pause = left;
        tool_say(LOG_WARNING, "%s; trying again in %.1f s (at most %g s)", why, pause, cap);
        pause_for(pause);
    }
}
