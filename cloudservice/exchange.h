// Internal to the library: one exchange with the API-authentication server
// (the device's identity, the request, the reply's parsing and checks), for
// the validate and register operations and the fuzz targets.
#ifndef ZAVO_EXCHANGE_H
#define ZAVO_EXCHANGE_H

#include <json/json.h>

#include "secret_mask.h"

// Asks the server `action` ("validate" or "register") about `key` (empty:
// none) for this device, and parses its 200 reply into reply.  0, or -1
// after a log line: the identity could not be read, nothing was sent, the
// status was not 200, or the reply was empty or could not be parsed.  sent
// receives what the request carried (the form body as sent, each field),
// for every log line that shows this reply.
int ApiAuthRequest(Json::Value &reply, const char *key, const char *action, SentTexts *sent);

// Each of these shows a reply in its log line masked, also of what the call
// sent.

// Parses a reply body into reply.  0, or -1 after the "Cannot parse response"
// line: a reply nested deeper than kMaxReplyDepth is refused unparsed, and
// one the parser throws on is not parsed.
int ParseReply(const char *body, Json::Value &reply, const SentTexts &sent);

// Validate's reading of a parsed reply: 0 when "errno" is 0 or cannot be
// read (after the LOG_DEBUG line), -1 when it is any other int.
int ValidateReplyResult(const Json::Value &reply, const SentTexts &sent);

// Register's reading of a parsed reply: copies "key" into key (1024 bytes,
// zeroed first) when it is a text the key file can keep.  0, or -1 after a
// log line with key untouched.
int KeyFromReply(const Json::Value &reply, char *key, const SentTexts &sent);

#endif
