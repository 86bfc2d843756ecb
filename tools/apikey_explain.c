/* Why an operation of the library failed, in words: the table from the
 * library's log messages to their meaning and to the status checks that
 * find the cause (see apikey_explain.h). */
#define _GNU_SOURCE
#include "apikey_explain.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <zalib.h>
#include <zavo_device.h>

#include "apikey_log.h"
#include "apikey_transfer.h"
#include "apikey_status.h"
#include "device_facts.h"
#include "log_messages.h"
#include "reply_words.h"
#include "status_checks.h"
#include "zavocloudservice.h"

/* ---- the library's messages and what they mean ---------------------------- */

enum meaning_kind {
    MEANS_IDENTITY, /* the request could not be made from the device's identity */
    MEANS_LOCK,     /* the key-file lock could not be taken */
    MEANS_STORE,    /* the issued key could not be stored */
    MEANS_ANSWER,   /* the exchange got no usable answer */
    MEANS_NOTHING   /* a note that says nothing about the outcome */
};

struct meaning {
    const char *message; /* CS_MSG_... */
    enum meaning_kind kind;
    const char *words; /* for an answer: what it means */
};

static const char *const identity_checks[] = {"identity", "model", "build", "mac", NULL};
static const char *const lock_checks[] = {"key-file", "lock", "file-lock", NULL};
static const char *const store_checks[] = {"key-file", NULL};

static const struct meaning meanings[] = {
    {CS_MSG_NO_SERIAL, MEANS_IDENTITY, NULL},
    {CS_MSG_NO_MAC, MEANS_IDENTITY, NULL},
    {CS_MSG_NO_MODEL, MEANS_IDENTITY, NULL},
    {CS_MSG_SET_AGENT, MEANS_IDENTITY, NULL},
    {CS_MSG_NOT_SENT, MEANS_IDENTITY, NULL},
    {CS_MSG_SEM_GET, MEANS_LOCK, NULL},
    {CS_MSG_SEM_INIT, MEANS_LOCK, NULL},
    {CS_MSG_SEMOP, MEANS_LOCK, NULL},
    {CS_MSG_OPEN_KEY_FILE, MEANS_LOCK, NULL},
    {CS_MSG_FLOCK, MEANS_LOCK, NULL},
    {CS_MSG_STAT_KEY_FILE, MEANS_LOCK, NULL},
    {CS_MSG_LOCK, MEANS_LOCK, NULL},
    {CS_MSG_KEY_PATH_FAILED, MEANS_LOCK, NULL},
    {CS_MSG_KEY_PATH_REFUSED, MEANS_LOCK, NULL},
    {CS_MSG_KEY_FILE_UNREADABLE, MEANS_LOCK, NULL},
    {CS_MSG_SET_KEY, MEANS_STORE, NULL},
    {CS_MSG_KEY_FILE_CHANGED, MEANS_STORE, NULL},
    {CS_MSG_STAT_NOT_STORED, MEANS_STORE, NULL},
    {CS_MSG_HTTP_STATUS, MEANS_ANSWER, NULL}, /* words from the status itself */
    {CS_MSG_EMPTY_REPLY, MEANS_ANSWER, "the server's answer was empty"},
    {CS_MSG_UNPARSABLE, MEANS_ANSWER, "the server's answer is not JSON"},
    {CS_MSG_REGISTER_NO_KEY, MEANS_ANSWER, "the server's answer holds no key"},
    {CS_MSG_VALIDATE_NO_ERRNO, MEANS_ANSWER, "the server's reply holds no verdict (no errno)"},
    {CS_MSG_KEY_EMPTY, MEANS_ANSWER, "the server issued an empty key"},
    {CS_MSG_KEY_TOO_LONG, MEANS_ANSWER, "the server issued a key longer than the key file keeps"},
    {CS_MSG_KEY_UNKEEPABLE, MEANS_ANSWER,
     "the server issued a key with a character the key file cannot keep"},
    {CS_MSG_REPLY_TOO_LARGE, MEANS_ANSWER, "the server's answer is larger than any answer can be"},
    {CS_MSG_TRANSFER_FAILED, MEANS_NOTHING, NULL},
    {CS_MSG_SEM_REMOVED, MEANS_NOTHING, NULL},
    {CS_MSG_SEM_WEDGED, MEANS_NOTHING, NULL},
    {CS_MSG_SEM_GONE_ON, MEANS_NOTHING, NULL},
    {CS_MSG_SEM_SQUATTED, MEANS_NOTHING, NULL},
    {CS_MSG_SEM_VANISHING, MEANS_NOTHING, NULL},
    {CS_MSG_FLOCK_FOREIGN, MEANS_NOTHING, NULL},
    {CS_MSG_KEY_FILE_UNUSABLE, MEANS_NOTHING, NULL}, /* read as no key: a registration mends it */
    {CS_MSG_GET_REGISTER_FAILED, MEANS_NOTHING, NULL},
};

static const struct meaning *meaning_of(const struct apikey_log_line *line)
{
    for (size_t i = 0; i < sizeof(meanings) / sizeof(meanings[0]); i++)
        if (strcmp(line->message, meanings[i].message) == 0)
            return &meanings[i];
    return NULL;
}

/* The first line of the call that says something about its outcome. */
static const struct apikey_log_line *first_telling(const struct meaning **m)
{
    for (int i = 0; i < apikey_log_count(); i++) {
        *m = meaning_of(apikey_log_get(i));
        if (*m != NULL && (*m)->kind != MEANS_NOTHING)
            return apikey_log_get(i);
    }
    *m = NULL;
    return NULL;
}

/* `text` on one line of at most size - 1 characters: every run of white
 * space one blank. */
static const char *one_line(const char *text, char *out, size_t size)
{
    size_t n = 0;
    for (const char *p = text; *p != '\0' && n + 1 < size; p++) {
        int blank = *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r';
        if (blank && (n == 0 || out[n - 1] == ' '))
            continue;
        out[n++] = blank ? ' ' : *p;
    }
    while (n > 0 && out[n - 1] == ' ')
        n--;
    out[n] = '\0';
    return out;
}

/* ", errno 7, "device blocked"" for the reply of the transfer that got
 * `status`, or nothing.  What it may echo: the request's body as sent, the
 * device's token and the stored key, which is the key a validation sends. */
static void reply_note(const struct apikey_transfer *t, long status, char *out, size_t size)
{
    char serial[2048], token[2048], key[ZAVO_CLOUD_SERVICE_KEY_SIZE], words[1024];
    token[0] = key[0] = '\0';
    out[0] = '\0';
    if (!t->seen || t->status != status || t->reply_len == 0)
        return;
    if (ZAVODevtokenGetToken(serial, sizeof(serial), token, sizeof(token)) < 0)
        token[0] = '\0';
    if (ZALIBFileGetKeyValue(ZAVO_KEY_FILE, ZAVO_KEY_NAME, key, sizeof(key), 0) <= 0)
        key[0] = '\0';
    const char *const secrets[] = {t->sent, token, key, NULL};
    if (reply_words(t->reply, t->reply_len, secrets, words, sizeof(words)) == 0)
        snprintf(out, size, ": %s", words);
    explicit_bzero(token, sizeof(token));
    explicit_bzero(key, sizeof(key));
}

/* The words of an answer line; `host` for a status 0, which is no answer. */
static void answer_words(const char *host, const struct apikey_log_line *line,
                         const struct meaning *m, char *out, size_t size)
{
    char why[APIKEY_DETAIL], flat[208], said[1100];
    long status = -1;
    if (strcmp(m->message, CS_MSG_HTTP_STATUS) != 0) {
        const char *reply = strstr(line->text, ": ");
        /* The library's own redaction of the reply: its shape, numbers
         * (the errno among them) and member names; every text masked. */
        if (strcmp(m->message, CS_MSG_REGISTER_NO_KEY) == 0 && reply != NULL)
            snprintf(out, size, "%s (its reply, texts masked: %s)", m->words,
                     one_line(reply + 2, flat, sizeof(flat)));
        else
            snprintf(out, size, "%s", m->words);
        return;
    }
    /* Read before any probe below makes transfers of its own. */
    struct apikey_transfer transfer = *apikey_transfer_last();
    if (sscanf(line->text, CS_MSG_HTTP_STATUS, &status) != 1 || status != 0) {
        reply_note(&transfer, status, said, sizeof(said));
        snprintf(out, size, "the server answered with HTTP status %ld%s", status, said);
    } else if (apikey_transfer_words(&transfer, why, sizeof(why)) == 0 ||
               (host != NULL && server_problem(host, why, sizeof(why)) != 0))
        snprintf(out, size, "%s", why);
    else
        snprintf(out, size, "the server did not answer (%s)",
                 transfer.seen ? curl_easy_strerror(transfer.rc) : "no transfer took place");
}

int explain_exchange_cause(const char *host, char *out, size_t size)
{
    for (int i = 0; i < apikey_log_count(); i++) {
        const struct meaning *m = meaning_of(apikey_log_get(i));
        if (m != NULL && m->kind == MEANS_ANSWER) {
            answer_words(host, apikey_log_get(i), m, out, size);
            return -1;
        }
    }
    return 0;
}

/* Under systemd (INVOCATION_ID) the boot unit's system is read-only but
 * for what the unit lets it write: a key file linked elsewhere needs a
 * drop-in, and the line says which, with commands that work as written.
 * On a read-only root /etc takes no drop-in (systemctl edit fails there):
 * the runtime one under /run lasts until the reboot, so the image build
 * must carry it for good.  Either takes effect at the unit's restart. */
#define UNIT_NAME "zavo-apikey-register.service"
#define RUNTIME_DROP_IN_DIR "/run/systemd/system/" UNIT_NAME ".d"
#define DROP_IN_DIR "/etc/systemd/system/" UNIT_NAME ".d"

static void sandbox_note(char *out, size_t size)
{
    char path[PATH_MAX];
    if (getenv("INVOCATION_ID") == NULL)
        return;
    status_key_final_path(path, sizeof(path), NULL, 0);
    char *slash = strrchr(path, '/');
    if (slash != NULL && slash != path)
        *slash = '\0';
    if (access(path, W_OK) == 0 || errno != EROFS)
        return;
    int etc_read_only = access("/etc", W_OK) != 0 && errno == EROFS;
    size_t len = strlen(out);
    int n;
    if (etc_read_only)
        n = snprintf(out + len, size - len,
                     "; the service's sandbox (ProtectSystem=strict) makes %s read-only, and /etc "
                     "is read-only too; for this boot: mkdir -p " RUNTIME_DROP_IN_DIR
                     " && printf '[Service]\\nReadWritePaths=%s\\n' > " RUNTIME_DROP_IN_DIR
                     "/key-file.conf && systemctl daemon-reload && systemctl restart " UNIT_NAME
                     "; for good, the image build puts that file in " DROP_IN_DIR "/",
                     path, path);
    else
        n = snprintf(out + len, size - len,
                     "; the service's sandbox (ProtectSystem=strict) makes %s read-only: a drop-in "
                     "with ReadWritePaths=%s (systemctl edit " UNIT_NAME
                     ", then systemctl restart " UNIT_NAME ") lets it store there",
                     path, path);
    /* Cut, if need be, like every line of the tool. */
    if (n >= (int)(size - len))
        out[size - 1] = '\0';
}

/* For the device's own parts: the checks that find the cause, the words
 * with the first failing check's detail, and without one (with the
 * library's line), and whether the unit's sandbox may be the cause. */
struct area {
    const char *const *checks;
    const char *found;
    const char *unfound;
    int sandbox;
};

static const struct area areas[] = {
    [MEANS_IDENTITY] = {identity_checks, "the device's identity is incomplete: %s",
                        "the request could not be made (%s)", 0},
    [MEANS_LOCK] = {lock_checks, "the key-file lock could not be taken: %s",
                    "the key-file lock could not be taken (%s)", 1},
    [MEANS_STORE] = {store_checks, "the server issued a key, but it could not be stored: %s",
                     "the server issued a key, but it could not be stored in " ZAVO_KEY_FILE
                     " (%s)",
                     1},
};

void explain_registration(const char *host, char *out, size_t size)
{
    char why[APIKEY_DETAIL], words[APIKEY_DETAIL + 256];
    const struct meaning *m;
    const struct apikey_log_line *line = first_telling(&m);
    /* Get logs nothing when it found a key line and registered none: the
     * key file holds an empty key, which someone put there on purpose (a
     * registration never stores one). */
    if (line == NULL) {
        snprintf(out, size,
                 "no registration tried: " ZAVO_KEY_FILE " holds an empty key, which get takes "
                 "as the answer; zavo-apikey register replaces it");
        return;
    }
    if (m->kind == MEANS_ANSWER) {
        answer_words(host, line, m, words, sizeof(words));
    } else {
        const struct area *a = &areas[m->kind];
        /* The area table's texts, each with one %s: the check's finding or
         * the library's line. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        if (first_problem(a->checks, why, sizeof(why)) != 0)
            snprintf(words, sizeof(words), a->found, why);
        else
            snprintf(words, sizeof(words), a->unfound, line->text);
#pragma GCC diagnostic pop
        if (a->sandbox)
            sandbox_note(words, sizeof(words));
    }
    snprintf(out, size, "registration failed: %s", words);
}

void explain_no_key(char *out, size_t size)
{
    static const char *const file[] = {"key-file", NULL};
    struct apikey_check c;
    if (first_problem(file, out, size) != 0)
        return;
    if (run_check("key", &c) == 0 && !c.ok) {
        snprintf(out, size, "%s", c.detail);
        return;
    }
    snprintf(out, size, "%s; zavo-apikey get --register obtains one",
             c.detail[0] != '\0' ? c.detail : "no key is stored");
}
