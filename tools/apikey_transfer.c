/* The library hands back only "status 0" for a transfer that got no answer,
 * and logs libcurl's code only in its verbose mode.  The tool defines
 * curl_easy_perform itself, as it defines syslog: the library's calls
 * resolve to this definition, which runs libcurl's own and then reads how
 * the transfer ended from the handle.  Nothing of the transfer is changed;
 * of what it carried (the token, the key) only the body is kept, to mask
 * it in a reply that quotes it. */
#define _GNU_SOURCE
#include "apikey_transfer.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "retry_after.h"
#include "status_checks.h"

static struct apikey_transfer last;
static struct apikey_transfer current;
static int current_chunked; /* the reply came in chunks (Transfer-Encoding) */
static int keep_replies = 1;

void apikey_transfer_keep_replies(int keep)
{
    keep_replies = keep;
}

void apikey_transfer_reset(void)
{
    explicit_bzero(&last, sizeof(last));
}

const struct apikey_transfer *apikey_transfer_last(void)
{
    return &last;
}

/* The reply's body, and the request's body only to mask it with: never the
 * headers out, nor libcurl's own texts.  At most APIKEY_REPLY_KEPT bytes of
 * each; the rest passes unseen. */
static int keep_reply(CURL *curl, curl_infotype type, char *data, size_t size, void *arg)
{
    (void)curl;
    struct apikey_transfer *t = arg;
    /* Of the reply's headers only whether the body comes in chunks: the
     * body is seen as it arrives, before libcurl takes the chunks apart. */
    static const char te[] = "transfer-encoding:";
    if (type == CURLINFO_HEADER_IN && size >= 5 && strncmp(data, "HTTP/", 5) == 0)
        current_chunked = 0;
    if (type == CURLINFO_HEADER_IN && size > sizeof(te) - 1 &&
        strncasecmp(data, te, sizeof(te) - 1) == 0 && memmem(data, size, "chunked", 7) != NULL)
        current_chunked = 1;
    if (type == CURLINFO_DATA_OUT && t->sent_len < APIKEY_REPLY_KEPT) {
        size_t n = size < APIKEY_REPLY_KEPT - t->sent_len ? size : APIKEY_REPLY_KEPT - t->sent_len;
        memcpy(t->sent + t->sent_len, data, n);
        t->sent_len += n;
        t->sent[t->sent_len] = '\0';
        return 0;
    }
    if (type != CURLINFO_DATA_IN || t->reply_len >= APIKEY_REPLY_KEPT)
        return 0;
    size_t n = size < APIKEY_REPLY_KEPT - t->reply_len ? size : APIKEY_REPLY_KEPT - t->reply_len;
    memcpy(t->reply + t->reply_len, data, n);
    t->reply_len += n;
    t->reply[t->reply_len] = '\0';
    return 0;
}

/* The kept start of a chunked body, its chunks joined in place; what is
 * cut off or malformed ends it. */
static void join_chunks(struct apikey_transfer *t)
{
    size_t in = 0, out = 0;
    while (in < t->reply_len) {
        char *end;
        unsigned long size = strtoul(t->reply + in, &end, 16);
        char *eol = memchr(t->reply + in, '\n', t->reply_len - in);
        if (end == t->reply + in || eol == NULL || size == 0)
            break;
        in = (size_t)(eol - t->reply) + 1;
        size_t n = size < t->reply_len - in ? size : t->reply_len - in;
        memmove(t->reply + out, t->reply + in, n);
        out += n;
        in += n + 2; /* the chunk's CRLF */
    }
    t->reply_len = out;
    t->reply[out] = '\0';
}

/* The pacing a server asks for with its answer: its Retry-After header,
 * read from the handle once the transfer is over (only the last answer's
 * headers: libcurl follows no redirect here).  A date in it is measured
 * against the answer's own Date header. */
static long retry_after(CURL *curl)
{
    /* libcurl hands each header out in one buffer of the handle's, which
     * the next call may reuse: each value is copied before the next. */
    struct curl_header *h;
    char value[256], date[256];
    if (curl_easy_header(curl, "Retry-After", 0, CURLH_HEADER, -1, &h) != CURLHE_OK)
        return -1;
    snprintf(value, sizeof(value), "%s", h->value);
    int dated = curl_easy_header(curl, "Date", 0, CURLH_HEADER, -1, &h) == CURLHE_OK;
    if (dated)
        snprintf(date, sizeof(date), "%s", h->value);
    return retry_after_seconds(value, dated ? date : NULL);
}

/* The debug callback runs only with CURLOPT_VERBOSE; a refusal of any of
 * the three leaves the transfer as the library set it, without the body. */
static void watch_reply(CURL *curl)
{
    memset(&current, 0, sizeof(current));
    current_chunked = 0;
    if (!keep_replies)
        return;
    if (curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, keep_reply) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &current) != CURLE_OK)
        return;
    (void)curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
}

CURLcode curl_easy_perform(CURL *curl)
{
    typedef CURLcode (*perform_fn)(CURL *);
    static perform_fn real;
    if (real == NULL)
        real = (perform_fn)dlsym(RTLD_NEXT, "curl_easy_perform");
    if (real == NULL)
        return CURLE_FAILED_INIT;
    watch_reply(curl);
    CURLcode rc = real(curl);
    struct apikey_transfer *t = &current;
    curl_off_t body = 0;
    t->seen = 1;
    t->rc = rc;
    (void)curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &t->os_errno);
    (void)curl_easy_getinfo(curl, CURLINFO_HEADER_SIZE, &t->received);
    if (curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &body) == CURLE_OK && body > 0)
        t->received += (long)body;
    (void)curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t->status);
    (void)curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &t->seconds);
    t->retry_after = t->status > 0 ? retry_after(curl) : -1;
    if (current_chunked)
        join_chunks(t);
    last = *t;
    explicit_bzero(&current, sizeof(current));
    return rc;
}

int apikey_transfer_words(const struct apikey_transfer *t, char *out, size_t size)
{
    if (!t->seen)
        return -1;
    int reset = t->os_errno == ECONNRESET || t->os_errno == EPIPE;
    /* A peer that closes without a word reads as "got nothing" to libcurl
     * on OpenSSL, and as a failed receive with no system error on GnuTLS
     * (the TLS session ended without its closing alert): either way not a
     * byte of an answer came and the socket did not fail. */
    int closed = t->rc == CURLE_GOT_NOTHING ||
                 (t->rc == CURLE_RECV_ERROR && t->os_errno == 0 && t->received == 0);
    if (closed) {
        snprintf(out, size, "the server closed the connection without an answer");
        return 0;
    }
    switch (t->rc) {
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        if (reset)
            snprintf(out, size, "the server reset the connection after %.1f s", t->seconds);
        else
            snprintf(out, size, "the connection broke off after %.1f s (%s%s%s)", t->seconds,
                     curl_easy_strerror(t->rc), t->os_errno ? ": " : "",
                     t->os_errno ? status_reason((int)t->os_errno) : "");
        return 0;
    case CURLE_OPERATION_TIMEDOUT:
        snprintf(out, size, "the server did not answer: timed out after %.0f s", t->seconds);
        return 0;
    case CURLE_PARTIAL_FILE:
        snprintf(out, size, "the server's answer broke off before its end");
        return 0;
    default:
        return -1;
    }
}
