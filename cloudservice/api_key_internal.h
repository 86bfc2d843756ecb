// Internal to the library (hidden from its exported symbols): the pieces of
// the API key service that the three operations share, declared here for
// get_api_key.cpp and for the fuzz targets.
#ifndef ZAVO_API_KEY_INTERNAL_H
#define ZAVO_API_KEY_INTERNAL_H

#include <sys/types.h>

#include <json/json.h>

constexpr const char *kApiKeyFile = "/etc/application_key.conf";
constexpr const char *kApiKeyName = "key";
constexpr int kApiKeySize = 1024;

// The key by which every process on the device finds the one semaphore set
// of the key-file lock.  It is fixed, not derived from the key file (ftok
// would follow the file's inode, which changes whenever the key is stored).
constexpr key_t kApiKeyLockSemKey = 0x5A41504B;

// Under the device-wide lock: keep a stored key the server does not reject,
// else register a new one and store it.  Never throws.
int RegisterApiKey(char *key) noexcept;

// Reads the stored key into key and asks the server about it.  Never throws.
int ValidateApiKey(char *key) noexcept;

// ---- reply handling, shared by the exchange and the fuzz targets ----------

// Parses a reply body into reply.  0, or -1 after the "Cannot parse response"
// line (also when the parser throws).
int ParseReply(const char *body, Json::Value &reply);

// Validate's reading of a parsed reply: 0 when "errno" is 0 or cannot be
// read (after the LOG_DEBUG line), -1 when it is any other int.
int ValidateReplyResult(const Json::Value &reply);

// Register's handling of a parsed reply: copies "key" into key (1024 bytes)
// and stores it in the key file at path.  0, or -1 with the key file
// unchanged when the reply has no usable key or the store fails.
int StoreRegisteredKey(const Json::Value &reply, char *key, const char *path);

// The reply as the two LOG_DEBUG lines show it: members named "key" and
// "token", at any depth, shown as "***".
std::string RedactedReply(const Json::Value &reply);

// The same for a text that did not parse: the quoted value after any "key"
// or "token" member name is shown as "***".
std::string RedactedText(const char *text);

#endif
