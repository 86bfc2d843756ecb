/* The tool's own look at the API host's TLS, from what libcurl reports
 * (see tls_probe.h). */
#define _GNU_SOURCE
#include "tls_probe.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/timex.h>

#include "status_checks.h"

static void copy_field(char *out, size_t size, const char *line, const char *name)
{
    size_t len = strlen(name);
    if (strncasecmp(line, name, len) == 0 && line[len] == ':')
        snprintf(out, size, "%s", line + len + 1);
}

/* Dates as the TLS libraries under libcurl print them. */
static time_t parse_date(const char *text)
{
    static const char *const formats[] = {"%b %d %H:%M:%S %Y", "%Y-%m-%d %H:%M:%S",
                                          "%a, %d %b %Y %H:%M:%S"};
    for (size_t i = 0; i < sizeof(formats) / sizeof(formats[0]); i++) {
        struct tm tm;
        memset(&tm, 0, sizeof(tm));
        const char *end = strptime(text, formats[i], &tm);
        if (end != NULL)
            return timegm(&tm);
    }
    return 0;
}

static void read_certificate(CURL *curl, struct tls_certificate *cert)
{
    struct curl_certinfo *info = NULL;
    memset(cert, 0, sizeof(*cert));
    if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) != CURLE_OK || info == NULL ||
        info->num_of_certs < 1)
        return;
    cert->known = 1;
    for (struct curl_slist *l = info->certinfo[0]; l != NULL; l = l->next) {
        copy_field(cert->subject, sizeof(cert->subject), l->data, "Subject");
        copy_field(cert->issuer, sizeof(cert->issuer), l->data, "Issuer");
        copy_field(cert->start, sizeof(cert->start), l->data, "Start date");
        copy_field(cert->expire, sizeof(cert->expire), l->data, "Expire date");
        copy_field(cert->names, sizeof(cert->names), l->data, "X509v3 Subject Alternative Name");
    }
    cert->not_before = parse_date(cert->start);
    cert->not_after = parse_date(cert->expire);
}

static CURLcode connect_once(const char *host, long timeout, int verify, struct tls_facts *f)
{
    char url[512];
    CURL *curl = curl_easy_init();
    if (curl == NULL)
        return CURLE_FAILED_INIT;
    snprintf(url, sizeof(url), "https://%s/", host);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (verify)
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, f->error);
    CURLcode rc = curl_easy_perform(curl);
    if (verify) {
        (void)curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &f->verify_result);
        (void)curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &f->os_errno);
    }
    if (rc == CURLE_OK)
        read_certificate(curl, &f->cert);
    curl_easy_cleanup(curl);
    return rc;
}

void tls_probe(const char *host, long timeout, struct tls_facts *f)
{
    memset(f, 0, sizeof(*f));
    f->rc = connect_once(host, timeout, 1, f);
    if (f->rc == CURLE_PEER_FAILED_VERIFICATION) {
        struct tls_facts unverified;
        memset(&unverified, 0, sizeof(unverified));
        if (connect_once(host, timeout, 0, &unverified) == CURLE_OK)
            f->cert = unverified.cert;
    }
    if (f->error[0] == '\0')
        snprintf(f->error, sizeof(f->error), "%s", curl_easy_strerror(f->rc));
}

void tls_clock_text(char *out, size_t size)
{
    struct timex tx;
    memset(&tx, 0, sizeof(tx));
    int state = adjtimex(&tx);
    time_t now = time(NULL);
    struct tm tm;
    char when[64] = "?";
    if (gmtime_r(&now, &tm) != NULL)
        strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S UTC", &tm);
    const char *sync = state < 0 ? "whether it is synchronised cannot be told"
                       : state == TIME_ERROR || (tx.status & STA_UNSYNC) ? "not synchronised"
                                                                         : "synchronised";
    snprintf(out, size, "%s, %s", when, sync);
}

/* Whether `pattern` (a DNS name, "*." allowed as its first label) names `host`. */
static int name_matches(const char *pattern, size_t len, const char *host)
{
    if (len > 2 && pattern[0] == '*' && pattern[1] == '.') {
        const char *dot = strchr(host, '.');
        return dot != NULL && strlen(dot) == len - 1 && strncasecmp(dot, pattern + 1, len - 1) == 0;
    }
    return strlen(host) == len && strncasecmp(pattern, host, len) == 0;
}

/* Whether the certificate names `host`: an alternative DNS name, or, when
 * it has none, the subject's common name. */
static int certificate_names(const struct tls_certificate *cert, const char *host)
{
    if (cert->names[0] != '\0') {
        for (const char *p = strstr(cert->names, "DNS:"); p != NULL; p = strstr(p, "DNS:")) {
            p += 4;
            size_t len = strcspn(p, ", ");
            if (name_matches(p, len, host))
                return 1;
        }
        return 0;
    }
    const char *cn = strstr(cert->subject, "CN=");
    if (cn == NULL)
        cn = strstr(cert->subject, "CN = ");
    if (cn == NULL)
        return 0;
    cn = strchr(cn, '=') + 1;
    while (*cn == ' ')
        cn++;
    return name_matches(cn, strcspn(cn, ",/"), host);
}

static void certificate_text(const struct tls_certificate *cert, char *out, size_t size)
{
    snprintf(out, size, "subject %s%s%s, issuer %s, valid from %s to %s", cert->subject,
             cert->names[0] ? ", names " : "", cert->names, cert->issuer,
             cert->start[0] ? cert->start : "?", cert->expire[0] ? cert->expire : "?");
}

int tls_verdict(const char *host, const struct tls_facts *f, char *out, size_t size)
{
    char cert[1200], clock[128];
    if (f->rc == CURLE_OK) {
        snprintf(out, size, "the certificate of %s is valid for its name and from a trusted issuer",
                 host);
        return 0;
    }
    if (f->rc != CURLE_PEER_FAILED_VERIFICATION) {
        if (f->os_errno != 0)
            snprintf(out, size, "no TLS connection to %s: %s (%s)", host, f->error,
                     status_reason((int)f->os_errno));
        else
            snprintf(out, size, "no TLS connection to %s: %s", host, f->error);
        return -1;
    }
    if (!f->cert.known) {
        snprintf(out, size, "the certificate of %s does not verify (libcurl: %s; result %ld)", host,
                 f->error, f->verify_result);
        return -1;
    }
    certificate_text(&f->cert, cert, sizeof(cert));
    tls_clock_text(clock, sizeof(clock));
    time_t now = time(NULL);
    /* Decided from the certificate's own facts, in the order a verifier
     * finds them, not from any one TLS library's error text. */
    if (f->cert.not_before != 0 && now < f->cert.not_before)
        snprintf(out, size,
                 "the server's certificate is not yet valid: the device's clock (%s) is before "
                 "its start, so the clock is most likely wrong; %s",
                 clock, cert);
    else if (f->cert.not_after != 0 && now > f->cert.not_after)
        snprintf(out, size,
                 "the server's certificate has expired, by the device's clock (%s), which may be "
                 "wrong; %s",
                 clock, cert);
    else if (!certificate_names(&f->cert, host))
        snprintf(out, size, "the server's certificate is for another name (name mismatch): %s",
                 cert);
    else
        snprintf(out, size,
                 "the server's certificate is from an issuer this device does not trust: %s", cert);
    return -1;
}
