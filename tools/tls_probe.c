/* The tool's own look at the API host's TLS, from what libcurl reports
 * (see tls_probe.h). */
#define _GNU_SOURCE
#include "tls_probe.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/timex.h>
#include <time.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "status_checks.h"

/* "2026-12-25 14:30:02 UTC", or "?" for a date that could not be read.
 * Through struct tm, never time_t: a 32-bit device's time_t ends in 2038,
 * and certificates (a CA's above all) may be valid well past it. */
static void date_text(const ASN1_TIME *t, char *out, size_t size)
{
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    if (t == NULL || ASN1_TIME_to_tm(t, &tm) != 1 ||
        strftime(out, size, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
        snprintf(out, size, "?");
}

/* Whether `t` lies after (1) or before (-1) the device's clock, 0 when it
 * cannot be read.  OpenSSL compares the dates as dates, so one past 2038
 * compares right with a 32-bit time_t too. */
static int date_against_clock(const ASN1_TIME *t)
{
    return t != NULL ? X509_cmp_current_time(t) : 0;
}

static void name_text(const X509_NAME *name, char *out, size_t size)
{
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == NULL)
        return;
    if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0) {
        int n = BIO_read(bio, out, (int)size - 1);
        out[n > 0 ? n : 0] = '\0';
    }
    BIO_free(bio);
}

/* Its alternative DNS names and IP addresses, "DNS:a, DNS:b, IP Address:1.2.3.4". */
static void alternative_names(X509 *x, char *out, size_t size)
{
    GENERAL_NAMES *names = X509_get_ext_d2i(x, NID_subject_alt_name, NULL, NULL);
    size_t used = 0;
    out[0] = '\0';
    for (int i = 0; names != NULL && i < sk_GENERAL_NAME_num(names); i++) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
        const char *sep = used > 0 ? ", " : "";
        int n = 0;
        if (g->type == GEN_DNS)
            n = snprintf(out + used, size - used, "%sDNS:%.*s", sep,
                         ASN1_STRING_length(g->d.dNSName),
                         (const char *)ASN1_STRING_get0_data(g->d.dNSName));
        else if (g->type == GEN_IPADD && ASN1_STRING_length(g->d.iPAddress) == 4) {
            const unsigned char *a = ASN1_STRING_get0_data(g->d.iPAddress);
            n = snprintf(out + used, size - used, "%sIP Address:%u.%u.%u.%u", sep, a[0], a[1], a[2],
                         a[3]);
        }
        if (n < 0 || (size_t)n >= size - used)
            break;
        used += (size_t)n;
    }
    GENERAL_NAMES_free(names);
}

/* The certificate's facts from the certificate itself, which libcurl hands
 * over whole ("Cert", PEM) whatever its TLS library: the other fields of
 * its report are each TLS library's own wording (GnuTLS's lists no
 * alternative names, and the two print names and dates differently). */
static int certificate_from_pem(const char *pem, struct tls_certificate *cert)
{
    BIO *bio = BIO_new_mem_buf(pem, -1);
    X509 *x = bio != NULL ? PEM_read_bio_X509(bio, NULL, NULL, NULL) : NULL;
    BIO_free(bio);
    if (x == NULL)
        return -1;
    name_text(X509_get_subject_name(x), cert->subject, sizeof(cert->subject));
    name_text(X509_get_issuer_name(x), cert->issuer, sizeof(cert->issuer));
    alternative_names(x, cert->names, sizeof(cert->names));
    cert->not_yet_valid = date_against_clock(X509_get0_notBefore(x)) > 0;
    cert->expired = date_against_clock(X509_get0_notAfter(x)) < 0;
    date_text(X509_get0_notBefore(x), cert->start, sizeof(cert->start));
    date_text(X509_get0_notAfter(x), cert->expire, sizeof(cert->expire));
    X509_free(x);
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
    snprintf(cert->start, sizeof(cert->start), "?");
    snprintf(cert->expire, sizeof(cert->expire), "?");
    for (struct curl_slist *l = info->certinfo[0]; l != NULL; l = l->next)
        if (strncasecmp(l->data, "Cert:", 5) == 0 && certificate_from_pem(l->data + 5, cert) == 0)
            break;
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
             cert->names[0] ? ", names " : "", cert->names, cert->issuer, cert->start,
             cert->expire);
}

void tls_ca_words(char *out, size_t size)
{
    char *file = NULL, *dir = NULL;
    CURL *curl = curl_easy_init();
    if (curl != NULL) {
        (void)curl_easy_getinfo(curl, CURLINFO_CAINFO, &file);
        (void)curl_easy_getinfo(curl, CURLINFO_CAPATH, &dir);
    }
    /* libcurl fails every transfer when the CA file it names cannot be
     * loaded, whatever its CA directory holds (error 77). */
    snprintf(out, size,
             "libcurl cannot load the CA file it is built to use, %s (libcurl error 77, "
             "CURLE_SSL_CACERT_BADFILE)%s%s%s: every transfer fails before it connects; put the "
             "CA bundle there (update-ca-certificates makes it)",
             file != NULL ? file : "(none named)", dir != NULL ? "; its CA directory " : "",
             dir != NULL ? dir : "", dir != NULL ? " is not used in its place" : "");
    if (curl != NULL)
        curl_easy_cleanup(curl);
}

int tls_verdict(const char *host, const struct tls_facts *f, char *out, size_t size,
                const char **cause)
{
    char cert[1200], clock[128];
    *cause = "ok";
    if (f->rc == CURLE_OK) {
        snprintf(out, size, "the certificate of %s is valid for its name and from a trusted issuer",
                 host);
        return 0;
    }
    if (f->rc == CURLE_SSL_CACERT_BADFILE) {
        *cause = "ca-file-unusable";
        tls_ca_words(out, size);
        return -1;
    }
    if (f->rc != CURLE_PEER_FAILED_VERIFICATION) {
        *cause = "tls-failed";
        if (f->os_errno != 0)
            snprintf(out, size, "no TLS connection to %s: %s (%s)", host, f->error,
                     status_reason((int)f->os_errno));
        else
            snprintf(out, size, "no TLS connection to %s: %s", host, f->error);
        return -1;
    }
    if (!f->cert.known) {
        *cause = "certificate-unverified";
        snprintf(out, size, "the certificate of %s does not verify (libcurl: %s; result %ld)", host,
                 f->error, f->verify_result);
        return -1;
    }
    certificate_text(&f->cert, cert, sizeof(cert));
    tls_clock_text(clock, sizeof(clock));
    /* Decided from the certificate's own facts, in the order a verifier
     * finds them, not from any one TLS library's error text. */
    if (f->cert.not_yet_valid) {
        *cause = "certificate-not-yet-valid";
        snprintf(out, size,
                 "the server's certificate is not yet valid: the device's clock (%s) is before "
                 "its start, so the clock is most likely wrong; %s",
                 clock, cert);
    } else if (f->cert.expired) {
        *cause = "certificate-expired";
        snprintf(out, size,
                 "the server's certificate has expired, by the device's clock (%s), which may be "
                 "wrong; %s",
                 clock, cert);
    } else if (!certificate_names(&f->cert, host)) {
        *cause = "certificate-name-mismatch";
        snprintf(out, size, "the server's certificate is for another name (name mismatch): %s",
                 cert);
    } else {
        *cause = "certificate-untrusted";
        snprintf(out, size,
                 "the server's certificate is from an issuer this device does not trust: %s", cert);
    }
    return -1;
}
