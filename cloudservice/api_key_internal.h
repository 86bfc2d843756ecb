// Internal to the library (hidden from its exported symbols): the pieces of
// the API key service that the three operations share, declared here for
// get_api_key.cpp and for the fuzz targets.
#ifndef ZAVO_API_KEY_INTERNAL_H
#define ZAVO_API_KEY_INTERNAL_H

#include <sys/types.h>

#include <json/json.h>

#include "device_facts.h"
#include "reply_text.h"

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

#endif
