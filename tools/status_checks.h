/* Inside `zavo-apikey status`: the checks, grouped by what they look at,
 * each file offering its checks as one table, and the helpers they share.
 * Only the runner (apikey_status.c) walks the tables. */
#ifndef ZAVO_STATUS_CHECKS_H
#define ZAVO_STATUS_CHECKS_H

#include <stddef.h>
#include <sys/types.h>

#include "apikey_status.h"

/* One check: fills `c` (its name is set by the runner).  `host` is the API
 * host; the offline checks ignore it. */
struct status_check {
    const char *name;
    void (*run)(struct apikey_check *c, const char *host);
};

/* Each table ends with a NULL name. */
extern const struct status_check status_device_checks[]; /* identity, model, build, mac */
extern const struct status_check status_key_checks[];    /* key-file, key, leftovers */
extern const struct status_check status_lock_checks[];   /* lock, file-lock */
extern const struct status_check status_trust_checks[];  /* trust-store */
extern const struct status_check status_try_checks[];    /* last-try */
/* The online steps in order, each needing the one before it to pass: the
 * way to the server, then the exchange. */
extern const struct status_check status_server_checks[];   /* resolve, connect, tls */
extern const struct status_check status_exchange_checks[]; /* validate */

/* printf into the check's detail: status_say with its verdict (a failure
 * then has the cause code "<check>-failed"), status_fail a problem with
 * its cause code, which stays the same from release to release. */
__attribute__((format(printf, 3, 4))) void status_say(struct apikey_check *c, int ok,
                                                      const char *format, ...);
__attribute__((format(printf, 3, 4))) void status_fail(struct apikey_check *c, const char *cause,
                                                       const char *format, ...);
/* strerror in lower case, for the middle of a sentence (a static buffer). */
const char *status_reason(int err);
const char *status_user_name(uid_t uid, char *buf, size_t size);

/* The file the key path names in the end, as the library follows it
 * (zavo_resolve_key_path); a dangling link names the file its target would
 * be.  0; or -1 with the key path itself in out and, when `why` is given,
 * the library's reason for refusing the path. */
int status_key_final_path(char *out, size_t size, char *why, size_t why_size);

#endif
