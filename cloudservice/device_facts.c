/* The facts the library and the tool share; see device_facts.h.  A fact
 * that cannot be had is -1, as in every C room the two share; nothing is
 * logged. */
#define _GNU_SOURCE
#include "device_facts.h"

#include <stdio.h>
#include <string.h>

#include <zavo_device.h>

int zavo_lock_set_is_own(const struct semid_ds *ds, uid_t euid)
{
    /* The creator's uid stays as it was at creation while the owner's can be changed with IPC_SET,
       so both must match. */
    return ds->sem_perm.cuid == euid && ds->sem_perm.uid == euid &&
           (ds->sem_perm.mode & 0777) == ZAVO_LOCK_SEM_MODE &&
           ds->sem_nsems == (unsigned long)ZAVO_LOCK_SEM_NSEMS;
}

int zavo_mac_address(char *buf, int size, enum zavo_mac_source *source)
{
    enum zavo_mac_source unused;
    if (source == NULL)
        source = &unused;
    *source = ZAVO_MAC_NONE;
    /* While the cluster runs, the server knows the device by the cluster's
     * address, whatever the service writes. */
    if (ZAVOHAIsRunning()) {
        *source = ZAVO_MAC_CLUSTER;
        (void)ZAVOHAGetMacDL(0, buf, size);
        return 0;
    }
    ZAVONetIFInfo info;
    memset(&info, 0, sizeof(info));
    if (ZAVONetIFGetInfo(ZAVO_MAC_IFNAME, &info, 0) >= 0) {
        const unsigned char *a = info.hwaddr;
        *source = ZAVO_MAC_INTERFACE;
        /* Returns snprintf's count, 17 for a whole address, where the other sources return 0:
           callers must test for a negative result, not for nonzero. */
        return snprintf(buf, (size_t)size, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3],
                        a[4], a[5]);
    }
    FILE *fp = fopen(ZAVO_KERNEL_MAC_FILE, "re");
    if (fp == NULL)
        return -1;
    *source = ZAVO_MAC_KERNEL;
    /* An empty file still counts as an answer: buf becomes "" and the result is 0, and
       ApiAuthRequest then sends no "mac" field. */
    if (fgets(buf, size, fp) == NULL && size > 0)
        buf[0] = '\0';
    fclose(fp);
    return 0;
}

/* Refuses NUL too, which zavo_is_store_leftover relies on to stop at the end of a short name. */
static int is_mkstemp_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

enum zavo_key_fit zavo_key_fit(const char *key, size_t len)
{
    if (len == 0)
        return ZAVO_KEY_EMPTY;
    if (len > ZAVO_KEY_MAX)
        return ZAVO_KEY_TOO_LONG;
    for (size_t i = 0; i < len; i++) {
        /* Where plain char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a
           control byte. */
        const unsigned char c = (unsigned char)key[i];
        if (c < 0x20 || c == 0x7f || c == '"')
            return ZAVO_KEY_UNKEEPABLE;
    }
    return ZAVO_KEY_FITS;
}

const char *zavo_key_unfit_words(enum zavo_key_fit fit)
{
    return fit == ZAVO_KEY_TOO_LONG ? "longer than 1023 characters"
                                    : "a control character, a quote or a NUL in it";
}

enum zavo_key_fit zavo_read_key_fit(const char *read)
{
    size_t len = strnlen(read, ZAVO_KEY_READ_SIZE);
    /* A value "ab", NUL, "cd" has len 2, and the 'c' at index 3 gives it away; without this scan
       it would pass as the key "ab". */
    for (size_t i = len; i < ZAVO_KEY_READ_SIZE; i++)
        if (read[i] != '\0')
            return ZAVO_KEY_UNKEEPABLE;
    return zavo_key_fit(read, len);
}

int zavo_is_store_leftover(const char *name, const char *final_name)
{
    size_t len = strlen(final_name);
    size_t infix = strlen(ZAVO_STORE_TMP_INFIX);
    /* Each comparison stops at a NUL in name, so the second runs only when name has at least len
       characters. */
    if (strncmp(name, final_name, len) != 0 ||
        strncmp(name + len, ZAVO_STORE_TMP_INFIX, infix) != 0)
        return 0;
    const char *random = name + len + infix;
    for (int i = 0; i < 6; i++)
        if (!is_mkstemp_char(random[i]))
            return 0;
    /* Exactly six: ".tmp.a1B2c3" after the final name matches, ".tmp.a1B2c3d" does not. */
    return random[6] == '\0';
}
