/* The facts about the device and the key store that the library and the
 * zavo-apikey tool both act on: where the files are, how the key-file lock's
 * semaphore set is found and what makes a set the library's own, where the
 * MAC address comes from and in which order, which files a killed store
 * leaves behind, and what a stored key may hold.  Both compile this module in, so each fact has one
 * definition and the tool reports on exactly what the library does.  It
 * logs nothing and keeps no state. */
#ifndef ZAVO_DEVICE_FACTS_H
#define ZAVO_DEVICE_FACTS_H

#include <stddef.h>
#include <sys/ipc.h>
#include <sys/sem.h>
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

/* Whether the `len` bytes at key are a key the key file's key="..." line
 * keeps as they are and gives back whole to every reader: not empty, at
 * most ZAVO_KEY_MAX bytes, and no byte below 0x20, no 0x7f and no quote.
 * A line break ends the line; a NUL ends the key a caller is handed; a
 * quote inside the key looks, to a reader that finds the line cut short
 * just after it, like the line's closing quote; control bytes (a tab, an
 * escape) are no part of any key a server means, yet would reach the
 * callers' logs and terminals.  Bytes from 0x80 up (UTF-8) are kept as
 * they are.  The one rule for what a registration stores and what a read
 * hands out, so that nothing is handed out that would not be stored. */
#define ZAVO_KEY_MAX 1023
enum zavo_key_fit { ZAVO_KEY_FITS, ZAVO_KEY_EMPTY, ZAVO_KEY_TOO_LONG, ZAVO_KEY_UNKEEPABLE };
enum zavo_key_fit zavo_key_fit(const char *key, size_t len);

/* The same for a key as the platform's getter read it into `read`, a buffer
 * of ZAVO_KEY_READ_SIZE bytes zeroed before the read: one byte more than a
 * key and its NUL, so that a value the getter had to cut short shows as too
 * long, and a NUL inside the value as bytes after the end of the string. */
#define ZAVO_KEY_READ_SIZE (ZAVO_KEY_MAX + 2)
enum zavo_key_fit zavo_read_key_fit(const char *read);

/* Why a key read from the key file is none to hand out, in words, for
 * ZAVO_KEY_TOO_LONG and ZAVO_KEY_UNKEEPABLE: the library's line and the
 * tool's status say the same. */
const char *zavo_key_unfit_words(enum zavo_key_fit fit);

#ifdef __cplusplus
}
#endif

#endif
