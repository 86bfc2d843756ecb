/* zavo-apikey status: one line per thing the device needs to get its key.
 * Everything here only reads: the device files, the key file, the lock's
 * semaphore set, /proc/locks and the trust store.  With --online it also
 * opens one TLS connection to the API host and runs one validate exchange.
 * The checks live in the status_*.c files, one table each; this runner is
 * the one place that walks them. */
#define _GNU_SOURCE
#include "apikey_status.h"

#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "status_checks.h"

void status_say(struct apikey_check *c, int ok, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(c->detail, sizeof(c->detail), format, ap);
    va_end(ap);
    c->ok = ok;
    c->cause = ok ? "ok" : NULL;
}

void status_fail(struct apikey_check *c, const char *cause, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(c->detail, sizeof(c->detail), format, ap);
    va_end(ap);
    c->ok = 0;
    c->cause = cause;
}

/* The text lives in one static buffer that the next call overwrites, so use or copy it first, and
   don't call this twice within one argument list. */
const char *status_reason(int err)
{
    static char buf[128];
    snprintf(buf, sizeof(buf), "%s", strerror(err));
    /* Lowers a leading capital so the text reads on inside a sentence: "No such file or directory"
       becomes "no such file or directory". A second capital marks an acronym, which stays as it
       is. */
    if (buf[0] >= 'A' && buf[0] <= 'Z' && (buf[1] < 'A' || buf[1] > 'Z'))
        buf[0] = (char)(buf[0] - 'A' + 'a');
    return buf;
}

/* Returns buf itself, so the call can stand directly as a printf argument. A uid without a passwd
   entry, say 1234, gives "uid 1234". */
const char *status_user_name(uid_t uid, char *buf, size_t size)
{
    struct passwd *pw = getpwuid(uid);
    if (pw != NULL)
        snprintf(buf, size, "%s", pw->pw_name);
    else
        snprintf(buf, size, "uid %u", (unsigned)uid);
    return buf;
}

/* The offline checks in report order, then the online steps in order. */
static const struct status_check *const offline_tables[] = {
    status_device_checks, status_key_checks, status_lock_checks,
    status_trust_checks,  status_try_checks, NULL};
/* The server steps stay in a table of their own because server_problem walks that one alone and so
   never starts an exchange. */
static const struct status_check *const online_tables[] = {status_server_checks,
                                                           status_exchange_checks, NULL};

/* Clearing first means a check that sets no verdict counts as failed with an empty detail, not as
   a leftover from the previous use of c. */
static void run_one(const struct status_check *check, struct apikey_check *c, const char *host)
{
    memset(c, 0, sizeof(*c));
    c->name = check->name;
    check->run(c, host);
}

/* Searches the offline tables only, so the name of an online step gives -1 and leaves c untouched. */
int run_check(const char *name, struct apikey_check *c)
{
    for (const struct status_check *const *t = offline_tables; *t != NULL; t++)
        for (const struct status_check *check = *t; check->name != NULL; check++)
            if (strcmp(check->name, name) == 0) {
                /* Offline checks get no host, so their run functions must not use that argument. */
                run_one(check, c, NULL);
                return 0;
            }
    return -1;
}

/* The order of names decides which cause is reported when several checks fail. A name without an
   offline check is passed over, and why is written only on a -1 return. */
int first_problem(const char *const *names, char *why, size_t size)
{
    struct apikey_check c;
    for (; *names != NULL; names++) {
        if (run_check(*names, &c) == 0 && !c.ok) {
            snprintf(why, size, "%s", c.detail);
            return -1;
        }
    }
    return 0;
}

int server_problem(const char *host, char *why, size_t size)
{
    struct apikey_check c;
    for (const struct status_check *check = status_server_checks; check->name != NULL; check++) {
        run_one(check, &c, host);
        if (!c.ok) {
            /* A TLS failure comes after the server was reached: its own
             * words say what failed. */
            if (strcmp(check->name, "tls") == 0)
                snprintf(why, size, "%s", c.detail);
            else
                snprintf(why, size, "the server could not be reached: %s", c.detail);
            return -1;
        }
    }
    return 0;
}

#define MAX_CHECKS 32

struct report {
    struct apikey_check checks[MAX_CHECKS];
    size_t n;
};

static void run_offline(struct report *r)
{
    for (const struct status_check *const *t = offline_tables; *t != NULL; t++)
        for (const struct status_check *check = *t; check->name != NULL && r->n < MAX_CHECKS;
             check++)
            run_one(check, &r->checks[r->n++], NULL);
}

/* Each online step needs the one before it: after a failure the rest are
 * named, not tried. */
static void run_online(struct report *r, const char *host)
{
    const char *failed = NULL;
    for (const struct status_check *const *t = online_tables; *t != NULL; t++) {
        for (const struct status_check *check = *t; check->name != NULL && r->n < MAX_CHECKS;
             check++) {
            struct apikey_check *c = &r->checks[r->n++];
            if (failed != NULL) {
                memset(c, 0, sizeof(*c));
                c->name = check->name;
                status_fail(c, "not-tried", "not tried: the %s check failed", failed);
                continue;
            }
            run_one(check, c, host);
            if (!c->ok)
                failed = c->name;
        }
    }
}

/* The length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when
 * the byte there starts none: no overlong form, no surrogate, nothing
 * beyond U+10FFFF. */
static size_t utf8_length(const unsigned char *p)
{
    size_t n = p[0] < 0x80                    ? 1
               : p[0] >= 0xc2 && p[0] <= 0xdf ? 2
               : (p[0] & 0xf0) == 0xe0        ? 3
               : p[0] >= 0xf0 && p[0] <= 0xf4 ? 4
                                              : 0;
    for (size_t i = 1; i < n; i++)
        if ((p[i] & 0xc0) != 0x80)
            return 0;
    if ((n == 3 && ((p[0] == 0xe0 && p[1] < 0xa0) || (p[0] == 0xed && p[1] >= 0xa0))) ||
        (n == 4 && ((p[0] == 0xf0 && p[1] < 0x90) || (p[0] == 0xf4 && p[1] >= 0x90))))
        return 0;
    return n;
}

/* A JSON string of s, valid whatever s holds: a maker's file may hold
 * bytes of another encoding, which a JSON reader refuses raw.  A byte that
 * is no part of well-formed UTF-8 is written as the character of that
 * number (Latin-1's reading of it), escaped. */
static void json_string(FILE *out, const char *s)
{
    fputc('"', out);
    for (const unsigned char *p = (const unsigned char *)s; *p;) {
        size_t n = utf8_length(p);
        if (*p == '"' || *p == '\\')
            fprintf(out, "\\%c", *p);
        else if (*p < 0x20 || *p == 0x7f || n == 0)
            fprintf(out, "\\u%04x", *p);
        else
            fwrite(p, 1, n, out);
        p += n > 0 ? n : 1;
    }
    fputc('"', out);
}

/* The check's cause code; a failure without one of its own is "<name>-failed". */
static const char *check_cause(const struct apikey_check *c, char *buf, size_t size)
{
    if (c->cause != NULL)
        return c->cause;
    if (c->ok)
        return "ok";
    snprintf(buf, size, "%s-failed", c->name);
    return buf;
}

static void print_json(const struct report *r, int problems)
{
    char cause[64];
    printf("{\"ok\": %s, \"checks\": [", problems == 0 ? "true" : "false");
    for (size_t i = 0; i < r->n; i++) {
        printf("%s{\"name\": ", i ? ", " : "");
        json_string(stdout, r->checks[i].name);
        printf(", \"ok\": %s, \"cause\": ", r->checks[i].ok ? "true" : "false");
        json_string(stdout, check_cause(&r->checks[i], cause, sizeof(cause)));
        printf(", \"detail\": ");
        json_string(stdout, r->checks[i].detail);
        putchar('}');
    }
    printf("]}\n");
}

static void print_lines(const struct report *r, int problems, int online)
{
    for (size_t i = 0; i < r->n; i++)
        printf("%-4s %-11s %s\n", r->checks[i].ok ? "ok" : "FAIL", r->checks[i].name,
               r->checks[i].detail);
    if (problems == 0)
        printf("ok: this device has what it needs to get its API key%s\n",
               online ? "" : " (zavo-apikey status --online also asks the server)");
    else
        printf("%d problem%s: this device cannot count on getting its API key\n", problems,
               problems == 1 ? "" : "s");
}

/* argv starts at the first option, after the command name. Returns 0 when every check passed, 1 on
   a problem and 2 on an unknown option, which is refused before any check runs. */
int apikey_status(int argc, char **argv, const char *host)
{
    int online = 0, json = 0;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--online") == 0) {
            online = 1;
        } else if (strcmp(argv[i], "--json") == 0) {
            json = 1;
        } else {
            fprintf(stderr, "zavo-apikey: status takes --online and --json, not %s\n", argv[i]);
            return 2;
        }
    }
    /* Static because 32 details of 1536 bytes make about 49 KB, a lot for the stack; the memset
       then clears what an earlier call left. */
    static struct report r;
    memset(&r, 0, sizeof(r));
    run_offline(&r);
    if (online)
        run_online(&r, host);
    /* Online steps that were not tried have ok 0 too, so one early failure adds a problem for each
       step after it. */
    int problems = 0;
    for (size_t i = 0; i < r.n; i++)
        problems += !r.checks[i].ok;
    if (json)
        print_json(&r, problems);
    else
        print_lines(&r, problems, online);
    return problems == 0 ? 0 : 1;
}
