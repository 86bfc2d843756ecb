// The exchange with the API-authentication server: the device's identity
// for it, the request, and the reply's parsing and checks.  It keeps nothing
// between calls and touches neither the key file nor the lock.
#include "exchange.h"

#include <syslog.h>
#include <zalib.h>
#include <zavo_device.h>

#include <cstring>
#include <exception>
#include <string>

#include "cloudservice_log.h"
#include "device_facts.h"
#include "https_request_internal.h"
#include "reply_text.h"

#ifndef API_AUTH_HOST
#error "API_AUTH_HOST must name the API-authentication server"
#endif

namespace {

// The register and validate operations log under one name, whichever room
// the line comes from: the man pages and the tool's table know them so.
constexpr char kLogSource[] = "register_api_key";

constexpr int kIdentitySize = 2048;
constexpr const char *kApiAuthPath = "api.php";
// A validate or register reply is a few dozen bytes: anything past this is a
// misbehaving server, and is not kept in a small device's memory.
constexpr size_t kExchangeReplyLimit = 64 * 1024;
constexpr int kKeySize = ZAVO_CLOUD_SERVICE_KEY_SIZE;

// ---- device identity ------------------------------------------------------

int GetModelName(char *buf, int size)
{
    if (ZALIBFileGetKeyValue(ZAVO_DEVICE_INFO_FILE, "upnpmodelname", buf, size, 0) < 0) {
        CS_LOG(LOG_ERR, CS_MSG_NO_MODEL);
        return -1;
    }
    if (buf[0] == '\0')
        return -1;
    return 0;
}

// ---- the exchange -----------------------------------------------------------

// Owns the fields hash and the response for one exchange, released on every
// path.  The hash is held by a pointer that ZALIBSzHashSetValue may move.
struct Exchange {
    ZALIBSzHash *fields = nullptr;
    CloudServiceHttpsResponse response = {0, 0, nullptr};

    Exchange() = default;
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;
    ~Exchange()
    {
        ZALIBSzHashFree(fields);
        ZAVOCloudServiceHttpsResponseFree(&response);
    }

    // An empty value is left out; a value that cannot be put in (no memory)
    // fails the exchange: a request without its "key" would ask another
    // question than the caller's.
    int Set(const char *name, const char *value)
    {
        if (value[0] == '\0')
            return 0;
        if (ZALIBSzHashSetValue(&fields, name, value) < 0) {
            CS_LOG(LOG_ERR, "failed to set %s in https request, err=[0x%04X]", name,
                   static_cast<unsigned>(ZALIBErrGet()));
            return -1;
        }
        return 0;
    }
};

bool ReadErrno(const Json::Value &reply, int *out)
{
    if (!reply.isObject() || !reply.isMember("errno"))
        return false;
    // asInt throws on a text, an array, an object or a number beyond int:
    // such a reply is read as one without "errno".
    try {
        *out = reply["errno"].asInt();
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

}  // namespace

int ApiAuthRequest(Json::Value &reply, const char *key, const char *action, SentTexts *sent)
{
    char serial[kIdentitySize] = {};
    char token[kIdentitySize] = {};
    char model[kIdentitySize] = {};
    char mac[kIdentitySize] = {};
    Exchange x;

    x.fields = ZALIBSzHashAlloc(1024);
    if (x.fields == nullptr) {
        CS_LOG(LOG_ERR, "failed to alloc https request, err=[0x%04X]",
               static_cast<unsigned>(ZALIBErrGet()));
        return -1;
    }
    if (ZAVODevtokenGetToken(serial, kIdentitySize, token, kIdentitySize) < 0) {
        CS_LOG(LOG_ERR, CS_MSG_NO_SERIAL);
        return -1;
    }
    if (zavo_mac_address(mac, kIdentitySize, nullptr) < 0) {
        CS_LOG(LOG_ERR, CS_MSG_NO_MAC);
        return -1;
    }
    if (GetModelName(model, kIdentitySize) < 0) {
        CS_LOG(LOG_ERR, CS_MSG_NO_MODEL);
        return -1;
    }
    if (x.Set("action", action) != 0 || x.Set("serial", serial) != 0 ||
        x.Set("token", token) != 0 || x.Set("model", model) != 0 || x.Set("mac", mac) != 0 ||
        x.Set("key", key) != 0)
        return -1;

    for (const char *value :
         {action, static_cast<const char *>(serial), static_cast<const char *>(token),
          static_cast<const char *>(model), static_cast<const char *>(mac), key})
        sent->Add(value);
    std::string body;
    CloudServiceHttpsRequest request = {API_AUTH_HOST, kApiAuthPath, x.fields, 0};
    int rc = HttpsRequestSendLimited(&request, &x.response, kExchangeReplyLimit, &body);
    sent->Add(body);
    explicit_bzero(&body[0], body.size());
    if (rc < 0) {
        CS_LOG(LOG_ERR, CS_MSG_NOT_SENT, request.host, static_cast<unsigned>(ZALIBErrGet()));
        return -1;
    }
    if (x.response.status != 200) {
        CS_LOG(LOG_ERR, CS_MSG_HTTP_STATUS, x.response.status);
        return -1;
    }
    if (x.response.body == nullptr) {
        CS_LOG(LOG_ERR, CS_MSG_EMPTY_REPLY);
        return -1;
    }
    return ParseReply(x.response.body, reply, *sent);
}

// ---- reply handling ------------------------------------------------------------

int ParseReply(const char *body, Json::Value &reply, const SentTexts &sent)
{
    // jsoncpp's reader recurses once per level, far past what a caller's
    // small thread stack holds: a deeper reply is refused before it runs.
    if (!NestedDeeperThan(body, kMaxReplyDepth)) {
        try {
            Json::Reader reader;
            if (reader.parse(body, body + strlen(body), reply, true))
                return 0;
        } catch (const std::exception &) {
            // Out of memory: not parsed.
        }
    }
    try {
        CS_LOG(LOG_DEBUG, CS_MSG_UNPARSABLE, RedactedText(body, sent).c_str());
    } catch (const std::exception &) {
        CS_LOG(LOG_DEBUG, CS_MSG_UNPARSABLE, "");
    }
    return -1;
}

int ValidateReplyResult(const Json::Value &reply, const SentTexts &sent)
{
    int server_errno = 0;
    if (ReadErrno(reply, &server_errno))
        return server_errno == 0 ? 0 : -1;
    CS_LOG(LOG_DEBUG, CS_MSG_VALIDATE_NO_ERRNO, RedactedReply(reply, sent).c_str());
    return 0;
}

namespace {

// Whether the key file's key="..." line keeps these bytes as they are and
// gives them back whole to every reader.  The line ends at a line break; a
// NUL ends the key a caller is handed; a quote inside the key looks, to a
// reader that finds the line cut short just after it, like the line's
// closing quote; and control bytes (a tab, an escape) are no part of any
// key a server means, yet would reach the callers' logs and terminals.
// Bytes from 0x80 up (UTF-8) are kept as they are.
bool KeyFileCanKeep(const char *begin, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(begin[i]);
        if (c < 0x20 || c == 0x7f || c == '"')
            return false;
    }
    return true;
}

}  // namespace

int KeyFromReply(const Json::Value &reply, char *key, const SentTexts &sent)
{
    if (!reply.isObject() || !reply.isMember("key") || !reply["key"].isString()) {
        CS_LOG(LOG_DEBUG, CS_MSG_REGISTER_NO_KEY, RedactedReply(reply, sent).c_str());
        return -1;
    }
    const char *begin = nullptr;
    const char *end = nullptr;
    reply["key"].getString(&begin, &end);
    size_t len = static_cast<size_t>(end - begin);
    // No key is no registration: stored, it would read as a key found, which
    // get hands out as the answer and never registers over.
    if (len == 0) {
        CS_LOG(LOG_ERR, CS_MSG_KEY_EMPTY);
        return -1;
    }
    if (len > static_cast<size_t>(kKeySize - 1)) {
        CS_LOG(LOG_ERR, CS_MSG_KEY_TOO_LONG, len, kKeySize - 1);
        return -1;
    }
    if (!KeyFileCanKeep(begin, len)) {
        CS_LOG(LOG_ERR, CS_MSG_KEY_UNKEEPABLE);
        return -1;
    }
    memset(key, 0, kKeySize);
    memcpy(key, begin, len);
    return 0;
}
