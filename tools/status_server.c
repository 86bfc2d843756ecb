/* The API host, online: its name, its TCP port, its TLS certificate (the
 * tool's own probe) and one validate exchange of the library. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "apikey_explain.h"
#include "apikey_log.h"
#include "status_checks.h"
#include "tls_probe.h"
#include "zavocloudservice.h"

/* Tries the way to the API host layer by layer, then has the library put the stored key to the
   server. The checks hand nothing to each other: each online probe starts again from the host
   name, so the connect check resolves it anew. The time-out applies to each TCP attempt and is
   passed to the TLS probe, but does not bound the name lookup. */
#define NET_TIMEOUT_SECONDS 10

/* An empty variable counts as unset. Only the fact is told, not the value, since a proxy URL can
   carry a password. The result is a constant string, never to be freed. */
static const char *proxy_note(void)
{
    const char *names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
        const char *value = getenv(names[i]);
        if (value != NULL && value[0] != '\0')
            return " (the library's exchanges go through the proxy set in the environment)";
    }
    return "";
}

/* The caller frees the returned list with freeaddrinfo. On NULL, *err holds a getaddrinfo code for
   gai_strerror, not an errno value. */
static struct addrinfo *resolve(const char *host, int *err)
{
    struct addrinfo hints, *res = NULL;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    /* Without a socket type, getaddrinfo may list the same address once for each type. */
    hints.ai_socktype = SOCK_STREAM;
    *err = getaddrinfo(host, "443", &hints, &res);
    return *err == 0 ? res : NULL;
}

static void address_text(const struct addrinfo *ai, char *buf, size_t size)
{
    /* The "?" stays for an address that is neither IPv4 nor IPv6; the buffer's size fits both. */
    char ip[INET6_ADDRSTRLEN] = "?";
    if (ai->ai_family == AF_INET)
        inet_ntop(AF_INET, &((const struct sockaddr_in *)ai->ai_addr)->sin_addr, ip, sizeof(ip));
    else if (ai->ai_family == AF_INET6)
        inet_ntop(AF_INET6, &((const struct sockaddr_in6 *)ai->ai_addr)->sin6_addr, ip, sizeof(ip));
    snprintf(buf, size, "%s", ip);
}

static void check_resolve(struct apikey_check *c, const char *host)
{
    int err;
    struct addrinfo *res = resolve(host, &err);
    if (res == NULL) {
        status_say(c, 0, "%s does not resolve: %s%s", host, gai_strerror(err), proxy_note());
        return;
    }
    char ip[INET6_ADDRSTRLEN];
    address_text(res, ip, sizeof(ip));
    status_say(c, 1, "%s resolves to %s%s", host, ip, proxy_note());
    freeaddrinfo(res);
}

/* 0 when a TCP connection to the address succeeds within the time-out;
 * else an errno value. */
static int tcp_connect(const struct addrinfo *ai)
{
    /* Non-blocking, so that connect returns at once and poll below sets the limit on the wait
       instead of the kernel's own, longer one. */
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0)
        return errno;
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            struct pollfd p = {fd, POLLOUT, 0};
            int ready;
            do {
                ready = poll(&p, 1, NET_TIMEOUT_SECONDS * 1000);
            } while (ready < 0 && errno == EINTR);
            socklen_t len = sizeof(err);
            /* A writable socket only means that the attempt has ended. SO_ERROR tells how, and
               replaces the EINPROGRESS in err with 0 or, for instance, ECONNREFUSED. */
            if (ready == 0)
                err = ETIMEDOUT;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
    }
    close(fd);
    return err;
}

static void check_connect(struct apikey_check *c, const char *host)
{
    int err;
    char ip[INET6_ADDRSTRLEN] = "?";
    struct addrinfo *res = resolve(host, &err);
    if (res == NULL) {
        status_say(c, 0, "not tried: %s does not resolve", host);
        return;
    }
    int failure = 0;
    /* One answering address is enough. ip and failure keep the values of the last address tried,
       so when two fail, the message names the second. Each silent address can cost the full 10 s,
       three of them 30 s. */
    for (struct addrinfo *ai = res; ai != NULL; ai = ai->ai_next) {
        address_text(ai, ip, sizeof(ip));
        failure = tcp_connect(ai);
        if (failure == 0)
            break;
    }
    freeaddrinfo(res);
    if (failure == 0)
        status_say(c, 1, "TCP port 443 of %s answers", ip);
    else
        status_say(c, 0, "TCP port 443 of %s does not answer: %s", ip, status_reason(failure));
}

static void check_tls(struct apikey_check *c, const char *host)
{
    struct tls_facts facts;
    tls_probe(host, NET_TIMEOUT_SECONDS, &facts);
    /* tls_verdict writes the detail itself, so status_say is not used here; its 0 means a pass. */
    c->ok = tls_verdict(host, &facts, c->detail, sizeof(c->detail)) == 0;
}

/* The stored key as the server judges it now.  No key is no problem: the
 * first registration obtains one.  A key the server cannot judge is one:
 * a registration keeps it, unvouched for. */
static void check_validate(struct apikey_check *c, const char *host)
{
    (void)host;
    char key[ZAVO_CLOUD_SERVICE_KEY_SIZE], cause[APIKEY_DETAIL];
    apikey_log_reset();
    int rc = ZAVOCloudServiceValidateApiKey(key);
    /* Only whether a key is there is kept, so the key can be wiped before any branch is taken. */
    int stored = key[0] != '\0';
    explicit_bzero(key, sizeof(key));
    /* A non-zero rc covers both a missing and a rejected key, which stored separates. Zero alone
       does not mean accepted: the server may have given no verdict, so the cause is asked for
       before the key is called good. */
    if (rc != 0 && !stored)
        status_say(c, 1, "not asked: no key is stored; the first registration obtains one");
    else if (rc != 0)
        status_say(c, 0,
                   "the server rejects the stored key; zavo-apikey register obtains a new one");
    else if (explain_exchange_cause(cause, sizeof(cause)) != 0)
        status_say(c, 0,
                   "the server gave no verdict on the stored key: %s; a registration keeps the "
                   "key until it does",
                   cause);
    else
        status_say(c, 1, "the server accepts the stored key");
}

const struct status_check status_server_checks[] = {
    {"resolve", check_resolve},
    {"connect", check_connect},
    {"tls", check_tls},
    {NULL, NULL},
};

const struct status_check status_exchange_checks[] = {
    {"validate", check_validate},
    {NULL, NULL},
};
