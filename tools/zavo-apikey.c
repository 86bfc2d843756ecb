/* zavo-apikey: the device's API key from the command line, and one-off
 * HTTPS form posts through the library's client.  See zavo-apikey(1). */
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <zalib.h>

#include "apikey_explain.h"
#include "apikey_log.h"
#include "apikey_transfer.h"
#include "apikey_status.h"
#include "apikey_wait.h"
#include "zavocloudservice.h"

/* Both given by the build: the project's version, and the API host the
 * library is built with, under the library's own name for it. */
static const char *const api_host = API_AUTH_HOST;

/* main writes this to standard output for --help; a usage error prints only a pointer to it. The
   text goes through fputs as one joined literal, so a percent sign in it needs no doubling. */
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

/* A usage error: the one word that is wrong, and where the usage is. */
__attribute__((format(printf, 1, 2))) static int usage_error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    fputs("zavo-apikey: ", stderr);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputs(" (zavo-apikey --help shows the usage)\n", stderr);
    /* This is the exit status for usage errors, so get and main can simply return the call's
       result. */
    return 2;
}

/* Turns a result code into the exit status: 0 stays 0, and anything else, such as -1 or -2,
   becomes 1. The key is read only when rc is 0, so a failed command leaves standard output empty. */
static int print_key(int rc, const char *key)
{
    if (rc == 0)
        printf("%s\n", key);
    return rc == 0 ? 0 : 1;
}

/* The library counts a stored key as valid when the server cannot be asked;
 * the key is printed, and this line says that nobody actually vouched for
 * it.  Only the exchange's own messages count: a note about the lock does
 * not make a key unvouched. */
static void note_unvouched(void)
{
    char cause[APIKEY_DETAIL];
    if (explain_exchange_cause(api_host, cause, sizeof(cause)) != 0)
        tool_say(LOG_WARNING,
                 "the server gave no verdict on the stored key (%s); the library keeps it as valid",
                 cause);
}

static void fail_no_key(void)
{
    char why[APIKEY_DETAIL];
    explain_no_key(why, sizeof(why));
    tool_fail("%s", why);
}

static int fail_registration(int rc, const char *cause)
{
    char why[APIKEY_DETAIL];
    if (rc == -2) {
        snprintf(why, sizeof(why), "registration failed: gave up: %s", cause);
    } else {
        explain_registration(api_host, why, sizeof(why));
    }
    tool_fail("%s", why);
    note_single_try(-1, why);
    return -1;
}

static int get_key(char *key, int reg)
{
    char cause[APIKEY_DETAIL];
    if (!reg) {
        apikey_log_reset();
        int rc = ZAVOCloudServiceGetApiKey(key, 0);
        if (rc != 0)
            fail_no_key();
        return rc;
    }
    int rc = attempt(ATTEMPT_GET_REGISTER, key, 0, cause, sizeof(cause));
    if (rc == 0)
        note_single_try(0, "");
    return rc == 0 ? 0 : fail_registration(rc, cause);
}

static int register_key(char *key)
{
    char cause[APIKEY_DETAIL];
    int rc = attempt(ATTEMPT_REGISTER, key, 0, cause, sizeof(cause));
    if (rc != 0)
        return fail_registration(rc, cause);
    note_single_try(0, "");
    note_unvouched();
    return 0;
}

static int validate_key(char *key)
{
    apikey_log_reset();
    int rc = ZAVOCloudServiceValidateApiKey(key);
    /* A failure is told apart by the buffer: an empty key means none is stored, anything else
       means the server refused it. The code still returns non-zero then, so print_key does not
       print the rejected key. */
    if (rc != 0 && key[0] == '\0')
        fail_no_key();
    else if (rc != 0)
        tool_fail("the server rejects the stored key; zavo-apikey register obtains a new one");
    else
        note_unvouched();
    return rc;
}

/* The result of a post in words, after the three lines of it. */
static void explain_post(const char *host, int result, const CloudServiceHttpsResponse *response)
{
    /* For status 0 the causes are tried in order: the words for the last transfer, then
       server_problem, which runs only if the first gave none, and last the general sentence. A
       result of 0 with status 200 prints nothing. */
    char why[APIKEY_DETAIL];
    struct apikey_transfer transfer = *apikey_transfer_last();
    if (result != 0)
        tool_fail("the request was not sent (%s)",
                  apikey_log_count() > 0 ? apikey_log_get(0)->text : "the library gave no reason");
    else if (response->status == 0 && (apikey_transfer_words(&transfer, why, sizeof(why)) == 0 ||
                                       server_problem(host, why, sizeof(why)) != 0))
        tool_fail("no answer from %s: %s", host, why);
    else if (response->status == 0)
        tool_fail("no answer from %s (the connection closed or timed out; the client's body "
                  "\"badnetwork\" stands for that)",
                  host);
    else if (response->status != 200)
        tool_fail("%s answered with HTTP status %ld (the client keeps the text of a 200 answer "
                  "only: \"badsys\" stands for any other)",
                  host, response->status);
}

static int post(int argc, char **argv)
{
    const char *host = NULL, *path = NULL;
    /* rc starts as the usage status, so the usage errors below can jump to out without setting it;
       running out of memory sets 1 instead. */
    int verbose = 0, rc = 2;
    ZALIBSzHash *fields = ZALIBSzHashAlloc(16);
    if (fields == NULL) {
        tool_fail("out of memory");
        return 1;
    }
    /* Arguments are taken by position: the first is HOST, the second PATH, the rest fields.
       --verbose may stand anywhere among them and takes no position. */
    for (int i = 0; i < argc; i++) {
        char *eq = strchr(argv[i], '=');
        if (strcmp(argv[i], "--verbose") == 0) {
            verbose = 1;
            apikey_transfer_keep_replies(0);
        } else if (host == NULL) {
            host = argv[i];
        } else if (path == NULL) {
            /* The URL is https://HOST/PATH: a PATH given with its slash
             * names the same resource. */
            path = argv[i] + strspn(argv[i], "/");
        } else if (eq != NULL && eq != argv[i]) {
            *eq = '\0';
            /* The argument is split in place at its first equals sign, so a=b=c gives the name a
               and the value b=c, and a= gives an empty value. An empty name never gets here. The
               table's address is passed, so the cleanup must free whatever fields holds by then. */
            int set = ZALIBSzHashSetValue(&fields, argv[i], eq + 1);
            *eq = '=';
            /* The equals sign goes back before the result is looked at, so argv is whole again on
               both paths. */
            if (set != 0) {
                tool_fail("out of memory");
                rc = 1;
                goto out;
            }
        } else {
            usage_error("not a NAME=VALUE field: %s", argv[i]);
            goto out;
        }
    }
    if (host == NULL || path == NULL) {
        usage_error("post needs a HOST and a PATH");
        goto out;
    }
    CloudServiceHttpsRequest request = {host, path, fields, verbose};
    /* Zeroed because the status and body are read below even when the send fails; a NULL body
       prints as (none). */
    CloudServiceHttpsResponse response = {0, 0, NULL};
    /* Cleared right before the send, because explain_post quotes the first log entry as the reason
       for a failure. */
    apikey_log_reset();
    int result = ZAVOCloudServiceHttpsRequestSend(&request, &response);
    printf("result: %d\nstatus: %ld\nbody: %s\n", result, response.status,
           response.body ? response.body : "(none)");
    /* Flushed so that the three result lines come out ahead of the explanation on standard error
       when both streams go to the same place. */
    fflush(stdout);
    /* Both must hold: a request that was sent but answered with 404 still exits with 1. */
    rc = result == 0 && response.status == 200 ? 0 : 1;
    explain_post(host, result, &response);
    ZAVOCloudServiceHttpsResponseFree(&response);
out:
    ZALIBSzHashFree(fields);
    return rc;
}

/* get [--register [--wait SECONDS]]; --no-jitter and --notice-every
 * SECONDS (how often the lock notice is repeated) are for tests only. */
static int get(int argc, char **argv, char *key)
{
    int reg = 0, jitter = 1;
    long wait_seconds = -1;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--register") == 0) {
            reg = 1;
        } else if (strcmp(argv[i], "--no-jitter") == 0) {
            jitter = 0;
        } else if (strcmp(argv[i], "--notice-every") == 0 && i + 1 < argc) {
            apikey_lock_notice_every = strtod(argv[++i], NULL);
        } else if (strcmp(argv[i], "--wait") == 0) {
            char *end;
            if (++i >= argc)
                return usage_error("--wait needs a number of seconds (0 to 604800)");
            errno = 0;
            wait_seconds = strtol(argv[i], &end, 10);
            if (errno != 0 || end == argv[i] || *end != '\0' || wait_seconds < 0 ||
                wait_seconds > 7L * 24 * 3600)
                return usage_error("--wait takes a number of seconds (0 to 604800), not %s",
                                   argv[i]);
        } else {
            return usage_error("get takes --register and --wait SECONDS, not %s", argv[i]);
        }
    }
    if (wait_seconds >= 0 && !reg)
        return usage_error("--wait needs --register");
    if (wait_seconds > 0)
        return print_key(get_register_waiting(key, wait_seconds, jitter, api_host), key);
    return print_key(get_key(key, reg), key);
}

static int is_help(int argc, char **argv)
{
    /* Whole arguments are compared, so a post field such as note=--help does not count as a
       request for help. */
    for (int i = 0; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
            return 1;
    return 0;
}

int main(int argc, char **argv)
{
    char key[ZAVO_CLOUD_SERVICE_KEY_SIZE];
    int i = 1, log_stderr = 0;
    /* Recognised only as the first argument; after a command it is handed on as one of that
       command's arguments. */
    if (i < argc && strcmp(argv[i], "--log-stderr") == 0) {
        /* LOG_PERROR makes syslog copy each message to standard error as well. */
        openlog("zavo-apikey", LOG_PERROR, LOG_USER);
        log_stderr = 1;
        i++;
    }
    tool_output_init(log_stderr);
    if (i >= argc)
        return usage_error("no command given");
    const char *cmd = argv[i++];
    /* Counts what follows the command: for zavo-apikey --log-stderr get --register, argc is 4 and
       i is now 3, so rest is 1 and argv + i points at --register. */
    int rest = argc - i;
    /* --help anywhere asks for the usage, never runs a command. */
    if (is_help(argc - 1, argv + 1)) {
        usage(stdout);
        return 0;
    }
    if (strcmp(cmd, "--version") == 0) {
        printf("zavo-apikey %s\n", ZAVO_VERSION);
        return 0;
    }
    if (strcmp(cmd, "get") == 0)
        return get(rest, argv + i, key);
    /* rest > 0 also guarantees that argv[i] exists for the message. */
    if ((strcmp(cmd, "validate") == 0 || strcmp(cmd, "register") == 0) && rest > 0)
        return usage_error("%s takes no arguments, not %s", cmd, argv[i]);
    if (strcmp(cmd, "validate") == 0)
        return print_key(validate_key(key), key);
    if (strcmp(cmd, "register") == 0)
        return print_key(register_key(key), key);
    if (strcmp(cmd, "status") == 0)
        return apikey_status(rest, argv + i, api_host);
    if (strcmp(cmd, "post") == 0)
        return post(rest, argv + i);
    return usage_error("no such command: %s", cmd);
}
