/* Registrations as the boot unit and a person at the command line run them:
 * each try on a worker thread, watched for the lock it may wait for and
 * for the deadline; between tries the pause the failure calls for (the
 * server's own pacing, a backoff, or the long pace of a refusal); every try
 * recorded for status and told to the service manager.  The interface is
 * apikey_wait.h.
 *
 * The library's call runs on a worker thread, so the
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
#include "apikey_transfer.h"
#include "log_messages.h"
#include "status_lock.h"
#include "try_record.h"
#include "zavocloudservice.h"

/* How long a call may wait for the lock before the tool says who holds it,
 * and how long a cancelled worker gets to unwind. */
#define LOCK_NOTICE_AFTER 1.0
/* ... and again while the wait lasts: a command waiting behind a stopped
 * holder is never silent for longer than this. */
#define LOCK_NOTICE_EVERY 60.0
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
    if (w->op == ATTEMPT_REGISTER) {
        w->rc = ZAVOCloudServiceRegisterApiKey(w->key);
    } else {
        w->rc = ZAVOCloudServiceGetApiKey(w->key, 1);
        /* Get hands back the key the server issued also when its store
         * failed (a full disk, a key file changed under the lock): the
         * device then has no key, and a try that says it has one would
         * end the boot unit's run with none stored.  The library says so
         * in its line of a failed registration. */
        if (w->rc == 0 && apikey_log_find(CS_MSG_GET_REGISTER_FAILED) != NULL) {
            explicit_bzero(w->key, ZAVO_CLOUD_SERVICE_KEY_SIZE);
            w->rc = -1;
        }
    }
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

double apikey_lock_notice_every = LOCK_NOTICE_EVERY;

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
    static double announced = -1; /* when the notice was last given, for the command */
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
         * after it, or waiting for whoever holds it, seen or not.  The
         * notice comes after a second of waiting and again at every
         * interval while the wait lasts, each time from a fresh look. */
        held_by_me = lock_held_here();
        int due = announced < 0 || now - announced >= apikey_lock_notice_every;
        if (!held_by_me && due && now >= next_look) {
            named = lock_wait_text(waiting, sizeof(waiting)) != 0;
            next_look = now + LOCK_LOOK_INTERVAL;
        }
        if (named && due) {
            tool_say(LOG_NOTICE, "%s for %s", announced < 0 ? "waiting" : "still waiting", waiting);
            char status[300];
            snprintf(status, sizeof(status), "waiting for %s", waiting);
            try_status_notify(status);
            announced = now;
            named = 0;
        }
        /* Waiting for the lock ends at the deadline; a try that finds it
         * free, an exchange and the store get their time-outs.  Whether this
         * process holds it is asked again after the look elsewhere: the
         * worker may take the lock between the two, and its own flock would
         * then count as another's. */
        if (deadline > 0 && now >= deadline &&
            (now >= deadline + APIKEY_EXCHANGE_GRACE ||
             (!held_by_me && lock_taken_elsewhere() && !(held_by_me = lock_held_here()))))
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
    /* Measured on the monotonic clock: the wall clock may be set meanwhile,
     * and a 32-bit time_t ends in 2038. */
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += (time_t)CANCEL_GRACE;
    if (pthread_clockjoin_np(thread, NULL, CLOCK_MONOTONIC, &until) != 0) {
        tool_fail("gave up: %s", cause);
        fflush(NULL);
        _exit(1);
    }
    return -2;
}

/* The pause before the next try, by what the failure was.
 *
 * No answer (the server is down, unreachable or silent): exponential
 * backoff, the cap starting at 1 s and doubling up to 16 s.  While it grows,
 * and for the first pause at 16 s, each pause is drawn from [0, cap] (full
 * jitter); after that from [0.9, 1] x 16 s.  The full-jitter pause at the
 * cap gives every device a phase of its own, uniform over the 16 s; the
 * near-constant pauses after it keep the phases apart.  So a fleet that
 * retries through a long outage asks about N/15 times a second, evenly,
 * and comes back after it that evenly within 16 s: with pauses drawn anew
 * from [0, cap] every time, a fleet bunches, and comes back twice as fast
 * right after the outage's end.  A connection the server never answers
 * costs it nothing; the cap bounds how long a fleet takes to notice that
 * the server is back, and the answers it then gives pace the fleet.
 * An answer without pacing (a 5xx, a 429 without Retry-After): the same
 * backoff up to 60 s: the server is there but in trouble.
 * A 503 or 429 with Retry-After: what it asks for, up to 300 s, plus up to
 * a second of jitter, so the callers a server gave the same second spread
 * over it.  It does not grow the backoff.
 * A refusal of this device (a 4xx other than 408, 425 and 429, or an answer
 * with no key) and a device that cannot register until someone mends it:
 * every 150 to 300 s; a person may mend it meanwhile, and then the next try
 * succeeds without a restart. */
#define BACKOFF_FIRST_CAP 1.0
#define BACKOFF_NO_ANSWER_CAP 16.0
#define BACKOFF_ANSWER_CAP 60.0
#define RETRY_AFTER_MAX 300.0
#define RETRY_AFTER_JITTER 1.0
#define REFUSAL_PACE 300.0

enum failure_kind {
    FAILED_NO_ANSWER, /* no HTTP answer */
    FAILED_BUSY,      /* an answer that says nothing of this device: try later */
    FAILED_PACED,     /* 503 or 429 with Retry-After */
    FAILED_REFUSED,   /* the server refuses this device */
    FAILED_MEND       /* the device itself cannot register until mended */
};

static double backoff_cap(int failures, double max)
{
    double cap = BACKOFF_FIRST_CAP;
    for (int i = 1; i < failures && cap < max; i++)
        cap *= 2;
    return cap < max ? cap : max;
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

/* The pause after the `n`th backoff of a command (see above). */
static double backoff_pause(int n, double cap, double max, int jitter)
{
    if (!jitter)
        return cap;
    int settled = cap >= max && n > 1 && backoff_cap(n - 1, max) >= max;
    return cap * (settled ? 0.9 + 0.1 * uniform01() : uniform01());
}

/* Whether the library logged one of `messages` in this try. */
static int logged_any(const char *const *messages)
{
    for (int i = 0; messages[i] != NULL; i++)
        if (apikey_log_find(messages[i]) != NULL)
            return 1;
    return 0;
}

/* The library's lines of a try that mean the device cannot register until
 * a person mends it: its identity, a key file or directory others may
 * change, a key file that cannot be read or a store that fails (a sandbox's
 * read-only directory among the causes). */
static const char *const needs_mending[] = {CS_MSG_NO_SERIAL,
                                            CS_MSG_NO_MAC,
                                            CS_MSG_NO_MODEL,
                                            CS_MSG_KEY_PATH_REFUSED,
                                            CS_MSG_KEY_FILE_UNREADABLE,
                                            CS_MSG_OPEN_KEY_FILE,
                                            CS_MSG_SET_KEY,
                                            CS_MSG_STAT_NOT_STORED,
                                            NULL};

/* ... and those of an answer that holds no key this device can keep: none,
 * an empty one, one too long or with a byte the key file cannot hold.  The
 * server's matter, as a refusal is: nothing on the device is to mend, and
 * asking again within seconds gets the same answer. */
static const char *const answered_no_key[] = {CS_MSG_REGISTER_NO_KEY, CS_MSG_KEY_EMPTY,
                                              CS_MSG_KEY_TOO_LONG, CS_MSG_KEY_UNKEEPABLE, NULL};

static enum failure_kind failure_of(const struct apikey_transfer *t)
{
    if (logged_any(needs_mending))
        return FAILED_MEND;
    if (logged_any(answered_no_key))
        return FAILED_REFUSED;
    if (!t->seen || t->status == 0)
        return apikey_log_find(CS_MSG_HTTP_STATUS) != NULL || !t->seen ? FAILED_NO_ANSWER
                                                                       : FAILED_BUSY;
    if ((t->status == 503 || t->status == 429) && t->retry_after >= 0)
        return FAILED_PACED;
    if (t->status >= 400 && t->status < 500 && t->status != 408 && t->status != 425 &&
        t->status != 429)
        return FAILED_REFUSED;
    return FAILED_BUSY;
}

/* The try's record for status, and the service manager's status line. */
static void note_try(const char *outcome, int tries, double next, const char *cause)
{
    struct try_record r;
    memset(&r, 0, sizeof(r));
    snprintf(r.outcome, sizeof(r.outcome), "%s", outcome);
    r.tries = tries;
    r.status = apikey_transfer_last()->seen ? apikey_transfer_last()->status : 0;
    r.next = next < 0 ? -1 : (long)(next + 0.5);
    snprintf(r.cause, sizeof(r.cause), "%s", cause);
    (void)try_record_write(&r);
    char status[TRY_RECORD_CAUSE + 64];
    if (strcmp(outcome, "key") == 0)
        snprintf(status, sizeof(status), "the device has its API key");
    else if (next >= 0)
        snprintf(status, sizeof(status), "%strying again in %.*f s: %s",
                 strcmp(outcome, "refused") == 0 ? "needs a person; " : "", next < 1 ? 1 : 0, next,
                 cause);
    else
        snprintf(status, sizeof(status), "gave up: %s", cause);
    try_status_notify(status);
}

/* The cause without the "registration failed: " the tool's lines begin
 * with: the record and the status line say it in their own words. */
static const char *bare_cause(const char *why)
{
    static const char failed[] = "registration failed: ";
    return strncmp(why, failed, sizeof(failed) - 1) == 0 ? why + sizeof(failed) - 1 : why;
}

void note_single_try(int rc, const char *why)
{
    note_try(rc == 0 ? "key" : "failed", 1, -1, rc == 0 ? "" : bare_cause(why));
}

/* The pause before the next try, said again at every notice interval
 * while it lasts: a pause the server asked for, or a refusal's pace, may
 * last minutes, and the command is never silent for longer than a wait for
 * the lock is.  A notice, as the lock's: nothing new has failed. */
static void pause_saying(double seconds, const char *cause)
{
    double until = now_seconds() + seconds;
    double left = seconds;
    while (left > apikey_lock_notice_every && apikey_lock_notice_every > 0) {
        pause_for(apikey_lock_notice_every);
        left = until - now_seconds();
        if (left <= 0)
            return;
        tool_say(LOG_NOTICE, "still without a key: trying again in %.0f s: %s", left, cause);
    }
    pause_for(left);
}

int get_register_waiting(char *key, long wait_seconds, int jitter, const char *host)
{
    char cause[APIKEY_DETAIL], why[APIKEY_DETAIL], told[APIKEY_DETAIL] = "";
    double deadline = now_seconds() + (double)wait_seconds;
    int backoffs = 0, rc = -1;
    /* Every try may be tried again: the library's lines at warning at most,
     * the tool's own lines say what failed for good (see apikey_log.c). */
    apikey_log_floor(LOG_WARNING);
    for (int tries = 1;; tries++) {
        rc = attempt(ATTEMPT_GET_REGISTER, key, deadline, cause, sizeof(cause));
        if (rc == 0) {
            char fingerprint[16] = "?";
            status_key_fingerprint(key, fingerprint, sizeof(fingerprint));
            tool_say(LOG_NOTICE, "the device has its API key (fingerprint %s) after %d tr%s",
                     fingerprint, tries, tries == 1 ? "y" : "ies");
            note_try("key", tries, -1, "");
            break;
        }
        if (rc == -2) {
            tool_fail("registration failed: gave up after %ld s: %s", wait_seconds, cause);
            note_try("failed", tries, -1, cause);
            break;
        }
        /* Read before the explanation's probes make transfers of their own. */
        struct apikey_transfer t = *apikey_transfer_last();
        enum failure_kind kind = failure_of(&t);
        explain_registration(host, why, sizeof(why));
        double left = deadline - now_seconds();
        if (left <= 0) {
            tool_fail("registration failed: gave up after %ld s: %s", wait_seconds,
                      bare_cause(why));
            note_try("failed", tries, -1, bare_cause(why));
            break;
        }
        double pause, cap = 0;
        if (kind == FAILED_PACED) {
            double asked =
                t.retry_after < RETRY_AFTER_MAX ? (double)t.retry_after : RETRY_AFTER_MAX;
            if (asked > left) {
                /* A try before the time the server asked for is one it has
                 * said it will turn away: the wait ends here, not with it. */
                tool_fail("registration failed: gave up after %.0f of %ld s: the server asked to "
                          "be asked again in %g s: %s",
                          (double)wait_seconds - left, wait_seconds, asked, bare_cause(why));
                note_try("failed", tries, -1, bare_cause(why));
                break;
            }
            pause = asked + (jitter ? RETRY_AFTER_JITTER * uniform01() : 0);
            cap = asked;
        } else if (kind == FAILED_REFUSED || kind == FAILED_MEND) {
            cap = REFUSAL_PACE;
            pause = jitter ? cap * (0.5 + 0.5 * uniform01()) : cap;
        } else {
            double max = kind == FAILED_NO_ANSWER ? BACKOFF_NO_ANSWER_CAP : BACKOFF_ANSWER_CAP;
            cap = backoff_cap(++backoffs, max);
            pause = backoff_pause(backoffs, cap, max, jitter);
        }
        if (pause > left)
            pause = left;
        if (kind == FAILED_PACED) {
            tool_say(LOG_WARNING, "%s; trying again in %.1f s (the server asked for %g s)", why,
                     pause, cap);
        } else if ((kind == FAILED_REFUSED || kind == FAILED_MEND) && strcmp(told, why) != 0) {
            /* Once for each cause: this is what a person must see. */
            tool_say(LOG_ERR, "%s; %s; trying again in %.0f s", why,
                     kind == FAILED_REFUSED
                         ? "the server refuses this device: that needs a person (the server's "
                           "operator, or zavo-apikey status --online for what it is told)"
                         : "the device cannot register until this is mended (zavo-apikey status "
                           "shows what)",
                     pause);
            snprintf(told, sizeof(told), "%s", why);
        } else {
            tool_say(LOG_WARNING, "%s; trying again in %.1f s (at most %g s)", why, pause, cap);
        }
        note_try(kind == FAILED_REFUSED || kind == FAILED_MEND ? "refused" : "retrying", tries,
                 pause, bare_cause(why));
        pause_saying(pause, bare_cause(why));
    }
    apikey_log_floor(-1);
    return rc == 0 ? 0 : -1;
}
