// Internal to the library (hidden from its exported symbols): the pieces of
// the API key service that the three operations share, declared here for
// get_api_key.cpp and for the fuzz targets.
#ifndef ZAVO_API_KEY_INTERNAL_H
#define ZAVO_API_KEY_INTERNAL_H

#include <sys/types.h>

#include <json/json.h>

#include "device_facts.h"

constexpr const char *kApiKeyFile = ZAVO_KEY_FILE;
constexpr const char *kApiKeyName = ZAVO_KEY_NAME;
constexpr int kApiKeySize = 1024;
constexpr key_t kApiKeyLockSemKey = ZAVO_LOCK_SEM_KEY;

// What reading the stored key found: a key (its value in the buffer), no
// key (no key file, or no key line in it), or nothing that can be told, after
// one LOG_ERR line (a refused path, a file that is no regular file of the
// caller's or root's, a failed read): a read that failed never counts as no
// key, so it never leads to a registration that would revoke a stored key.
enum class StoredKey { Found, Absent, Unreadable };

// Zeroes the 1024 bytes of key and reads the key file's key into it.
StoredKey ReadStoredKey(char *key);

// Under the device-wide lock: keep a stored key the server does not reject,
// else register a new one and store it.  Throws nothing but the forced
// unwind of a thread cancellation, which must reach the thread's start.
int RegisterApiKey(char *key);

// Reads the stored key into key and asks the server about it.  Throws
// nothing but the forced unwind of a thread cancellation.
int ValidateApiKey(char *key);

// ---- reply handling, shared by the exchange and the fuzz targets ----------

// The deepest nesting of arrays and objects a reply may have.  jsoncpp's
// reader spends a stack frame or two per level: 64 levels fit a thread
// stack of 64 KiB, jsoncpp's own bound of 1000 does not.
constexpr int kMaxReplyDepth = 64;

// Whether text nests arrays and objects deeper than bound, counting only
// brackets outside strings and comments.
bool NestedDeeperThan(const char *text, int bound);

// Parses a reply body into reply.  0, or -1 after the "Cannot parse response"
// line: a reply nested deeper than kMaxReplyDepth is refused unparsed, and
// one the parser throws on is not parsed.
int ParseReply(const char *body, Json::Value &reply);

// Validate's reading of a parsed reply: 0 when "errno" is 0 or cannot be
// read (after the LOG_DEBUG line), -1 when it is any other int.
int ValidateReplyResult(const Json::Value &reply);

// Register's handling of a parsed reply: copies "key" into key (1024 bytes)
// and stores it in the key file at path.  0, or -1 with the key file
// unchanged when the reply has no usable key or the store fails.
int StoreRegisteredKey(const Json::Value &reply, char *key, const char *path);

// The reply as the two LOG_DEBUG lines show it: its shape, member names,
// numbers, booleans and nulls; every string value shown as "***".
std::string RedactedReply(const Json::Value &reply);

// The same for a text that did not parse: white space, brackets, commas and
// colons, numbers, true, false and null, and the member names (a string in
// an object after "{" or "," and before a colon) are kept; every other string
// shows as "***" between its quotes, and every comment and every other run
// of characters as ***.
std::string RedactedText(const char *text);

#endif
