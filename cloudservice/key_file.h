// Internal to the library: the key file, its read, its store and the
// leftovers of killed stores, for the operations and the fuzz targets.
//
// Like every room below the operations, it writes no log line: a read or a
// store returns 0 or a negative errno and, when it fails, leaves the step and
// what the log line needs in a KeyFileFailure, which the operation logs once
// where it decides what the failure means.
#ifndef ZAVO_KEY_FILE_H
#define ZAVO_KEY_FILE_H

#include <sys/stat.h>

#include "device_facts.h"
#include "key_path.h"
#include "zavocloudservice.h"

constexpr const char *kApiKeyFile = ZAVO_KEY_FILE;
constexpr const char *kApiKeyName = ZAVO_KEY_NAME;
constexpr int kApiKeySize = ZAVO_CLOUD_SERVICE_KEY_SIZE;

// Where a read or a store of the key file failed.
enum class KeyFileStep {
    kNone,
    kKeyPath,   // the path is refused, or a step of its walk failed: path
    kRead,      // the platform's read failed: path (the final path), code
    kSetKey,    // the platform's store failed
    kUnusable,  // the key line holds a key no registration stores: unusable
};

// The path's walk is made in path itself, so that a refusal's reason costs
// no second copy on a small stack; it tells something only when step says.
struct KeyFileFailure {
    KeyFileStep step = KeyFileStep::kNone;
    unsigned code = 0;
    enum zavo_key_fit unusable = ZAVO_KEY_FITS;
    zavo_key_path path = {};
};

// What a reader saw of the key file: none there, a file of this identity,
// or nothing it could tell.
struct KeyFileSeen {
    enum { kUnknown, kMissing, kPresent } what = kUnknown;
    struct stat st = {};
};

// Zeroes the 1024 bytes of key and reads the key file's key into it, with
// no cancellation acting inside the read (a pending one acts before it).
// 0: a key is stored, its value in key.  -ENOENT: none is (no key file, no
// directory on its way, or no key line in it), or the key line holds a key
// that a registration would not store (too long for the buffer, a control
// byte, a quote, a NUL), which is handed to nobody: then step is kUnusable.  Another negative errno, the
// step in *why: nothing can be told (a refused path, a file that is no
// regular file of the caller's or root's, a failed read); a read that failed
// never counts as no key, so it never leads to a registration that would
// revoke a stored key.  With seen, also what the read found at the path,
// looked at before the key was read.
int ReadStoredKey(char *key, KeyFileFailure *why, KeyFileSeen *seen = nullptr);

// Whether the file open at fd is the one `seen` saw and unwritten since:
// the same device and inode, size, and change and modification times to
// the nanosecond.  Every store changes one of them (a new file renamed into
// place; a rewrite in place changes the size or the change time).  False
// also when nothing was seen or fd cannot be looked at.
bool KeyFileUnchangedSince(const KeyFileSeen &seen, int fd);

// Stores key into the key file at path, reached by the path's safe walk.
// 0, or a negative errno with the step in *why and the key file unchanged.
int StoreKey(const char *key, const char *path, KeyFileFailure *why);

// Removes what killed stores left beside the key file at path (see
// key_file.cpp); whatever cannot be removed stays, silently.
void RemoveStoreLeftovers(const char *path);

#endif
