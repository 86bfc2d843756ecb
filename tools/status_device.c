/* The device's identity as the exchange sends it: serial number and token,
 * model, build and MAC address, read from the same sources the library
 * reads, through the same device facts. */
#define _GNU_SOURCE
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <zalib.h>
#include <zavo_device.h>

#include "device_facts.h"
#include "status_checks.h"

/* One size serves the serial number, token, file value and MAC address buffers, which all live on
   the stack. */
#define IDENTITY_SIZE 2048

/* Asks the token service once, then gives exactly one verdict, the most specific cause first. When
   serial number and token are both empty, only serial-empty is reported. */
static void check_identity(struct apikey_check *c, const char *host)
{
    (void)host;
    char serial[IDENTITY_SIZE], token[IDENTITY_SIZE];
    /* Zeroed beforehand, so the tests for an empty first character below read defined bytes even
       if the call succeeds without writing one of the buffers. */
    memset(serial, 0, sizeof(serial));
    memset(token, 0, sizeof(token));
    int rc = ZAVODevtokenGetToken(serial, sizeof(serial), token, sizeof(token));
    /* The service reads a file only root may read: as another user the
     * cause is that, not a device without an identity. */
    int denied =
        rc < 0 && access(ZAVO_DEVTOKEN_FILE, R_OK) != 0 && (errno == EACCES || errno == EPERM);
    /* errno here is still the one access() left when `denied` was worked out, and the message
       reads it again. A call put in between could change the reason shown. */
    if (denied)
        status_fail(c, "identity-permission",
                    "the device-token service cannot read " ZAVO_DEVTOKEN_FILE
                    ": %s; it is root's to read, so run status as root",
                    status_reason(errno));
    else if (rc < 0)
        status_fail(c, "identity-unavailable",
                    "the device-token service gives no serial number or no device token "
                    "(it reads " ZAVO_DEVTOKEN_FILE ")");
    else if (serial[0] == '\0')
        status_fail(c, "serial-empty", "the serial number is empty (" ZAVO_DEVTOKEN_FILE ")");
    else if (token[0] == '\0')
        status_fail(c, "token-empty", "the device token is empty (" ZAVO_DEVTOKEN_FILE ")");
    else
        status_say(c, 1, "serial number and device token present");
    /* Every branch above falls through to this wipe, so an early return would leave the token on
       the stack. explicit_bzero is used because a compiler may drop a plain memset of a buffer
       that is not read again. */
    explicit_bzero(token, sizeof(token));
    explicit_bzero(serial, sizeof(serial));
}

/* A key="value" of a device file that the exchange needs. */
static void device_value(struct apikey_check *c, const char *path, const char *key)
{
    /* The tests run from the file to its content. For a missing file the first access() sets
       ENOENT, which is no permission error, so the second access() fails again and gives
       file-unreadable. A lookup result of 0 or less is value-missing; a positive one with empty
       text is value-empty. */
    char value[IDENTITY_SIZE] = "";
    if (access(path, R_OK) != 0 && (errno == EACCES || errno == EPERM))
        status_fail(c, "file-permission", "%s cannot be read: %s; run status as root", path,
                    status_reason(errno));
    else if (access(path, R_OK) != 0)
        status_fail(c, "file-unreadable", "%s cannot be read: %s", path, status_reason(errno));
    else if (ZALIBFileGetKeyValue(path, key, value, sizeof(value), 0) <= 0)
        status_fail(c, "value-missing", "%s holds no %s", path, key);
    else if (value[0] == '\0')
        status_fail(c, "value-empty", "%s in %s is empty", key, path);
    else
        status_say(c, 1, "%s", value);
}

static void check_model(struct apikey_check *c, const char *host)
{
    (void)host;
    device_value(c, ZAVO_DEVICE_INFO_FILE, "upnpmodelname");
}

static void check_build(struct apikey_check *c, const char *host)
{
    (void)host;
    device_value(c, ZAVO_VERSION_FILE, "buildnumber");
}

/* The address the library sends, from the source it takes it from. */
static void check_mac(struct apikey_check *c, const char *host)
{
    (void)host;
    char mac[IDENTITY_SIZE] = "";
    enum zavo_mac_source source;
    /* Cleared so that an error left by earlier work is not shown as the reason when no source
       gives an address. */
    errno = 0;
    (void)zavo_mac_address(mac, sizeof(mac), &source);
    /* Saved at once, since later calls may overwrite errno before the last message uses it. */
    int err = errno;
    /* Cuts at the first line end: "00:11:22:33:44:55\n" keeps its 17 characters, and a lone
       newline becomes empty, which the tests below catch. Without a line end this rewrites the
       terminator. */
    mac[strcspn(mac, "\r\n")] = '\0';
    switch (source) {
    case ZAVO_MAC_CLUSTER:
        if (mac[0] == '\0')
            status_fail(c, "mac-cluster-empty",
                        "the high-availability cluster runs but gives no MAC address "
                        "(" ZAVO_HA_MAC_FILE ")");
        else
            status_say(c, 1, "%s, the high-availability cluster's", mac);
        return;
    case ZAVO_MAC_INTERFACE:
        status_say(c, 1, "%s, " ZAVO_MAC_IFNAME "'s", mac);
        return;
    /* An empty kernel file shares the cause code mac-none with an unreadable one; only the text
       tells them apart. */
    case ZAVO_MAC_KERNEL:
        if (mac[0] == '\0')
            status_fail(c, "mac-none",
                        "no MAC address: no cluster runs, there is no " ZAVO_MAC_IFNAME
                        " and " ZAVO_KERNEL_MAC_FILE " is empty");
        else
            status_say(c, 1,
                       "%s, from the kernel file " ZAVO_KERNEL_MAC_FILE
                       " (there is no " ZAVO_MAC_IFNAME ")",
                       mac);
        return;
    case ZAVO_MAC_NONE:
        break;
    }
    status_fail(c, "mac-none",
                "no MAC address: no cluster runs, there is no " ZAVO_MAC_IFNAME
                " and " ZAVO_KERNEL_MAC_FILE " cannot be read (%s)",
                status_reason(err));
}

/* The row with the NULL name ends the runner's walk, so a new check goes before it. */
const struct status_check status_device_checks[] = {
    {"identity", check_identity}, {"model", check_model}, {"build", check_build},
    {"mac", check_mac},           {NULL, NULL},
};
