// The exported HTTPS client: one url-encoded form POSTed over HTTPS per call,
// with the device's user agent, an explicit Host header, certificate checks
// and 30-second time-outs.  One call is one libcurl easy handle, created and
// destroyed inside the call; nothing survives between calls.  The client is
// a layer of its own, exported as it is: its steps return 0 or -1 after
// their own line under https_request, and the export 0 or -1.
#include "zavocloudservice.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <zalib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cancel_points.h"
#include "cloudservice_log.h"
#include "curl_loader.h"
#include "device_facts.h"
#include "https_request_internal.h"

namespace {

constexpr char kLogSource[] = "https_request";

constexpr size_t kUrlSize = 256;
constexpr size_t kFormBodySize = 2048;
// Holds "Host: " and any host that fits the 255-character URL, so the Host
// line is never sent cut (a cut one would name another server).
constexpr size_t kHostLineSize = kUrlSize + 8;
constexpr size_t kUserAgentSize = 1024;
constexpr size_t kBuildNumberSize = 16;
constexpr size_t kModelNameSize = 128;
constexpr long kTimeoutSeconds = 30;

constexpr int kErrBadRequest = 0x0D00;
constexpr int kErrTransferFailed = 0x8100;
// SetUserAgent's result when a device file does not yield its value.
constexpr int kDeviceValueMissing = 2;

constexpr const char *kRequiredFields[] = {"action", "serial", "token", "model", "mac"};

struct ResponseBuffer {
    char *data;
    size_t length;
    // Largest body accepted, 0 for none; set when a piece would pass it.
    size_t limit;
    bool over_limit;
};

void *ResizeBuffer(void *block, size_t size)
{
    return block != nullptr ? realloc(block, size) : malloc(size);
}

// libcurl's write callback: appends one piece of the body, keeping it
// NUL-terminated in a block of exactly length + 1 bytes.  Returning anything
// but the piece's size makes libcurl end the transfer with a write error.
extern "C" size_t WriteMemoryCallback(char *contents, size_t size, size_t nmemb, void *userp)
{
    auto *reply = static_cast<ResponseBuffer *>(userp);
    size_t n = size * nmemb;
    void *block = nullptr;
    if (size == 0 || n / size == nmemb) {
        if (reply->limit != 0 && n > reply->limit - reply->length) {
            // Ends the transfer while the body arrives: what was collected
            // is released with the transfer.
            reply->over_limit = true;
            return 0;
        }
        if (n < SIZE_MAX - reply->length - 1)
            block = ResizeBuffer(reply->data, reply->length + n + 1);
    }
    if (block == nullptr) {
        free(reply->data);
        reply->data = nullptr;
        reply->length = 0;
        return 0;
    }
    reply->data = static_cast<char *>(block);
    memcpy(reply->data + reply->length, contents, n);
    reply->length += n;
    reply->data[reply->length] = '\0';
    return n;
}

// ---- form body ----------------------------------------------------------

int AppendFormField(CURL *curl, const char *name, const char *value, char *body, size_t capacity,
                    int first)
{
    size_t used = strlen(body);
    size_t value_len = strlen(value);
    // Every encoded byte takes at least one byte: a value longer than the
    // buffer cannot fit, so it is not even handed to the encoder.
    char *encoded = nullptr;
    size_t need = SIZE_MAX;
    if (value_len < capacity) {
        encoded = Curl().easy_escape(curl, value, static_cast<int>(value_len));
        if (encoded == nullptr) {
            CS_LOG(LOG_ERR, "URL encoding failed");
            return -1;
        }
        need = used + (first ? 0 : 1) + strlen(name) + 1 + strlen(encoded);
    }
    if (need >= capacity) {
        CS_LOG(LOG_ERR, "form body does not fit its %zu bytes", capacity);
        Curl().free(encoded);
        return -1;
    }
    char *end = body + used;
    if (!first)
        *end++ = '&';
    size_t name_len = strlen(name);
    memcpy(end, name, name_len);
    end += name_len;
    *end++ = '=';
    size_t enc_len = strlen(encoded);
    memcpy(end, encoded, enc_len);
    end[enc_len] = '\0';
    Curl().free(encoded);
    return 0;
}

struct ListDeleter {
    void operator()(ZALIBSzList *list) const { ZALIBSzListFree(list); }
};

}  // namespace

int BuildPostFields(const CloudServiceHttpsRequest *request, CURL *curl, char *body,
                    size_t capacity)
{
    // The encoder is libcurl's: building a body is where a transfer first
    // needs it.
    if (LoadCurl() == nullptr)
        return -1;
    ZALIBSzList *raw = ZALIBSzListAlloc(512);
    if (raw == nullptr) {
        CS_LOG(LOG_ERR, "out of memory, ERR=[0x%04X]", static_cast<unsigned>(ZALIBErrGet()));
        return -1;
    }
    // EnumKey may move the list; `raw` always names the current one.
    if (ZALIBSzHashEnumKey(request->fields, &raw) <= 0) {
        CS_LOG(LOG_ERR, "no key in the hash, ERR=[0x%04X]", static_cast<unsigned>(ZALIBErrGet()));
        ZALIBSzListFree(raw);
        return -1;
    }
    std::unique_ptr<ZALIBSzList, ListDeleter> names(raw);
    int first = 1;
    for (const char *field : kRequiredFields) {
        const char *value = ZALIBSzHashGetValue(request->fields, field);
        if (value == nullptr)
            return -1;
        if (AppendFormField(curl, field, value, body, capacity, first) != 0)
            return -1;
        first = 0;
    }
    for (int i = 0; i < names->nItem; i++) {
        const char *name = ZALIBSzListGet(names.get(), i);
        const char *value = ZALIBSzHashGetValue(request->fields, name);
        if (AppendFormField(curl, name, value, body, capacity, 0) != 0)
            return -1;
    }
    return 0;
}

namespace {

// ---- transfer options ---------------------------------------------------
// Each step logs its own failure and returns 0 or libcurl's code, so the
// sequence stops at the first step that fails.

int SetPostRequest(CURL *curl, const CloudServiceHttpsRequest *, const char *body, const char *url)
{
    CURLcode rc = Curl().easy_setopt(curl, CURLOPT_POST, 1L);
    if (rc != CURLE_OK) {
        CS_LOG(LOG_ERR, "failed to set request method to be POST");
        return rc;
    }
    rc = Curl().easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    if (rc != CURLE_OK) {
        CS_LOG(LOG_ERR, "failed to set post field to be POST");
        return rc;
    }
    rc = Curl().easy_setopt(curl, CURLOPT_URL, url);
    if (rc != CURLE_OK) {
        CS_LOG(LOG_ERR, "failed to set req=%s return value=%d", url, rc);
        return rc;
    }
    return 0;
}

int SetUserAgent(CURL *curl, const CloudServiceHttpsRequest *)
{
    char build[kBuildNumberSize] = {};
    char model[kModelNameSize] = {};
    char agent[kUserAgentSize] = {};
    if (ZALIBFileGetKeyValue(ZAVO_VERSION_FILE, "buildnumber", build, sizeof(build), 0) < 1)
        return kDeviceValueMissing;
    if (ZALIBFileGetKeyValue(ZAVO_DEVICE_INFO_FILE, "upnpmodelname", model, sizeof(model), 0) < 1)
        return kDeviceValueMissing;
    snprintf(agent, sizeof(agent), "Zavolith-%s-%s", model, build);
    CURLcode rc = Curl().easy_setopt(curl, CURLOPT_USERAGENT, agent);
    if (rc != CURLE_OK) {
        CS_LOG(LOG_ERR, CS_MSG_SET_AGENT, agent, rc);
        return rc;
    }
    return 0;
}

int SetHostHeader(CURL *curl, const CloudServiceHttpsRequest *request, curl_slist **headers)
{
    char line[kHostLineSize] = {};
    snprintf(line, sizeof(line), "Host: %s", request->host);
    // A null list (no memory) is taken by libcurl as no extra header: the
    // transfer then carries libcurl's own Host header, made from the URL.
    curl_slist *list = Curl().slist_append(nullptr, line);
    CURLcode rc = Curl().easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    if (rc != CURLE_OK)
        CS_LOG(LOG_ERR, "failed to set req=%s, header=%s, return value=%d", request->host, line,
               rc);
    *headers = list;
    return rc;
}

int SetTlsOptions(CURL *curl, const CloudServiceHttpsRequest *request)
{
    CURLcode rc = Curl().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc != CURLE_OK) {
        CS_LOG(LOG_ERR, "can not set CURLOPT_SSL_VERIFYPEER (%d)", rc);
        return rc;
    }
    // Each call has a handle of its own, so a TLS session is never resumed
    // and caching one is wasted work; libcurl's cache also double-frees
    // when memory runs out while it copies its settings.  No refusal stops
    // the transfer: it only means the cache stays on.
    (void)Curl().easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // The trace is a debugging aid: a refusal neither stops nor is logged.
    if (request->verbose)
        (void)Curl().easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    return 0;
}

int SetTimeouts(CURL *curl, const CloudServiceHttpsRequest *)
{
    CURLcode rc = Curl().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
    if (rc != CURLE_OK)
        CS_LOG(LOG_ERR, "failed to set time-out, return value=%d", rc);
    // The total time-out alone bounds the transfer, so only its refusal stops.
    rc = Curl().easy_setopt(curl, CURLOPT_TIMEOUT, kTimeoutSeconds);
    if (rc != CURLE_OK)
        CS_LOG(LOG_ERR, "failed to set time-out, return value=%d", rc);
    return rc;
}

// libcurl's socket opener, with close-on-exec: a program that another
// thread of the caller starts during the transfer must not inherit the
// connection to the server.
extern "C" curl_socket_t OpenCloexecSocket(void *, curlsocktype, struct curl_sockaddr *address)
{
    int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

// What keeps the transfer off the state the caller's process shares: no
// signal action is touched (the resolver runs on a thread and every send
// carries MSG_NOSIGNAL, so libcurl's SIGPIPE juggling is not needed; around
// overlapping calls it would leave SIGPIPE ignored for good), and the
// sockets are close-on-exec.  Either refusal stops the set-up.
int SetProcessIsolation(CURL *curl, const CloudServiceHttpsRequest *)
{
    CURLcode rc = Curl().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (rc != CURLE_OK) {
        CS_LOG(LOG_ERR, "failed to set CURLOPT_NOSIGNAL, return value=%d", rc);
        return rc;
    }
    rc = Curl().easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenCloexecSocket);
    if (rc != CURLE_OK) {
        CS_LOG(LOG_ERR, "failed to set CURLOPT_OPENSOCKETFUNCTION, return value=%d", rc);
        return rc;
    }
    return 0;
}

int SetWriteFunction(CURL *curl, const CloudServiceHttpsRequest *, ResponseBuffer *reply)
{
    CURLcode rc = Curl().easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
    if (rc != CURLE_OK) {
        CS_LOG(LOG_ERR, "failed to write function WriteMemoryCallback, return value=%d", rc);
        return rc;
    }
    rc = Curl().easy_setopt(curl, CURLOPT_WRITEDATA, reply);
    if (rc != CURLE_OK) {
        CS_LOG(LOG_ERR, "failed to write data, return value=%d", rc);
        return rc;
    }
    return 0;
}

// What one transfer owns, released in this order on every path: the header
// list, the reply block, the easy handle.
struct Transfer {
    CURL *curl = nullptr;
    curl_slist *headers = nullptr;
    ResponseBuffer reply = {nullptr, 0, 0, false};

    Transfer() = default;
    Transfer(const Transfer &) = delete;
    Transfer &operator=(const Transfer &) = delete;
    ~Transfer()
    {
        if (headers != nullptr)
            Curl().slist_free_all(headers);
        free(reply.data);
        if (curl != nullptr)
            Curl().easy_cleanup(curl);
    }
};

// The steps in order, the set-up ending at the first that fails (which has
// logged why).  The header list is ours from SetHostHeader on, also when
// that step fails.
int SetOptions(Transfer *t, const CloudServiceHttpsRequest *request, const char *body,
               const char *url)
{
    bool set =
        SetPostRequest(t->curl, request, body, url) == 0 && SetUserAgent(t->curl, request) == 0 &&
        SetHostHeader(t->curl, request, &t->headers) == 0 && SetTlsOptions(t->curl, request) == 0 &&
        SetTimeouts(t->curl, request) == 0 && SetProcessIsolation(t->curl, request) == 0 &&
        SetWriteFunction(t->curl, request, &t->reply) == 0;
    return set ? 0 : -1;
}

void StoreOutcome(Transfer *t, const CloudServiceHttpsRequest *request, CURLcode rc,
                  CloudServiceHttpsResponse *response)
{
    if (rc != CURLE_OK) {
        if (t->reply.over_limit)
            CS_LOG(LOG_ERR, CS_MSG_REPLY_TOO_LARGE, t->reply.limit);
        if (request->verbose)
            CS_LOG(LOG_ERR, CS_MSG_TRANSFER_FAILED, rc);
        ZALIBErrSet(kErrTransferFailed);
        response->body = strdup("badnetwork");
        return;
    }
    long status = 0;
    (void)Curl().easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    response->status = status;
    if (status != 200) {
        // The server's own text is dropped: callers only act on a 200 reply.
        response->body = strdup("badsys");
        return;
    }
    // The collected block itself becomes the body, trimmed where it lies:
    // a large reply costs its size once, not twice.
    if (t->reply.data != nullptr) {
        ZALIBStrTrimSpace(t->reply.data, 0);
        response->body = t->reply.data;
        t->reply.data = nullptr;
    }
}

}  // namespace

void PrepareTransferClient()
{
    CancelHeld cancel;
    // Loading libcurl is the larger part of a first transfer.  A failure is
    // the transfer's to log.
    if (LoadCurl(CurlLoadFailure::Quiet) == nullptr)
        return;
    // libcurl runs its global set-up inside the first curl_easy_init of the
    // process and keeps it until exit; the handle itself is not needed.
    CURL *curl = Curl().easy_init();
    if (curl != nullptr)
        Curl().easy_cleanup(curl);
}

int HttpsRequestSendLimited(const CloudServiceHttpsRequest *request,
                            CloudServiceHttpsResponse *response, size_t body_limit,
                            std::string *sent_body)
{
    // libcurl is never unwound through: from here to the end of the call,
    // the handle's set-up, the transfer and the cleanup included, a cancel
    // waits (a transfer is bounded by its time-outs).  It may act now,
    // before anything is made, and acts at the caller's next cancellation
    // point after the call.
    CancelHeld cancel;
    cancel.Honour();
    char url[kUrlSize] = {};
    char body[kFormBodySize] = {};
    if (request == nullptr || response == nullptr || request->host == nullptr ||
        request->path == nullptr) {
        ZALIBErrSet(kErrBadRequest);
        return -1;
    }
    int url_len = snprintf(url, sizeof(url), "https://%s/%s", request->host, request->path);
    if (url_len < 0 || static_cast<size_t>(url_len) >= sizeof(url)) {
        // A cut URL would name another resource, or another server.
        ZALIBErrSet(kErrBadRequest);
        CS_LOG(LOG_ERR, "url of %d characters is longer than %zu", url_len, sizeof(url) - 1);
        return -1;
    }
    if (BuildPostFields(request, nullptr, body, sizeof(body)) < 0)
        return -1;
    if (sent_body != nullptr)
        sent_body->assign(body);

    Transfer t;
    t.curl = Curl().easy_init();
    if (t.curl == nullptr) {
        CS_LOG(LOG_ERR, "failed to init pCurl");
        return -1;
    }
    t.reply.limit = body_limit;
    if (SetOptions(&t, request, body, url) != 0)
        return -1;
    CURLcode rc = Curl().easy_perform(t.curl);
    StoreOutcome(&t, request, rc, response);
    return 0;
}

// The exported client keeps no limit of its own: its callers decide.
extern "C" int ZAVOCloudServiceHttpsRequestSend(const CloudServiceHttpsRequest *request,
                                                CloudServiceHttpsResponse *response)
{
    CallerCancelType type;
    return type.Return(HttpsRequestSendLimited(request, response, 0));
}

extern "C" void ZAVOCloudServiceHttpsResponseFree(CloudServiceHttpsResponse *response)
{
    // free is no place for an asynchronous cancel either.
    CallerCancelType type;
    if (response == nullptr)
        return type.Return();
    free(response->body);
    response->body = nullptr;
    response->status = 0;
    type.Return();
}
