/* The facts about the device and the key store that the library and the
 * zavo-apikey tool both act on: where the files are, how the key-file lock's
 * semaphore set is found and what makes a set the library's own, where the
 * MAC address comes from and in which order, and which files a killed store
 * leaves behind.  Both compile this module in, so each fact has one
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

#ifdef __cplusplus
}
#endif

#endif
