// Internal to the library: the key file, its read, its store and the
// leftovers of killed stores, for the operations and the fuzz targets.
#ifndef ZAVO_KEY_FILE_H
#define ZAVO_KEY_FILE_H

#include <sys/stat.h>

#include "device_facts.h"
#include "key_path.h"
#include "zavocloudservice.h"

constexpr const char *kApiKeyFile = ZAVO_KEY_FILE;
constexpr const char *kApiKeyName = ZAVO_KEY_NAME;
constexpr int kApiKeySize = ZAVO_CLOUD_SERVICE_KEY_SIZE;

// What reading the stored key found: a key (its value in the buffer), no
// key (no key file, or no key line in it), or nothing that can be told, after
// one LOG_ERR line (a refused path, a file that is no regular file of the
// caller's or root's, a failed read): a read that failed never counts as no
// key, so it never leads to a registration that would revoke a stored key.
enum class StoredKey { Found, Absent, Unreadable };

// What a reader saw of the key file: none there, a file of this identity,
// or nothing it could tell.
struct KeyFileSeen {
    enum { kUnknown, kMissing, kPresent } what = kUnknown;
    struct stat st = {};
};

// Zeroes the 1024 bytes of key and reads the key file's key into it, with
// no cancellation acting inside the read (a pending one acts before it).
// With seen, also what the read found at the path, looked at before the
// key was read.
StoredKey ReadStoredKey(char *key, KeyFileSeen *seen = nullptr);

// Whether the file open at fd is the one `seen` saw and unwritten since:
// the same device and inode, size, and change and modification times to
// the nanosecond.  Every store changes one of them (a new file renamed into
// place; a rewrite in place changes the size or the change time).  False
// also when nothing was seen or fd cannot be looked at.
bool KeyFileUnchangedSince(const KeyFileSeen &seen, int fd);

// Stores key into the key file at path, reached by the path's safe walk.
// 0, or -1 after a log line with the key file unchanged.
int StoreKey(const char *key, const char *path);

// Removes what killed stores left beside the key file at path (see
// key_file.cpp); whatever cannot be removed stays, silently.
void RemoveStoreLeftovers(const char *path);

// One LOG_ERR line for a key file path that cannot be used for `what`: the
// refusal, or the step that failed, and the path it concerns.
void LogKeyPath(const char *what, const char *path, const zavo_key_path &kp);

#endif
