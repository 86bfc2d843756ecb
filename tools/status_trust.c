/* The trust store libcurl verifies the server with: the CA file and the CA
 * directory it names, as libcurl itself reports them. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include "status_checks.h"

static int count_pem_certificates(const char *path)
{
    FILE *fp = fopen(path, "re");
    if (fp == NULL)
        return -1;
    char line[256];
    int n = 0;
    while (fgets(line, sizeof(line), fp) != NULL)
        n += strncmp(line, "-----BEGIN CERTIFICATE-----", 27) == 0;
    fclose(fp);
    return n;
}

/* What a CA directory holds, in one pass over it. */
struct directory_counts {
    int hashed;       /* files named as a hashed lookup finds them: 8 hex digits, a dot, a number */
    int named;        /* those and the other *.pem and *.crt files */
    int files;        /* regular files (links followed), but for names starting with a dot */
    int certificates; /* in all of those files */
};

static int hashed_name(const char *name)
{
    unsigned hash;
    char dot, tail[8];
    return strlen(name) >= 10 && strspn(name, "0123456789abcdef") == 8 &&
           sscanf(name, "%8x%c%7s", &hash, &dot, tail) == 3 && dot == '.' &&
           strspn(tail, "0123456789") == strlen(tail);
}

static int count_directory(const char *dir, struct directory_counts *n)
{
    DIR *d = opendir(dir);
    if (d == NULL)
        return -1;
    memset(n, 0, sizeof(*n));
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        size_t len = strlen(e->d_name);
        int hashed = hashed_name(e->d_name);
        n->hashed += hashed;
        n->named += hashed || (len > 4 && (strcmp(e->d_name + len - 4, ".pem") == 0 ||
                                           strcmp(e->d_name + len - 4, ".crt") == 0));
        char path[PATH_MAX];
        struct stat st;
        if (e->d_name[0] == '.' ||
            snprintf(path, sizeof(path), "%s/%s", dir, e->d_name) >= (int)sizeof(path) ||
            stat(path, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        int in_file = count_pem_certificates(path);
        n->files++;
        n->certificates += in_file > 0 ? in_file : 0;
    }
    closedir(d);
    return 0;
}

static double seconds_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int compare_doubles(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* What loading the CA file into a fresh store costs, as libcurl does for
 * every new handle, so for every exchange of the library: the median of
 * five loads, in milliseconds. */
static double load_cost_ms(const char *file)
{
    double runs[5];
    for (int i = 0; i < 5; i++) {
        double start = seconds_now();
        X509_STORE *store = X509_STORE_new();
        if (store == NULL)
            return -1;
        int loaded = X509_STORE_load_file(store, file);
        X509_STORE_free(store);
        if (loaded != 1)
            return -1;
        runs[i] = (seconds_now() - start) * 1000;
    }
    qsort(runs, 5, sizeof(runs[0]), compare_doubles);
    return runs[2];
}

/* Whether libcurl verifies with GnuTLS, as libcurl itself reports its TLS
 * library: that one reads every file of a CA directory into each new
 * handle, where OpenSSL looks a certificate up by its hashed name. */
static int tls_reads_whole_directory(void)
{
    const curl_version_info_data *v = curl_version_info(CURLVERSION_NOW);
    return v != NULL && v->ssl_version != NULL && strncasecmp(v->ssl_version, "GnuTLS", 6) == 0;
}

/* 1 when the directory holds certificates, 0 (out says why) when not. */
static int directory_text(const char *label, const char *dir, char *out, size_t size)
{
    struct directory_counts n;
    if (count_directory(dir, &n) != 0) {
        snprintf(out, size, "the %s %s cannot be read (%s)", label, dir, status_reason(errno));
        return 0;
    }
    if (!tls_reads_whole_directory()) {
        snprintf(out, size,
                 "%s %s: a directory of %d certificate files (%d hashed), read on demand", label,
                 dir, n.named, n.hashed);
        return 1;
    }
    if (n.certificates == 0)
        snprintf(out, size, "the %s %s holds no certificate", label, dir);
    else
        snprintf(out, size,
                 "%s %s: %d certificate%s in %d file%s, the whole directory read by libcurl's "
                 "GnuTLS on every exchange",
                 label, dir, n.certificates, n.certificates == 1 ? "" : "s", n.files,
                 n.files == 1 ? "" : "s");
    return n.certificates > 0;
}

static void check_trust_store(struct apikey_check *c, const char *host)
{
    (void)host;
    char cafile[PATH_MAX] = "", capath[PATH_MAX] = "";
    CURL *curl = curl_easy_init();
    if (curl == NULL) {
        status_fail(c, "libcurl-unusable", "libcurl cannot be set up");
        return;
    }
    char *value = NULL;
    if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &value) == CURLE_OK && value != NULL)
        snprintf(cafile, sizeof(cafile), "%s", value);
    value = NULL;
    if (curl_easy_getinfo(curl, CURLINFO_CAPATH, &value) == CURLE_OK && value != NULL)
        snprintf(capath, sizeof(capath), "%s", value);
    curl_easy_cleanup(curl);

    if (cafile[0] == '\0' && capath[0] == '\0') {
        status_fail(c, "no-trust-store",
                    "libcurl names no CA file and no CA directory: no exchange can verify the "
                    "server");
        return;
    }
    char dir_part[PATH_MAX + 128] = "";
    int dir_ok =
        capath[0] != '\0' && directory_text("CA directory", capath, dir_part, sizeof(dir_part));
    if (cafile[0] == '\0') {
        if (dir_ok)
            status_say(c, 1, "%s", dir_part);
        else
            status_fail(c, "ca-directory-unusable", "%s: no exchange can verify the server",
                        dir_part);
        return;
    }
    /* Some builds name a directory as their CA "file": it is one. */
    struct stat st;
    if (stat(cafile, &st) == 0 && S_ISDIR(st.st_mode)) {
        char file_part[PATH_MAX + 128];
        int ok = directory_text("CA store", cafile, file_part, sizeof(file_part)) || dir_ok;
        status_say(c, ok, "%s%s%s%s", file_part, dir_part[0] ? "; " : "", dir_part,
                   ok ? "" : ": no exchange can verify the server");
        if (!ok)
            c->cause = "ca-store-empty";
        return;
    }
    int n = count_pem_certificates(cafile);
    if (n < 0) {
        status_fail(c, "ca-file-unreadable",
                    "the CA file %s cannot be read (%s): no exchange can verify the server", cafile,
                    status_reason(errno));
        return;
    }
    if (n == 0) {
        status_fail(c, "ca-file-empty",
                    "the CA file %s holds no certificate: no exchange can verify the server",
                    cafile);
        return;
    }
    double ms = load_cost_ms(cafile);
    if (ms < 0)
        status_fail(c, "ca-file-unloadable",
                    "the CA file %s (%d certificates) cannot be loaded: no exchange can verify the "
                    "server",
                    cafile, n);
    else
        status_say(c, 1,
                   "CA file %s: %d certificate%s, %.1f ms to load, paid on every exchange%s%s",
                   cafile, n, n == 1 ? "" : "s", ms, dir_part[0] ? "; " : "", dir_part);
}

const struct status_check status_trust_checks[] = {
    {"trust-store", check_trust_store},
    {NULL, NULL},
};
