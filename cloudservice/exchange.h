// Internal to the library: one exchange with the API-authentication server
// (the device's identity, the request, the reply's parsing and checks), for
// the validate and register operations and the fuzz targets.
//
// Like every room below the operations, it writes no log line: each call
// returns 0 or a negative errno and, when it fails, leaves the step and what
// the log line needs in an ExchangeFailure, which the operation logs once
// where it decides what the failure means.
#ifndef ZAVO_EXCHANGE_H
#define ZAVO_EXCHANGE_H

#include <json/json.h>

#include <cstddef>
#include <string>

#include "secret_mask.h"

// Where an exchange failed (or, for kNoErrno, what it noted and went on
// after), and which of ExchangeFailure's fields the step fills.
enum class ExchangeStep {
    kNone,
    kNoMemory,       // the request's fields could not be had: code
    kSetField,       // a form field could not be put in (no memory): field, code
    kNoSerial,       // the device-token service gave no serial number or token
    kNoMac,          // no MAC address
    kNoModel,        // no model name: model_file_unread when the file could not be read
    kNotSent,        // nothing was sent: host, code
    kHttpStatus,     // the status was not 200: status
    kEmptyReply,     // a 200 without a body
    kUnparsable,     // the body could not be parsed: shown
    kNoErrno,        // validate's reply has no "errno" it can read: shown (not a failure)
    kNoKey,          // register's reply has no "key" text: shown
    kKeyEmpty,       // the key issued is empty
    kKeyTooLong,     // the key issued does not fit: length
    kKeyUnkeepable,  // the key issued holds a byte the key file cannot keep
};

struct ExchangeFailure {
    ExchangeStep step = ExchangeStep::kNone;
    unsigned code = 0;            // the platform's error code
    const char *field = nullptr;  // the form field's name
    const char *host = nullptr;   // the server's name
    bool model_file_unread = false;
    long status = 0;    // the HTTP status
    size_t length = 0;  // the issued key's length
    std::string shown;  // the reply as a log line may show it, masked
};

// Asks the server `action` ("validate" or "register") about `key` (empty:
// none) for this device, and parses its 200 reply into reply.  0, or a
// negative errno with the step in *why: the identity could not be read
// (-ENODATA), the request could not be made (-ENOMEM), nothing was sent
// (-EIO), the status was not 200 (-EPROTO), or the reply was empty or could
// not be parsed (-EBADMSG).  sent receives what the request carried (the
// form body as sent, each field), for every log line that shows this reply.
int ApiAuthRequest(Json::Value &reply, const char *key, const char *action, SentTexts *sent,
                   ExchangeFailure *why);

// Each of these fills why->shown with the reply masked, also of what the
// call sent.

// Parses a reply body into reply.  0, or -EBADMSG (kUnparsable): a reply
// nested deeper than kMaxReplyDepth is refused unparsed, and one the parser
// throws on is not parsed.
int ParseReply(const char *body, Json::Value &reply, const SentTexts &sent, ExchangeFailure *why);

// Validate's reading of a parsed reply: 0 when "errno" is 0 or cannot be
// read (then with kNoErrno in *why, for the operation's debug line),
// -EACCES when it is any other int: the server rejects the key.
int ValidateReplyResult(const Json::Value &reply, const SentTexts &sent, ExchangeFailure *why);

// Register's reading of a parsed reply: copies "key" into key (1024 bytes,
// zeroed first) when it is a text the key file can keep.  0, or -EBADMSG
// with the step in *why and key untouched.
int KeyFromReply(const Json::Value &reply, char *key, const SentTexts &sent, ExchangeFailure *why);

#endif
