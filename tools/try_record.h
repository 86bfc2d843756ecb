/* The outcome of the tool's last registration try, where `zavo-apikey
 * status` and a person can read it, and the same in a word for the service
 * manager (systemctl status).
 *
 * The record is /run/zavo-apikey/last-try (TRY_RECORD_DIR, TRY_RECORD_FILE),
 * mode 0644, in a directory of root's, mode 0755, that the tool makes (the
 * boot unit has systemd make it: RuntimeDirectory=).  It is replaced whole
 * (a temporary file renamed over it) after every try, so a reader sees one
 * try or the next, never a mix.  Text, one "name=value" line each, in this
 * order; a reader skips names it does not know:
 *
 *   version=1
 *   time=1767225600      the try's end, in seconds since the epoch (64-bit;
 *                        the device's clock, which may be wrong at boot)
 *   boot=42.137          ... and in seconds since the boot (CLOCK_BOOTTIME),
 *                        which a wrong clock does not move
 *   pid=812              the tool that tried
 *   start=4215           ... and its start, in clock ticks after the boot
 *                        (field 22 of /proc/PID/stat): a process that has
 *                        the pid now is that tool only if it started then
 *   tries=3              the tries of this command so far
 *   outcome=retrying     key: the device has its key;
 *                        retrying: it failed and will be tried again;
 *                        refused: the server refuses this device, or the
 *                          device cannot register until someone mends it
 *                          (tried again, slowly);
 *                        failed: it failed and the command gave up
 *   status=503           the HTTP status of the try's last answer, 0: none
 *   next=32              seconds until the next try, -1: none
 *   cause=the server answered with HTTP status 503: "busy"
 *                        the cause in words, on one line (empty for key)
 *
 * Nothing secret is in it: the cause is the tool's explanation, which
 * masks the device token and the key wherever a server echoes them. */
#ifndef ZAVO_TRY_RECORD_H
#define ZAVO_TRY_RECORD_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TRY_RECORD_DIR "/run/zavo-apikey"
#define TRY_RECORD_FILE "last-try"
#define TRY_RECORD_CAUSE 1024

struct try_record {
    long long time; /* seconds since the epoch */
    double boot;    /* seconds since the boot */
    long pid;
    unsigned long long start; /* the pid's start, in clock ticks after the boot; 0: unknown */
    int tries;
    char outcome[16]; /* "key", "retrying", "refused", "failed" */
    long status;
    long next; /* seconds, -1 for none */
    char cause[TRY_RECORD_CAUSE];
};

/* Replaces the record with `r` (its time, boot, pid and start are set here).
 * 0, or -1 with errno: not root, or the directory is not root's own and
 * closed to others (a planted directory or link is never written through). */
int try_record_write(struct try_record *r);
/* Whether the tool that wrote `r` still runs: its pid is alive and, where
 * the record has its start, started then. */
int try_record_writer_alive(const struct try_record *r);
/* The record into `r`: 0, or -1 with errno (ENOENT: no try recorded since
 * the boot; EINVAL: not a record). */
int try_record_read(struct try_record *r);

/* Tells the service manager the try state (STATUS=text) when it asked to
 * be told ($NOTIFY_SOCKET); nothing otherwise. */
void try_status_notify(const char *text);

#ifdef __cplusplus
}
#endif

#endif
