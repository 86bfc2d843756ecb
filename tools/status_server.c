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

#include <zalib.h>
#include <zavo_device.h>

#include "apikey_explain.h"
#include "apikey_log.h"
#include "apikey_transfer.h"
#include "device_facts.h"
#include "reply_words.h"
#include "status_checks.h"
#include "tls_probe.h"
#include "zavocloudservice.h"

/* Bounds the wait for one address, not for a whole check: a host with three addresses that stay
   silent can hold the connect check for 30 seconds. */
#define NET_TIMEOUT_SECONDS 10

/* The connection checks below open their own sockets, so a proxy set in the environment can make
   their result differ from what the library's exchanges meet; the note says so. A variable that is
   set but empty counts as unset. The text starts with a space because callers append it straight
   to a message. */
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

/* On success the caller owns the list and frees it with freeaddrinfo. On failure the result is
   NULL and *err holds a getaddrinfo code, which is for gai_strerror and is not an errno value. */
static struct addrinfo *resolve(const char *host, int *err)
{
    struct addrinfo hints, *res = NULL;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    /* Without a socket type, getaddrinfo may list the same address once for each type, and the
       connect loop would then try it again. */
    hints.ai_socktype = SOCK_STREAM;
    *err = getaddrinfo(host, "443", &hints, &res);
    return *err == 0 ? res : NULL;
}

static void address_text(const struct addrinfo *ai, char *buf, size_t size)
{
    /* Stays "?" for a family other than IPv4 and IPv6, so the caller always has a string to print. */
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
        status_fail(c, "host-unresolved", "%s does not resolve: %s%s", host, gai_strerror(err),
                    proxy_note());
        return;
    }
    char ip[INET6_ADDRSTRLEN];
    /* Only the first address of the list is reported, though the connect check may go on to later
       ones. */
    address_text(res, ip, sizeof(ip));
    status_say(c, 1, "%s resolves to %s%s", host, ip, proxy_note());
    freeaddrinfo(res);
}

/* 0 when a TCP connection to the address succeeds within the time-out;
 * else an errno value. */
static int tcp_connect(const struct addrinfo *ai)
{
    /* Non-blocking, so that connect returns at once with EINPROGRESS and the poll below sets the
       time limit instead of the kernel's much longer one. */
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
            /* A socket turns ready when the connection fails as well as when it succeeds, so
               readiness alone proves nothing. SO_ERROR overwrites err with the outcome: 0 when
               connected, or for instance ECONNREFUSED. */
            socklen_t len = sizeof(err);
            if (ready == 0)
                err = ETIMEDOUT;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
    }
    close(fd);
    return err;
}

/* Tries the addresses in the order given and stops at the first that answers. ip and failure
   always belong to the same, latest address: if the first refuses and the second times out, the
   message names the second with its time-out. */
static void check_connect(struct apikey_check *c, const char *host)
{
    int err;
    char ip[INET6_ADDRSTRLEN] = "?";
    struct addrinfo *res = resolve(host, &err);
    if (res == NULL) {
        status_fail(c, "not-tried", "not tried: %s does not resolve", host);
        return;
    }
    int failure = 0;
    for (struct addrinfo *ai = res; ai != NULL; ai = ai->ai_next) {
        address_text(ai, ip, sizeof(ip));
        failure = tcp_connect(ai);
        if (failure == 0)
            break;
    }
    /* The list can go before the message is written, since ip is a copy of the address text. */
    freeaddrinfo(res);
    if (failure == 0)
        status_say(c, 1, "TCP port 443 of %s answers", ip);
    else
        status_fail(c, "connect-failed", "TCP port 443 of %s does not answer: %s", ip,
                    status_reason(failure));
}

static void check_tls(struct apikey_check *c, const char *host)
{
    struct tls_facts facts;
    tls_probe(host, NET_TIMEOUT_SECONDS, &facts);
    /* The verdict writes the detail and the cause straight into the check's result; only a return
       of 0 counts as passed. */
    c->ok = tls_verdict(host, &facts, c->detail, sizeof(c->detail), &c->cause) == 0;
}

/* What a registration of this device would be told, asked without
 * storing anything: a validate without a key, as the library's exchange
 * sends it but for the key.  The server answers one with HTTP 200 and an
 * errno ("no key"); a device it refuses gets another HTTP status, with its
 * reasons in the body. */
#define API_AUTH_PATH "api.php"
#define IDENTITY_SIZE 2048

struct identity {
    char serial[IDENTITY_SIZE], token[IDENTITY_SIZE], model[IDENTITY_SIZE], mac[IDENTITY_SIZE];
};

/* Succeeds only when all four values are read and none is empty. The reads stop at the first
   failure, so a failed call can leave some of them filled in, and the caller wipes the struct then
   too. */
static int read_identity(struct identity *id)
{
    memset(id, 0, sizeof(*id));
    return ZAVODevtokenGetToken(id->serial, IDENTITY_SIZE, id->token, IDENTITY_SIZE) >= 0 &&
                   zavo_mac_address(id->mac, IDENTITY_SIZE, NULL) >= 0 &&
                   ZALIBFileGetKeyValue(ZAVO_DEVICE_INFO_FILE, "upnpmodelname", id->model,
                                        IDENTITY_SIZE, 0) >= 0 &&
                   id->serial[0] != '\0' && id->token[0] != '\0' && id->model[0] != '\0' &&
                   id->mac[0] != '\0'
               ? 0
               : -1;
}

/* Sends the keyless validate; 0 with the transfer's facts in *t, -1 when
 * nothing was sent. */
static int ask_about_device(const char *host, const struct identity *id, struct apikey_transfer *t)
{
    const char *const fields[][2] = {{"action", "validate"},
                                     {"serial", id->serial},
                                     {"token", id->token},
                                     {"model", id->model},
                                     {"mac", id->mac}};
    ZALIBSzHash *hash = ZALIBSzHashAlloc(16);
    /* A failed allocation skips both the filling and the sending, but still runs through the
       common clean-up below. */
    int rc = hash != NULL ? 0 : -1;
    for (size_t i = 0; rc == 0 && i < sizeof(fields) / sizeof(fields[0]); i++)
        rc = ZALIBSzHashSetValue(&hash, fields[i][0], fields[i][1]) == 0 ? 0 : -1;
    CloudServiceHttpsRequest request = {host, API_AUTH_PATH, hash, 0};
    CloudServiceHttpsResponse response = {0, 0, NULL};
    /* Clears the record of any earlier transfer, such as the library's own validate just before,
       so that its facts are not taken for this request's. */
    apikey_transfer_reset();
    if (rc == 0)
        rc = ZAVOCloudServiceHttpsRequestSend(&request, &response);
    ZAVOCloudServiceHttpsResponseFree(&response);
    ZALIBSzHashFree(hash);
    *t = *apikey_transfer_last();
    /* A send that reports success without a recorded transfer also counts as not sent. */
    return rc == 0 && t->seen ? 0 : -1;
}

static void check_device_known(struct apikey_check *c, const char *host)
{
    /* Four buffers of 2048 bytes make 8 KB, kept off the stack by static. Static data outlives the
       call, so each way out has to wipe it. */
    static struct identity id;
    static struct apikey_transfer t;
    char words[1024] = "", why[APIKEY_DETAIL];
    if (read_identity(&id) != 0) {
        status_fail(c, "not-tried", "not asked: the device's identity is incomplete");
        explicit_bzero(&id, sizeof(id));
        return;
    }
    /* Makes entry 0 of the log, quoted below when the sending fails, one from this request. */
    apikey_log_reset();
    int sent = ask_about_device(host, &id, &t);
    /* What the server may echo: the request's body as sent, and the token. */
    const char *const secrets[] = {t.sent, id.token, NULL};
    /* The reply's words go in at offset 2, leaving room for ": " in front. Until that is copied
       in, words[0] is still the terminator, so a failed call prints as nothing. */
    if (sent == 0 && t.reply_len > 0 &&
        reply_words(t.reply, t.reply_len, secrets, words + 2, sizeof(words) - 2) == 0)
        memcpy(words, ": ", 2);
    /* Not earlier: secrets points at the token in id, and reply_words needs it. */
    explicit_bzero(&id, sizeof(id));
    if (sent != 0)
        status_fail(c, "not-sent", "the request could not be made (%s)",
                    apikey_log_count() > 0 ? apikey_log_get(0)->text : "out of memory");
    else if (t.status == 0 && apikey_transfer_words(&t, why, sizeof(why)) == 0)
        status_fail(c, "no-answer", "no key is stored, and asked about this device: %s", why);
    else if (t.status == 0)
        status_fail(c, "no-answer", "no key is stored, and the server did not answer (%s)",
                    curl_easy_strerror(t.rc));
    else if (t.status == 200)
        status_say(c, 1,
                   "no key is stored; the server answers this device%s; the first registration "
                   "obtains one",
                   words);
    else if (t.status >= 400 && t.status < 500)
        status_fail(c, "device-refused",
                    "no key is stored, and the server refuses this device: HTTP status %ld%s; a "
                    "registration is refused the same way",
                    t.status, words);
    else
        status_fail(c, "server-error",
                    "no key is stored, and the server answered with HTTP status %ld%s; a "
                    "registration now fails the same way",
                    t.status, words);
    /* Wiped last, because the messages above still read the status and the curl code, and t.sent
       holds the request's body. */
    explicit_bzero(&t, sizeof(t));
}

/* The stored key as the server judges it now.  With no key, what a
 * registration would be told.  A key the server cannot judge is a
 * problem: a registration keeps it, unvouched for. */
static void check_validate(struct apikey_check *c, const char *host)
{
    char key[ZAVO_CLOUD_SERVICE_KEY_SIZE], cause[APIKEY_DETAIL];
    apikey_log_reset();
    int rc = ZAVOCloudServiceValidateApiKey(key);
    /* Noted before the wipe, which would make every key look absent. */
    int stored = key[0] != '\0';
    explicit_bzero(key, sizeof(key));
    if (rc != 0 && !stored)
        check_device_known(c, host);
    else if (rc != 0)
        status_fail(c, "key-rejected",
                    "the server rejects the stored key; zavo-apikey register obtains a new one");
    else if (explain_exchange_cause(host, cause, sizeof(cause)) != 0)
        status_fail(c, "no-verdict",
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

/* A table of its own, so that the connection checks above can be run without sending an exchange. */
const struct status_check status_exchange_checks[] = {
    {"validate", check_validate},
    {NULL, NULL},
};
