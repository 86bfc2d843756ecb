/*
 * zavo_device.h - the device services the cloud service library asks for
 * the device's identity: the device-token service, the high-availability
 * cluster and the network interfaces.  The project's own stand-in.
 */
#ifndef ZAVO_DEVICE_H
#define ZAVO_DEVICE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Where the stand-in finds what a real device keeps elsewhere. */
#define ZAVO_DEVTOKEN_FILE "/etc/zavo/devtoken.conf"
#define ZAVO_HA_RUNNING_FILE "/run/zavo/ha/running"
#define ZAVO_HA_MAC_FILE "/run/zavo/ha/mac"

/* Reads the device's serial number and device token (the keys "serial" and
 * "token" of ZAVO_DEVTOKEN_FILE) into the two buffers, each NUL-terminated
 * within its size.  Returns 0, or a negative number when the file cannot be
 * read or a key is absent.  An empty value is success with the empty text. */
int ZAVODevtokenGetToken(char *serial, int serial_size, char *token, int token_size);

/* Non-zero while the high-availability cluster runs (ZAVO_HA_RUNNING_FILE
 * exists), 0 otherwise. */
int ZAVOHAIsRunning(void);

/* Writes the cluster's MAC address (the first line of ZAVO_HA_MAC_FILE,
 * without its line end) into `buf`, NUL-terminated within `size`.  `index`
 * selects the cluster link; only 0 exists.  Returns 0, or a negative number
 * with the buffer untouched when the address cannot be had. */
int ZAVOHAGetMacDL(int index, char *buf, int size);

/* Interface information, 132 bytes. */
typedef struct ZAVONetIFInfo {
    char szName[16];         /* bytes 0-15: the interface name */
    unsigned char hwaddr[6]; /* bytes 16-21: the hardware address, first byte first */
    unsigned char reserved[110];
} ZAVONetIFInfo;

/* Fills `info` for the interface `name` (its hardware address by
 * SIOCGIFHWADDR).  `flag` is reserved and must be 0.  Returns 0, or a
 * negative number when the interface does not exist or cannot be asked. */
int ZAVONetIFGetInfo(const char *name, ZAVONetIFInfo *info, int flag);

#ifdef __cplusplus
}
#endif

#endif /* ZAVO_DEVICE_H */
