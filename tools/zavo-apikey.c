/* zavo-apikey: the device's API key from the command line, and one-off
 * HTTPS form posts through the library's client.  See zavo-apikey(1). */
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <zalib.h>

#include "apikey_log.h"
#include "apikey_status.h"
#include "zavocloudservice.h"

#define ZAVO_APIKEY_VERSION "1.0.0"

/* The library's own API host, given to the tool at build time. */
static const char *const api_host = ZAVO_APIKEY_HOST;
static int log_stderr;

static void usage(FILE *out)
{
    fputs("usage: zavo-apikey [--log-stderr] get [--register [--wait SECONDS]]\n"
          "       zavo-apikey [--log-stderr] validate\n"
          "       zavo-apikey [--log-stderr] register\n"
          "       zavo-apikey [--log-stderr] status [--online] [--json]\n"
          "       zavo-apikey [--log-stderr] post HOST PATH NAME=VALUE... [--verbose]\n"
          "       zavo-apikey --help | --version\n"
          "\n"
          "get       print the stored API key; with --register, register one\n"
          "          first when none is stored; with --wait, try again after\n"
          "          growing, randomised pauses until SECONDS have passed\n"
          "validate  ask the server whether the stored key is still good\n"
          "register  keep a key the server accepts, else obtain a new one\n"
          "status    check what the device needs to get its key (identity, key\n"
          "          file, lock, trust store; with --online the server too)\n"
          "post      send one url-encoded form over HTTPS; print the result,\n"
          "          the HTTP status and the body\n"
          "\n"
          "The key is printed on standard output, nothing else is.  Exit status:\n"
          "0 the operation succeeded, 1 it failed (one line on standard error\n"
          "says why), 2 usage error.\n"
          "--log-stderr  show the library's log lines on standard error too\n",
          out);
}

static int print_key(int rc, const char *key)
{
    if (rc == 0)
        printf("%s\n", key);
    return rc == 0 ? 0 : 1;
}

/* ---- failures in words ------------------------------------------------------- */

/* One line on standard error: what failed, and where to look next. */
__attribute__((format(printf, 1, 2))) static void explain(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    fputs("zavo-apikey: ", stderr);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputs(log_stderr ? " (the library's log lines are above)\n"
                     : "; run with --log-stderr for the library's log lines\n",
          stderr);
}

static int starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

/* What the library's line about an exchange means, in words; NULL for a
 * line that is not about the exchange's answer. */
static const char *exchange_words(const char *line, char *buf, size_t size)
{
    char why[APIKEY_DETAIL];
    if (strcmp(line, "Invalid http status 0") == 0) {
        if (server_problem(api_host, why, sizeof(why)) == 0)
            snprintf(buf, size, "the server did not answer (the connection closed or timed out)");
        else
            snprintf(buf, size, "the server could not be reached: %s", why);
    } else if (starts_with(line, "Invalid http status ")) {
        snprintf(buf, size, "the server answered with HTTP status %s",
                 line + strlen("Invalid http status "));
    } else if (starts_with(line, "Server response empty string")) {
        snprintf(buf, size, "the server's answer was empty");
    } else if (starts_with(line, "Cannot parse response")) {
        snprintf(buf, size, "the server's answer is not JSON");
    } else if (starts_with(line, "Register api key failed with response")) {
        snprintf(buf, size, "the server's answer holds no key");
    } else {
        return NULL;
    }
    return buf;
}

/* Why the last registration failed, from the library's lines of the call
 * and, for the device's own parts, the status checks that look at them. */
static void explain_registration(void)
{
    static const char *const identity[] = {"identity", "model", "build", "mac", NULL};
    static const char *const lock[] = {"key-file", "lock", NULL};
    static const char *const store[] = {"key-file", NULL};
    static const char *const lock_lines[] = {"get semaphore failed",
                                             "initial sem failed",
                                             "semop failed",
                                             "open file failed",
                                             "lock file failed",
                                             "lock failed",
                                             NULL};
    char why[APIKEY_DETAIL], words[APIKEY_DETAIL + 64];
    for (int i = 0; i < apikey_log_count(); i++) {
        const char *line = apikey_log_get(i)->text;
        for (const char *const *l = lock_lines; *l != NULL; l++) {
            if (starts_with(line, *l)) {
                if (first_problem(lock, why, sizeof(why)) != 0)
                    explain("registration failed: the key-file lock could not be taken: %s", why);
                else
                    explain("registration failed: the key-file lock could not be taken (%s)", line);
                return;
            }
        }
        if (starts_with(line, "Cannot get a ") ||
            starts_with(line, "failed to send https request") ||
            starts_with(line, "failed to set agent")) {
            if (first_problem(identity, why, sizeof(why)) != 0)
                explain("registration failed: the device's identity is incomplete: %s", why);
            else
                explain("registration failed: the request could not be made (%s)", line);
            return;
        }
        if (starts_with(line, "Cannot set key")) {
            if (first_problem(store, why, sizeof(why)) != 0)
                explain("registration failed: the server issued a key, but it could not be "
                        "stored: %s",
                        why);
            else
                explain("registration failed: the server issued a key, but it could not be "
                        "stored in " APIKEY_KEY_FILE);
            return;
        }
        if (exchange_words(line, words, sizeof(words)) != NULL) {
            explain("registration failed: %s", words);
            return;
        }
    }
    for (int i = 0; i < apikey_log_count(); i++) {
        if (apikey_log_get(i)->priority <= LOG_ERR) {
            explain("registration failed (the library said: %s)", apikey_log_get(i)->text);
            return;
        }
    }
    explain("registration failed: the server issued an empty key");
}

/* Why no key could be read. */
static void explain_no_key(void)
{
    static const char *const names[] = {"key-file", "key", NULL};
    char why[APIKEY_DETAIL];
    if (first_problem(names, why, sizeof(why)) == 0)
        snprintf(why, sizeof(why), "no key is stored");
    if (starts_with(why, "no key") || starts_with(why, "the key stored"))
        explain("%s; zavo-apikey get --register obtains one", why);
    else
        explain("%s", why);
}

/* The key operations, each with its failure said in words. */
static int get_key(char *key, int reg)
{
    apikey_log_reset();
    int rc = ZAVOCloudServiceGetApiKey(key, reg);
    if (rc != 0) {
        if (reg)
            explain_registration();
        else
            explain_no_key();
    }
    return rc;
}

/* The library counts a stored key as valid when the server cannot be asked;
 * the key is printed, and this line says that nobody actually vouched for it. */
static void note_unvouched(void)
{
    char words[APIKEY_DETAIL + 64];
    for (int i = 0; i < apikey_log_count(); i++) {
        const char *line = apikey_log_get(i)->text;
        if (apikey_log_get(i)->priority <= LOG_ERR ||
            starts_with(line, "Validate api key failed")) {
            if (exchange_words(line, words, sizeof(words)) == NULL)
                snprintf(words, sizeof(words), "%s", line);
            explain("the server could not vouch for the stored key (%s); it counts as valid",
                    words);
            return;
        }
    }
}

static int register_key(char *key)
{
    apikey_log_reset();
    int rc = ZAVOCloudServiceRegisterApiKey(key);
    if (rc != 0)
        explain_registration();
    else
        note_unvouched();
    return rc;
}

static int validate_key(char *key)
{
    apikey_log_reset();
    int rc = ZAVOCloudServiceValidateApiKey(key);
    if (rc != 0 && key[0] == '\0')
        explain_no_key();
    else if (rc != 0)
        explain("the server rejects the stored key; zavo-apikey register obtains a new one");
    else
        note_unvouched();
    return rc;
}

static int post(int argc, char **argv)
{
    const char *host = NULL, *path = NULL;
    int verbose = 0, rc = 2;
    ZALIBSzHash *fields = ZALIBSzHashAlloc(16);
    if (fields == NULL) {
        fprintf(stderr, "zavo-apikey: out of memory\n");
        return 1;
    }
    for (int i = 0; i < argc; i++) {
        char *eq = strchr(argv[i], '=');
        if (strcmp(argv[i], "--verbose") == 0) {
            verbose = 1;
        } else if (host == NULL) {
            host = argv[i];
        } else if (path == NULL) {
            path = argv[i];
        } else if (eq != NULL && eq != argv[i]) {
            *eq = '\0';
            int set = ZALIBSzHashSetValue(&fields, argv[i], eq + 1);
            *eq = '=';
            if (set != 0) {
                fprintf(stderr, "zavo-apikey: out of memory\n");
                rc = 1;
                goto out;
            }
        } else {
            fprintf(stderr, "zavo-apikey: not a NAME=VALUE field: %s\n", argv[i]);
            goto out;
        }
    }
    if (host == NULL || path == NULL) {
        usage(stderr);
        goto out;
    }
    CloudServiceHttpsRequest request = {host, path, fields, verbose};
    CloudServiceHttpsResponse response = {0, 0, NULL};
    apikey_log_reset();
    int result = ZAVOCloudServiceHttpsRequestSend(&request, &response);
    printf("result: %d\nstatus: %ld\nbody: %s\n", result, response.status,
           response.body ? response.body : "(none)");
    rc = result == 0 && response.status == 200 ? 0 : 1;
    char why[APIKEY_DETAIL];
    if (result != 0)
        explain("the request was not sent (%s)",
                apikey_log_count() > 0 ? apikey_log_get(0)->text : "the library gave no reason");
    else if (response.status == 0 && server_problem(host, why, sizeof(why)) != 0)
        explain("no answer from %s: %s", host, why);
    else if (response.status == 0)
        explain("no answer from %s (the connection closed or timed out)", host);
    else if (response.status != 200)
        explain("%s answered with HTTP status %ld", host, response.status);
    ZAVOCloudServiceHttpsResponseFree(&response);
out:
    ZALIBSzHashFree(fields);
    return rc;
}

/* ---- get --register --wait: a key at boot ---------------------------------- */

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

static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void pause_for(double seconds)
{
    struct timespec left = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

/* Tries get --register until a key is there or `wait_seconds` have passed;
 * each pause is announced on standard error.  `jitter` 0 (the test-only
 * --no-jitter) pauses for exactly the cap. */
static int get_register_waiting(char *key, long wait_seconds, int jitter)
{
    double deadline = now_seconds() + (double)wait_seconds;
    for (int failures = 1;; failures++) {
        apikey_log_reset();
        int rc = ZAVOCloudServiceGetApiKey(key, 1);
        double left = deadline - now_seconds();
        if (rc != 0 && left <= 0)
            explain_registration();
        if (rc == 0 || left <= 0)
            return rc;
        double cap = backoff_cap(failures);
        double pause = jitter ? cap * uniform01() : cap;
        if (pause > left)
            pause = left;
        fprintf(stderr, "zavo-apikey: registration failed; trying again in %.1f s (at most %g s)\n",
                pause, cap);
        pause_for(pause);
    }
}

/* get [--register [--wait SECONDS]]; --no-jitter is for tests only. */
static int get(int argc, char **argv, char *key)
{
    int reg = 0, jitter = 1;
    long wait_seconds = -1;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--register") == 0) {
            reg = 1;
        } else if (strcmp(argv[i], "--no-jitter") == 0) {
            jitter = 0;
        } else if (strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
            char *end;
            errno = 0;
            wait_seconds = strtol(argv[++i], &end, 10);
            if (errno != 0 || end == argv[i] || *end != '\0' || wait_seconds < 0 ||
                wait_seconds > 7L * 24 * 3600) {
                fprintf(stderr, "zavo-apikey: --wait takes a number of seconds (0 to 604800)\n");
                return 2;
            }
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (wait_seconds >= 0 && !reg) {
        fprintf(stderr, "zavo-apikey: --wait needs --register\n");
        return 2;
    }
    if (wait_seconds > 0)
        return print_key(get_register_waiting(key, wait_seconds, jitter), key);
    return print_key(get_key(key, reg), key);
}

int main(int argc, char **argv)
{
    char key[ZAVO_CLOUD_SERVICE_KEY_SIZE];
    int i = 1;
    if (i < argc && strcmp(argv[i], "--log-stderr") == 0) {
        openlog("zavo-apikey", LOG_PERROR, LOG_USER);
        log_stderr = 1;
        i++;
    }
    if (i >= argc) {
        usage(stderr);
        return 2;
    }
    const char *cmd = argv[i++];
    int rest = argc - i;
    if (strcmp(cmd, "--help") == 0 || strcmp(cmd, "-h") == 0) {
        usage(stdout);
        return 0;
    }
    if (strcmp(cmd, "--version") == 0) {
        printf("zavo-apikey %s\n", ZAVO_APIKEY_VERSION);
        return 0;
    }
    if (strcmp(cmd, "get") == 0)
        return get(rest, argv + i, key);
    if (strcmp(cmd, "validate") == 0 && rest == 0)
        return print_key(validate_key(key), key);
    if (strcmp(cmd, "register") == 0 && rest == 0)
        return print_key(register_key(key), key);
    if (strcmp(cmd, "status") == 0)
        return apikey_status(rest, argv + i, api_host);
    if (strcmp(cmd, "post") == 0)
        return post(rest, argv + i);
    usage(stderr);
    return 2;
}
