/* The tool's own look at the API host's TLS: one connection that sends
 * nothing, and the facts libcurl reports about it (its result code, the
 * verification result, the system error, the server's certificate), read
 * the same way whichever TLS library libcurl was built with. */
#ifndef ZAVO_TLS_PROBE_H
#define ZAVO_TLS_PROBE_H

#include <stddef.h>

#include <curl/curl.h>

struct tls_certificate {
    int known;         /* the server showed one */
    char subject[256]; /* RFC 2253 form, read from the certificate libcurl hands over */
    char issuer[256];
    char names[512];            /* its alternative names, "DNS:a, DNS:b" */
    char start[64], expire[64]; /* "2026-12-25 14:30:02 UTC", or "?" */
    int not_yet_valid, expired; /* by the device's clock; 0 when a date cannot be read */
};

struct tls_facts {
    CURLcode rc;
    long verify_result; /* CURLINFO_SSL_VERIFYRESULT */
    long os_errno;      /* CURLINFO_OS_ERRNO */
    char error[CURL_ERROR_SIZE];
    struct tls_certificate cert;
};

/* Connects to https://host/ with the library's verification and reads the
 * facts; after a failed verification a second connection without it reads
 * the certificate that failed.  `timeout` in seconds. */
void tls_probe(const char *host, long timeout, struct tls_facts *f);

/* The verdict in words, into `out`, and as a stable code into *cause
 * ("ok", "certificate-expired", ...): 0 when the certificate is valid for
 * the host and from a trusted issuer. */
int tls_verdict(const char *host, const struct tls_facts *f, char *out, size_t size,
                const char **cause);

/* Why every transfer fails with libcurl's error 77: the CA file libcurl
 * names cannot be loaded (a hashed CA directory does not stand in for
 * it), in words. */
void tls_ca_words(char *out, size_t size);

/* The device's clock, "2026-12-25 14:30:02 UTC, synchronised" (or "not
 * synchronised"), from adjtimex's state. */
void tls_clock_text(char *out, size_t size);

#endif
