/* The library hands back only "status 0" for a transfer that got no answer,
 * and logs libcurl's code only in its verbose mode.  The tool defines
 * curl_easy_perform itself, as it defines syslog: the library's calls
 * resolve to this definition, which runs libcurl's own and then reads how
 * the transfer ended from the handle.  Nothing of the transfer is changed,
 * and nothing of what it carried (the token, the key) is read. */
#define _GNU_SOURCE
#include "apikey_transfer.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "status_checks.h"

static struct apikey_transfer last;

void apikey_transfer_reset(void)
{
    memset(&last, 0, sizeof(last));
}

const struct apikey_transfer *apikey_transfer_last(void)
{
    return &last;
}

CURLcode curl_easy_perform(CURL *curl)
{
    typedef CURLcode (*perform_fn)(CURL *);
    static perform_fn real;
    if (real == NULL)
        real = (perform_fn)dlsym(RTLD_NEXT, "curl_easy_perform");
    if (real == NULL)
        return CURLE_FAILED_INIT;
    CURLcode rc = real(curl);
    struct apikey_transfer t = {1, rc, 0, 0, 0, 0};
    curl_off_t body = 0;
    (void)curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &t.os_errno);
    (void)curl_easy_getinfo(curl, CURLINFO_HEADER_SIZE, &t.received);
    if (curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &body) == CURLE_OK && body > 0)
        t.received += (long)body;
    (void)curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
    (void)curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &t.seconds);
    last = t;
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
