/* The key file's path, followed as a privileged program must: the safe
 * walk, the opener of the final file, and the describer of a refusal.  The
 * library and the zavo-apikey tool both compile it in, so the tool refuses
 * exactly what the library refuses.  It logs nothing and keeps no state.
 *
 * The key file may be a symbolic link, or a chain of them, into other
 * storage.  A root process that follows a link another user could plant
 * writes the key wherever that user likes.  So the path is followed one
 * component at a time, each directory held open, and every directory the
 * walk looks a name up in (the path's own, those that hold a link, those
 * the links lead through, the final file's) must belong to root or to the
 * caller's effective user and be writable by no one else: not by its group,
 * not by others, sticky bit or not (a sticky /tmp still lets anyone create
 * the name that is missing, and it is no place for a key).  Only root and
 * the caller can then change what the path names, so the final path, which
 * holds no link, names the same file when the platform opens it again.
 *
 * The key store then touches only a regular file, opened relative to the
 * final directory without following a link and without waiting (a FIFO
 * would block a reader for ever): the caller's own for writing, the
 * caller's or root's for reading. */
#ifndef ZAVO_KEY_PATH_H
#define ZAVO_KEY_PATH_H

#include <limits.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* At most this many links are followed, as the kernel's own path walk. */
#define ZAVO_KEY_PATH_MAX_LINKS 40

enum zavo_key_path_result {
    ZAVO_KEY_PATH_OK = 0,
    ZAVO_KEY_PATH_FAILED,      /* a system call failed: step, err; path where */
    ZAVO_KEY_PATH_UNSAFE_DIR,  /* path: a directory others could change; owner, mode */
    ZAVO_KEY_PATH_NOT_REGULAR, /* path: the final file is no regular file; mode */
    ZAVO_KEY_PATH_FOREIGN_FILE /* path: the final file belongs to owner */
};

struct zavo_key_path {
    enum zavo_key_path_result result;
    /* OK: the final file's directory, opened O_PATH; -1 otherwise. */
    int dir_fd;
    /* OK: the final file's path, without any link, and the offset of its
     * name in it (the file need not exist yet).  Otherwise the path where
     * the walk stopped. */
    char path[PATH_MAX];
    size_t name_at;
    const char *step; /* FAILED: what failed ("look up", "open", ...) */
    int err;          /* FAILED: its errno */
    uid_t owner;      /* UNSAFE_DIR, FOREIGN_FILE */
    mode_t mode;      /* UNSAFE_DIR, NOT_REGULAR */
};

/* Whether a directory (as stat describes it) may be on the key file's way
 * for a caller of effective uid `euid`. */
int zavo_key_dir_is_safe(const struct stat *st, uid_t euid);

/* Follows the absolute `path` as described above into *kp.  0 with
 * kp->result OK, or -1 with the reason in *kp (a final name that does not
 * exist is no failure: it is the file to create; a missing directory on
 * the way is FAILED with ENOENT).  Release with zavo_key_path_close. */
int zavo_resolve_key_path(const char *path, uid_t euid, struct zavo_key_path *kp);

/* Opens the final file of a resolved path with `flags` (O_RDONLY, or O_RDWR
 * and O_CREAT, mode 0600), adding O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC; it
 * must be a regular file, of `euid` when opened for writing, of `euid` or
 * root for reading.  The descriptor, or -1 with the reason in *kp. */
int zavo_open_key_file(struct zavo_key_path *kp, int flags, uid_t euid);

/* Closes kp->dir_fd, if open. */
void zavo_key_path_close(struct zavo_key_path *kp);

/* Why *kp failed, as one line of text (no trailing line end). */
void zavo_key_path_describe(const struct zavo_key_path *kp, uid_t euid, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
