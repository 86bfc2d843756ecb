/* The facts about the device and the key store that the library and the
 * zavo-apikey tool both act on: where the files are, how the key-file lock's
 * semaphore set is found and what makes a set the library's own, where the
 * MAC address comes from and in which order, which files a killed store
 * leaves behind, and how the key file's path is followed safely.  Both compile this module in, so each fact has one
 * definition and the tool reports on exactly what the library does.  It
 * logs nothing and keeps no state. */
#ifndef ZAVO_DEVICE_FACTS_H
#define ZAVO_DEVICE_FACTS_H

#include <dirent.h>
#include <limits.h>
#include <stddef.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The key file, the one name the library keeps in it, and its line. */
#define ZAVO_KEY_FILE "/etc/application_key.conf"
#define ZAVO_KEY_NAME "key"
#define ZAVO_KEY_LINE_FORMAT "%s=\"%s\"\n"

/* Device files of the identity and the user agent. */
#define ZAVO_VERSION_FILE "/etc.defaults/VERSION"
#define ZAVO_DEVICE_INFO_FILE "/etc.defaults/zavoinfo.conf"
#define ZAVO_KERNEL_MAC_FILE "/proc/sys/kernel/zavo_mac_address1"
#define ZAVO_MAC_IFNAME "eth0"

/* The key by which every process on the device finds the one semaphore set
 * of the key-file lock.  It is fixed, not derived from the key file (ftok
 * would follow the file's inode, which changes whenever the key is stored). */
#define ZAVO_LOCK_SEM_KEY ((key_t)0x5A41504B)
/* The set the library makes: semaphore 0 is the lock's count (1 free, 0
 * held), semaphore 1 records that the count was given its first 1; mode
 * 0600, created and owned by the user that registers. */
#define ZAVO_LOCK_SEM_COUNT 0
#define ZAVO_LOCK_SEM_READY 1
#define ZAVO_LOCK_SEM_NSEMS 2
#define ZAVO_LOCK_SEM_MODE 0600

/* Whether a set, as IPC_STAT describes it, is one the library made for a
 * caller of effective uid `euid`: created and owned by it, mode 0600, two
 * semaphores.  Any other set could be left at 0 or raised to admit two. */
int zavo_lock_set_is_own(const struct semid_ds *ds, uid_t euid);

/* Where the MAC address the server knows the device by comes from, in the
 * order they are asked. */
enum zavo_mac_source {
    ZAVO_MAC_NONE = 0,
    ZAVO_MAC_CLUSTER,   /* the high-availability cluster's, while it runs */
    ZAVO_MAC_INTERFACE, /* eth0's hardware address */
    ZAVO_MAC_KERNEL     /* the first line of ZAVO_KERNEL_MAC_FILE, as read */
};

/* The MAC address into buf as the request sends it, and its source into
 * *source (may be NULL).  The cluster's and the kernel file's are passed on
 * as they are given (the kernel file's with its line end: the server has
 * always seen it so); eth0's as six upper-case hex pairs.  0 or more, or -1
 * when no source answers (*source is then ZAVO_MAC_NONE). */
int zavo_mac_address(char *buf, int size, enum zavo_mac_source *source);

/* A store writes the new content to a temporary file beside the key file,
 * named after the file with ".tmp." and mkstemp's six characters, and
 * renames it into place.  Whether `name` is such a file of `final_name`. */
#define ZAVO_STORE_TMP_INFIX ".tmp."
int zavo_is_store_leftover(const char *name, const char *final_name);

/* ---- the key file's path, followed as a privileged program must -----------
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

/* The /proc directory of a live thread of process `pid`, opened O_PATH, or
 * -1: its own while its main thread runs, else another thread's under
 * task/.  A process whose main thread has ended (pthread_exit) lists no
 * descriptor under /proc/PID/fd and shows that thread's state, a zombie's,
 * in /proc/PID/stat, while its other threads hold its files and run on. */
int zavo_proc_live_thread(pid_t pid);

/* The descriptor directory (fd/) of a live thread of process `pid`, open
 * for readdir (its dirfd() names the entries), or NULL when it cannot be
 * read (gone, or another user's to one who is not root). */
DIR *zavo_proc_fd_dir(pid_t pid);

/* A process other than `except` that holds an exclusive flock on the file
 * `file` describes (as stat reports it through the key file's path), found
 * by its descriptors: one open on that file whose fdinfo lists a granted
 * FLOCK WRITE lock.  0 when none can be seen.  /proc/locks names a flock by
 * the process that took it, and leaves it out once that process is gone,
 * while a process it forked still shares the locked descriptor and so holds
 * the lock.  This walks every process's descriptors: a fallback for when
 * /proc/locks names nobody, not a poll. */
pid_t zavo_flock_holder(const struct stat *file, pid_t except);

/* Closes kp->dir_fd, if open. */
void zavo_key_path_close(struct zavo_key_path *kp);

/* Why *kp failed, as one line of text (no trailing line end). */
void zavo_key_path_describe(const struct zavo_key_path *kp, uid_t euid, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
