/* Registrations that say what they wait for and end by a deadline. */
#ifndef ZAVO_APIKEY_WAIT_H
#define ZAVO_APIKEY_WAIT_H

/* How long a registration that is not waiting for the lock at the deadline
 * is left to finish: its validate and register exchanges, at most 30 s each,
 * and a margin.  Cutting it off could lose a key the server just issued. */
#define APIKEY_EXCHANGE_GRACE 65.0

enum attempt_op { ATTEMPT_GET_REGISTER, ATTEMPT_REGISTER };

/* Runs the operation into key (ZAVO_CLOUD_SERVICE_KEY_SIZE bytes) on a
 * worker thread.  While it waits for a key-file lock that another process
 * holds, one line says who holds it and since when.  `deadline` is a
 * CLOCK_MONOTONIC time in seconds, 0 for none: at it a call still waiting
 * for a lock another process holds is cancelled; any other (in its
 * exchanges) gets APIKEY_EXCHANGE_GRACE more.  Returns the operation's result, or -2 when
 * it was given up; then `cause` says why. */
int attempt(enum attempt_op op, char *key, double deadline, char *cause, unsigned long size);

/* get --register --wait SECONDS: tries until a key is stored or the time
 * is up, each pause announced with the cause of the failure before it.
 * `jitter` 0 (the test-only --no-jitter) pauses for exactly the cap. */
int get_register_waiting(char *key, long wait_seconds, int jitter, const char *host);

/* Records the outcome of a registration tried once (rc 0: a key; else
 * `why`, the tool's explanation), for status and the service manager. */
void note_single_try(int rc, const char *why);

/* How often a wait is said again while it lasts, in seconds: the lock
 * notice, and the pause before the next try (60; the tests shorten it). */
extern double apikey_lock_notice_every;

double now_seconds(void);

#endif
