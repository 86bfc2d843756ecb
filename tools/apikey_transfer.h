/* How the library's last transfer of a call ended, as libcurl reports it:
 * the tool's own curl_easy_perform hands each transfer on to libcurl's and
 * then reads the facts off the handle.  See apikey_transfer.c. */
#ifndef ZAVO_APIKEY_TRANSFER_H
#define ZAVO_APIKEY_TRANSFER_H

#include <stddef.h>

#include <curl/curl.h>

/* How much of a reply's body is kept: enough for any error answer's
 * words, bounded whatever the server sends. */
#define APIKEY_REPLY_KEPT 4096

struct apikey_transfer {
    int seen; /* a transfer took place since the reset */
    CURLcode rc;
    long os_errno;    /* CURLINFO_OS_ERRNO */
    long status;      /* CURLINFO_RESPONSE_CODE */
    long received;    /* bytes of the answer: CURLINFO_HEADER_SIZE and the body's */
    double seconds;   /* CURLINFO_TOTAL_TIME */
    long retry_after; /* the seconds its Retry-After asked for; -1: none */
    size_t reply_len; /* the start of the reply's body, as received */
    char reply[APIKEY_REPLY_KEPT + 1]; /* ... and a terminating NUL */
    /* The request's body as sent (the form body has at most 2 KiB), kept
     * only to mask it where the reply quotes it: never shown. */
    size_t sent_len;
    char sent[APIKEY_REPLY_KEPT + 1];
};

void apikey_transfer_reset(void);
/* Whether transfers keep the start of their reply's body (on unless the
 * caller asked libcurl for its own trace on standard error, which the
 * keeping would take over). */
void apikey_transfer_keep_replies(int keep);
const struct apikey_transfer *apikey_transfer_last(void);

/* Why a transfer got no answer, in words ("the server closed the
 * connection without an answer", "... reset the connection", "... did not
 * answer within 30 s"); 0, or -1 when the outcome says nothing more than
 * that the connection could not be made (the probes tell that better). */
int apikey_transfer_words(const struct apikey_transfer *t, char *out, size_t size);

#endif
