// Internal to the library (hidden from its exported symbols): the pieces of
// the API key service that the three operations share, declared here for
// get_api_key.cpp and for the fuzz targets.  Like the exports, they return
// 0 or -1 (ReadKeyLogged: as ReadStoredKey), the reason of a failure
// already logged, once, in register_api_key.cpp.
#ifndef ZAVO_API_KEY_INTERNAL_H
#define ZAVO_API_KEY_INTERNAL_H

#include <json/json.h>

#include "exchange.h"
#include "key_file.h"
#include "reply_text.h"

// Under the device-wide lock: keep a stored key the server does not reject,
// else register a new one and store it.  A get that read the key file and
// found no key passes what it saw: a key stored since is then taken as it
// is (see TakeKeyStoredMeanwhile).  Throws nothing but the forced unwind of
// a thread cancellation, which must reach the thread's start.
int RegisterApiKey(char *key, const KeyFileSeen *seen = nullptr);

// Reads the stored key into key and asks the server about it.  Throws
// nothing but the forced unwind of a thread cancellation.
int ValidateApiKey(char *key);

// Register's handling of a parsed reply: copies "key" into key (1024 bytes)
// and stores it in the key file at path.  0, or -1 after the line that says
// why, with the key file unchanged, when the reply has no usable key or the
// store fails.  A reply it logs is masked, also of what the call sent.
int StoreRegisteredKey(const Json::Value &reply, char *key, const char *path,
                       const SentTexts &sent);

// The operations' read of the stored key: ReadStoredKey's result (0 a key,
// -ENOENT none), and for a read that failed its LOG_ERR line, logged here;
// so is a key that no registration would store (read as none), when
// tell_unusable.
int ReadKeyLogged(char *key, KeyFileSeen *seen, bool tell_unusable = true);

#endif
