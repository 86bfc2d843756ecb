// The key file: reading the stored key, storing a new one, and removing
// what killed stores left beside it.  Every file is reached through the
// key path's safe walk (key_path.h); the platform's key-value calls are
// handed the final path the walk found, which holds no link and which only
// root and the caller can change.  A read or a store returns 0 or a
// negative errno and leaves why in a KeyFileFailure; the operation writes
// the log line (see key_file.h).
#include "key_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zalib.h>

#include <cerrno>
#include <cstring>

#include "cancel_points.h"
#include "device_facts.h"
#include "key_path.h"

namespace {

static_assert(ZAVO_KEY_READ_SIZE == kApiKeySize + 1, "a key and its NUL fill the caller's buffer");

bool Missing(const zavo_key_path &kp)
{
    return kp.result == ZAVO_KEY_PATH_FAILED && kp.err == ENOENT;
}

// A path the walk refused or failed on (its reason in why->path): the
// failed call's errno, or -EPERM for a layout the walk refuses.
int PathFailed(KeyFileFailure *why)
{
    const zavo_key_path &kp = why->path;
    why->step = KeyFileStep::kKeyPath;
    if (kp.result == ZAVO_KEY_PATH_FAILED && kp.err > 0)
        return -kp.err;
    return -EPERM;
}

// What the read is about to find at the path, from the descriptor that
// showed the file fit to read (the platform's getter opens the path again
// just after): a store between the two shows in the key read, one after
// it in the identity.
void SeeKeyFile(int fd, KeyFileSeen *seen)
{
    if (seen != nullptr)
        seen->what = fstat(fd, &seen->st) == 0 ? KeyFileSeen::kPresent : KeyFileSeen::kUnknown;
}

int ReadKeyFile(const char *path, char *key, KeyFileFailure *why, KeyFileSeen *seen)
{
    // Looked at first, as the platform's getter cannot be relied on to: a
    // regular file of the caller's or root's, not through a link, never
    // waiting on a FIFO.  Nobody but root and the caller can put another
    // file at that name before the getter opens it again.  The walk's
    // result is kept in why, where the operation finds a refusal's reason.
    zavo_key_path &kp = why->path;
    int fd = -1;
    if (zavo_resolve_key_path(path, geteuid(), &kp) == 0)
        fd = zavo_open_key_file(&kp, O_RDONLY, geteuid());
    zavo_key_path_close(&kp);
    if (fd < 0) {
        if (Missing(kp)) {
            if (seen != nullptr)
                seen->what = KeyFileSeen::kMissing;
            return -ENOENT;
        }
        return PathFailed(why);
    }
    SeeKeyFile(fd, seen);
    close(fd);
    // Read one byte further than a key can be long: what the getter would
    // cut short to fit the caller's buffer must not pass for the key.
    char value[ZAVO_KEY_READ_SIZE] = {};
    int rc = ZALIBFileGetKeyValue(kp.path, kApiKeyName, value, sizeof(value), 0);
    if (rc > 0) {
        // A key that a registration would not store is no key to hand out:
        // someone else wrote it, and a caller would get it cut short or
        // with bytes the file cannot keep.  It reads as no key.  An empty
        // one is the answer: a maker may mean "no cloud" by it.
        enum zavo_key_fit fit = zavo_read_key_fit(value);
        if (fit != ZAVO_KEY_FITS && fit != ZAVO_KEY_EMPTY) {
            why->step = KeyFileStep::kUnusable;
            why->unusable = fit;
        } else {
            memcpy(key, value, strlen(value) + 1);
        }
        explicit_bzero(value, sizeof(value));
        return why->step == KeyFileStep::kUnusable ? -ENOENT : 0;
    }
    // Only a file or a key line that is not there means no key is stored.
    int code = ZALIBErrGet();
    if (rc == 0 || code == ZALIB_ERR_NOT_FOUND)
        return -ENOENT;
    why->step = KeyFileStep::kRead;
    why->code = static_cast<unsigned>(code);
    return -EIO;
}

}  // namespace

// ---- leftovers of earlier stores -------------------------------------------------
//
// A store puts the new key into a temporary file beside the key file, named
// after it with ".tmp." and six characters of mkstemp's, and renames it over
// the key file.  A registration killed in between leaves that file, holding
// a key, for good.  No store runs while the lock is held, so a registration
// that holds it removes such files: only regular files of the caller's own
// of exactly that name, in the directory of the file the key file's path
// ends at, reached the way the lock reached it (a directory others could
// change is never searched), checked and removed by name in that directory
// without following a link.  Whatever cannot be read or removed stays; the
// registration goes on regardless.

void RemoveStoreLeftovers(const char *path)
{
    zavo_key_path kp;
    if (zavo_resolve_key_path(path, geteuid(), &kp) != 0)
        return;
    const char *final_name = kp.path + kp.name_at;
    int dir_fd = openat(kp.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    zavo_key_path_close(&kp);
    if (dir_fd < 0)
        return;
    DIR *dir = fdopendir(dir_fd);
    if (dir == nullptr) {
        close(dir_fd);
        return;
    }
    while (const struct dirent *entry = readdir(dir)) {
        struct stat st;
        if (zavo_is_store_leftover(entry->d_name, final_name) &&
            fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid())
            (void)unlinkat(dir_fd, entry->d_name, 0);
    }
    closedir(dir);
}

int StoreKey(const char *key, const char *path, KeyFileFailure *why)
{
    // The file the lock holds, by the path the lock followed to it: the
    // platform is given that path, which holds no link.
    zavo_key_path &kp = why->path;
    if (zavo_resolve_key_path(path, geteuid(), &kp) != 0)
        return PathFailed(why);
    zavo_key_path_close(&kp);
    if (ZALIBFileSetKeyValue(kp.path, kApiKeyName, key, ZAVO_KEY_LINE_FORMAT) < 0) {
        why->step = KeyFileStep::kSetKey;
        return -EIO;
    }
    return 0;
}

int ReadStoredKey(char *key, KeyFileFailure *why, KeyFileSeen *seen)
{
    memset(key, 0, kApiKeySize);
    // The read opens, reads and closes in the platform's C code, where a
    // cancel would leave its descriptors open: a pending cancel acts before
    // it, none inside it.
    CancelHeld cancel;
    cancel.Honour();
    return ReadKeyFile(kApiKeyFile, key, why, seen);
}

bool KeyFileUnchangedSince(const KeyFileSeen &seen, int fd)
{
    struct stat now;
    if (seen.what != KeyFileSeen::kPresent || fstat(fd, &now) != 0)
        return false;
    const struct stat &was = seen.st;
    return was.st_dev == now.st_dev && was.st_ino == now.st_ino && was.st_size == now.st_size &&
           was.st_mtim.tv_sec == now.st_mtim.tv_sec && was.st_mtim.tv_nsec == now.st_mtim.tv_nsec &&
           was.st_ctim.tv_sec == now.st_ctim.tv_sec && was.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
}
