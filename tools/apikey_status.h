/* The checks of `zavo-apikey status`: whether this device can get its API
 * key, and if not, why.  The failure messages of the other commands use the
 * same checks to say what went wrong. */
#ifndef ZAVO_APIKEY_STATUS_H
#define ZAVO_APIKEY_STATUS_H

#include <stddef.h>

#define APIKEY_DETAIL 1536

struct apikey_check {
    const char *name;           /* "identity", "key-file", "tls", ... */
    int ok;                     /* 1: fine; 0: a problem */
    const char *cause;          /* "ok", or what is wrong as a stable code for
                                   fleet tooling ("identity-permission") */
    char detail[APIKEY_DETAIL]; /* one line, for people; never a secret */
};

/* Runs the offline checks of `names` (a NULL-terminated list of check
 * names) in turn, the first failing one's detail into `why`; returns 0 when
 * all of them pass. */
int first_problem(const char *const *names, char *why, size_t size);

/* Runs the one offline check `name` into `c`; -1 when there is none. */
int run_check(const char *name, struct apikey_check *c);

/* Why `host` cannot be reached over HTTPS: the online steps before the
 * exchange (resolve, TCP, TLS) in turn, the first that fails into `why`
 * ("the server could not be reached: TCP port 443 of ... does not answer:
 * connection refused", or the TLS check's words); returns 0 when all of
 * them succeed. */
int server_problem(const char *host, char *why, size_t size);

/* The first 8 hex digits of the key's SHA-256, into out; 0 or -1. */
int status_key_fingerprint(const char *key, char *out, size_t size);

/* status [--online] [--json]: prints the report, returns the exit code. */
int apikey_status(int argc, char **argv, const char *host);

#endif
