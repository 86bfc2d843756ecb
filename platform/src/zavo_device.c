/* Device identity services: device token, high-availability cluster, interfaces. */
#define _GNU_SOURCE
#include "zavo_device.h"
#include "zalib.h"

#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

/* Answers questions about the device from key files, a marker file and the kernel's interface
   table. The functions share no state and can be called in any order; each fills buffers the
   caller owns. Those that fetch data return 0 on success and -1 on failure, while the cluster
   check returns a plain truth value. */
_Static_assert(sizeof(ZAVONetIFInfo) == 132, "interface record is 132 bytes");

int ZAVODevtokenGetToken(char *serial, int serial_size, char *token, int token_size)
{
    if (serial == NULL || token == NULL || serial_size <= 0 || token_size <= 0) {
        ZALIBErrSet(ZALIB_ERR_BAD_PARAMETER);
        return -1;
    }
    /* A result of 0 counts as failure too, so success requires both lookups to return a positive
       result. */
    if (ZALIBFileGetKeyValue(ZAVO_DEVTOKEN_FILE, "serial", serial, serial_size, 0) <= 0)
        return -1;
    if (ZALIBFileGetKeyValue(ZAVO_DEVTOKEN_FILE, "token", token, token_size, 0) <= 0)
        return -1;
    return 0;
}

int ZAVOHAIsRunning(void)
{
    return access(ZAVO_HA_RUNNING_FILE, F_OK) == 0;
}

int ZAVOHAGetMacDL(int index, char *buf, int size)
{
    /* Index 0 is the sole one accepted, and size must leave room for at least the terminator. */
    if (index != 0 || buf == NULL || size <= 0) {
        ZALIBErrSet(ZALIB_ERR_BAD_PARAMETER);
        return -1;
    }
    FILE *fp = fopen(ZAVO_HA_MAC_FILE, "re");
    if (fp == NULL) {
        ZALIBErrSet(ZALIB_ERR_NOT_FOUND);
        return -1;
    }
    char *line = NULL;
    size_t cap = 0;
    ssize_t got = getline(&line, &cap, fp);
    fclose(fp);
    /* getline may have allocated the buffer even when it reads nothing, so it is freed on this
       path as well. */
    if (got < 0) {
        free(line);
        ZALIBErrSet(ZALIB_ERR_IO);
        return -1;
    }
    size_t len = (size_t)got;
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
        len--;
    /* Longer lines are cut silently: a 17-character line with size 13 yields 12 characters plus
       the terminator. */
    if (len > (size_t)size - 1)
        len = (size_t)size - 1;
    memcpy(buf, line, len);
    buf[len] = '\0';
    free(line);
    return 0;
}

int ZAVONetIFGetInfo(const char *name, ZAVONetIFInfo *info, int flag)
{
    (void)flag;
    if (name == NULL || info == NULL || strlen(name) >= IFNAMSIZ) {
        ZALIBErrSet(ZALIB_ERR_BAD_PARAMETER);
        return -1;
    }
    /* The socket carries no traffic; it only gives ioctl a descriptor through which to query the
       interface. */
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ZALIBErrSet(ZALIB_ERR_IO);
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    /* The terminator is not copied: the memset supplies it, since the length check leaves at least
       one zero byte after the name. */
    memcpy(ifr.ifr_name, name, strlen(name));
    int rc = ioctl(fd, SIOCGIFHWADDR, &ifr);
    close(fd);
    if (rc != 0) {
        ZALIBErrSet(errno == ENODEV ? ZALIB_ERR_NOT_FOUND : ZALIB_ERR_IO);
        return -1;
    }
    memcpy(info->szName, ifr.ifr_name, sizeof(info->szName));
    memcpy(info->hwaddr, ifr.ifr_hwaddr.sa_data, sizeof(info->hwaddr));
    return 0;
}
