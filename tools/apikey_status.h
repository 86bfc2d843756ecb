/* The checks of `zavo-apikey status`: whether this device can get its API
 * key, and if not, why.  The failure messages of the other commands use the
 * same checks to say what went wrong. */
#ifndef ZAVO_APIKEY_STATUS_H
#define ZAVO_APIKEY_STATUS_H

#include <stddef.h>

#define APIKEY_KEY_FILE "/etc/application_key.conf"
#define APIKEY_DETAIL 768

struct apikey_check {
    const char *name;           /* "identity", "key-file", "tls", ... */
    int ok;                     /* 1: fine; 0: a problem */
    char detail[APIKEY_DETAIL]; /* one line, for people; never a secret */
};

/* One check each, filling `c`.  None of them ever puts the device token or
 * the key, in any form, into the detail; the key shows only as the first 8
 * hex digits of its SHA-256. */
void check_identity(struct apikey_check *c);
void check_model(struct apikey_check *c);
void check_build(struct apikey_check *c);
void check_mac(struct apikey_check *c);
void check_key_file(struct apikey_check *c);
void check_key(struct apikey_check *c);
void check_leftovers(struct apikey_check *c);
void check_lock(struct apikey_check *c);
void check_file_lock(struct apikey_check *c);
void check_trust_store(struct apikey_check *c);
void check_resolve(struct apikey_check *c, const char *host);
void check_connect(struct apikey_check *c, const char *host);
void check_tls(struct apikey_check *c, const char *host);
void check_validate(struct apikey_check *c);

/* Runs the offline checks, a problem's detail first, into `why`: the first
 * failing one of `names` (a NULL-terminated list of check names); returns 0
 * when all of them pass. */
int first_problem(const char *const *names, char *why, size_t size);

/* Why `host` cannot be reached over HTTPS: resolve, TCP, TLS in turn, the
 * first that fails into `why`; returns 0 when all three succeed. */
int server_problem(const char *host, char *why, size_t size);

/* status [--online] [--json]: prints the report, returns the exit code. */
int apikey_status(int argc, char **argv, const char *host);

#endif
