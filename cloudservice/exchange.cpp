// The exchange with the API-authentication server: the device's identity
// for it, the request, and the reply's parsing and checks.  It keeps nothing
// between calls and touches neither the key file nor the lock.  Every call
// returns 0 or a negative errno and leaves why in an ExchangeFailure; the
// operation writes the log line (see exchange.h).
#include "exchange.h"

#include <zalib.h>
#include <zavo_device.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "device_facts.h"
#include "https_request_internal.h"
#include "reply_text.h"

#ifndef API_AUTH_HOST
#error "API_AUTH_HOST must name the API-authentication server"
#endif

namespace {

constexpr int kIdentitySize = 2048;
constexpr const char *kApiAuthPath = "api.php";
// A validate or register reply is a few dozen bytes: anything past this is a
// misbehaving server, and is not kept in a small device's memory.
constexpr size_t kExchangeReplyLimit = 64 * 1024;
constexpr int kKeySize = ZAVO_CLOUD_SERVICE_KEY_SIZE;

int Fail(ExchangeFailure *why, ExchangeStep step, int err)
{
    why->step = step;
    return err;
}

// ---- device identity ------------------------------------------------------

int GetModelName(char *buf, int size, ExchangeFailure *why)
{
    // A device-information file that cannot be read is told from one that
    // holds no model name: the operation's lines differ.
    if (ZALIBFileGetKeyValue(ZAVO_DEVICE_INFO_FILE, "upnpmodelname", buf, size, 0) < 0) {
        why->model_file_unread = true;
        return Fail(why, ExchangeStep::kNoModel, -ENODATA);
    }
    if (buf[0] == '\0')
        return Fail(why, ExchangeStep::kNoModel, -ENODATA);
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
    int Set(const char *name, const char *value, ExchangeFailure *why)
    {
        if (value[0] == '\0')
            return 0;
        if (ZALIBSzHashSetValue(&fields, name, value) < 0) {
            why->field = name;
            why->code = static_cast<unsigned>(ZALIBErrGet());
            return Fail(why, ExchangeStep::kSetField, -ENOMEM);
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

int ApiAuthRequest(Json::Value &reply, const char *key, const char *action, SentTexts *sent,
                   ExchangeFailure *why)
{
    char serial[kIdentitySize] = {};
    char token[kIdentitySize] = {};
    char model[kIdentitySize] = {};
    char mac[kIdentitySize] = {};
    Exchange x;
    int rc;

    x.fields = ZALIBSzHashAlloc(1024);
    if (x.fields == nullptr) {
        why->code = static_cast<unsigned>(ZALIBErrGet());
        return Fail(why, ExchangeStep::kNoMemory, -ENOMEM);
    }
    if (ZAVODevtokenGetToken(serial, kIdentitySize, token, kIdentitySize) < 0)
        return Fail(why, ExchangeStep::kNoSerial, -ENODATA);
    if (zavo_mac_address(mac, kIdentitySize, nullptr) < 0)
        return Fail(why, ExchangeStep::kNoMac, -ENODATA);
    if ((rc = GetModelName(model, kIdentitySize, why)) < 0)
        return rc;
    if ((rc = x.Set("action", action, why)) != 0 || (rc = x.Set("serial", serial, why)) != 0 ||
        (rc = x.Set("token", token, why)) != 0 || (rc = x.Set("model", model, why)) != 0 ||
        (rc = x.Set("mac", mac, why)) != 0 || (rc = x.Set("key", key, why)) != 0)
        return rc;

    for (const char *value :
         {action, static_cast<const char *>(serial), static_cast<const char *>(token),
          static_cast<const char *>(model), static_cast<const char *>(mac), key})
        sent->Add(value);
    std::string body;
    CloudServiceHttpsRequest request = {API_AUTH_HOST, kApiAuthPath, x.fields, 0};
    rc = HttpsRequestSendLimited(&request, &x.response, kExchangeReplyLimit, &body);
    sent->Add(body);
    explicit_bzero(&body[0], body.size());
    if (rc < 0) {
        why->host = request.host;
        why->code = static_cast<unsigned>(ZALIBErrGet());
        return Fail(why, ExchangeStep::kNotSent, -EIO);
    }
    if (x.response.status != 200) {
        why->status = x.response.status;
        return Fail(why, ExchangeStep::kHttpStatus, -EPROTO);
    }
    if (x.response.body == nullptr)
        return Fail(why, ExchangeStep::kEmptyReply, -EBADMSG);
    return ParseReply(x.response.body, reply, *sent, why);
}

// ---- reply handling ------------------------------------------------------------

namespace {

// What a log line may show of a reply, unparsed or parsed.  Out of memory,
// it shows nothing of it: the line itself is still written.
int ShowText(const char *body, const SentTexts &sent, ExchangeFailure *why, ExchangeStep step,
             int err)
{
    try {
        why->shown = RedactedText(body, sent);
    } catch (const std::exception &) {
        why->shown.clear();
    }
    return Fail(why, step, err);
}

int ShowReply(const Json::Value &reply, const SentTexts &sent, ExchangeFailure *why,
              ExchangeStep step, int err)
{
    try {
        why->shown = RedactedReply(reply, sent);
    } catch (const std::exception &) {
        why->shown.clear();
    }
    return Fail(why, step, err);
}

}  // namespace

int ParseReply(const char *body, Json::Value &reply, const SentTexts &sent, ExchangeFailure *why)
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
    return ShowText(body, sent, why, ExchangeStep::kUnparsable, -EBADMSG);
}

int ValidateReplyResult(const Json::Value &reply, const SentTexts &sent, ExchangeFailure *why)
{
    int server_errno = 0;
    if (ReadErrno(reply, &server_errno))
        return server_errno == 0 ? 0 : -EACCES;
    // Noted, not failed: a reply without a readable verdict takes no key away.
    return ShowReply(reply, sent, why, ExchangeStep::kNoErrno, 0);
}

int KeyFromReply(const Json::Value &reply, char *key, const SentTexts &sent, ExchangeFailure *why)
{
    if (!reply.isObject() || !reply.isMember("key") || !reply["key"].isString())
        return ShowReply(reply, sent, why, ExchangeStep::kNoKey, -EBADMSG);
    const char *begin = nullptr;
    const char *end = nullptr;
    reply["key"].getString(&begin, &end);
    size_t len = static_cast<size_t>(end - begin);
    // Only a key that the key file keeps whole and that a read of it would
    // hand out: no key is no registration (stored, it would read as a key
    // found, which get hands out as the answer and never registers over).
    switch (zavo_key_fit(begin, len)) {
    case ZAVO_KEY_FITS:
        break;
    case ZAVO_KEY_EMPTY:
        return Fail(why, ExchangeStep::kKeyEmpty, -EBADMSG);
    case ZAVO_KEY_TOO_LONG:
        why->length = len;
        return Fail(why, ExchangeStep::kKeyTooLong, -EBADMSG);
    case ZAVO_KEY_UNKEEPABLE:
        return Fail(why, ExchangeStep::kKeyUnkeepable, -EBADMSG);
    }
    memset(key, 0, kKeySize);
    memcpy(key, begin, len);
    return 0;
}
