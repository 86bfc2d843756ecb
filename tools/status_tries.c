/* The last registration try the tool recorded (try_record.h): what the
 * boot unit, or whoever ran the tool, met last.  Status runs outside the
 * unit's sandbox and cannot meet what only the unit meets (a store its
 * sandbox keeps read-only); the unit's own record says so. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <zalib.h>

#include "device_facts.h"
#include "status_checks.h"
#include "try_record.h"
#include "zavocloudservice.h"

/* Seconds since the try, on the boot-time clock, which a clock set at boot
 * does not move. */
static long seconds_since(const struct try_record *r)
{
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    double ago = (double)now.tv_sec + (double)now.tv_nsec / 1e9 - r->boot;
    return ago > 0 ? (long)ago : 0;
}

/* Whether a key was stored after the try: the key file, as the library
 * follows its path, holds a key and was written since. */
static int key_stored_since(const struct try_record *r)
{
    char final[PATH_MAX], key[ZAVO_CLOUD_SERVICE_KEY_SIZE] = "";
    struct stat st;
    if (status_key_final_path(final, sizeof(final), NULL, 0) != 0 || stat(final, &st) != 0 ||
        (long long)st.st_mtime < r->time)
        return 0;
    int found =
        ZALIBFileGetKeyValue(final, ZAVO_KEY_NAME, key, sizeof(key), 0) > 0 && key[0] != '\0';
    explicit_bzero(key, sizeof(key));
    return found;
}

static void check_last_try(struct apikey_check *c, const char *host)
{
    (void)host;
    struct try_record r;
    if (try_record_read(&r) != 0) {
        if (errno == ENOENT)
            status_say(c, 1, "no registration tried by zavo-apikey since the boot");
        else
            status_fail(c, "try-record-unreadable",
                        "the record of the last try (" TRY_RECORD_DIR "/" TRY_RECORD_FILE
                        ") cannot be read: %s",
                        status_reason(errno));
        return;
    }
    char who[96];
    int alive = try_record_writer_alive(&r);
    snprintf(who, sizeof(who), "pid %ld, %s", r.pid, alive ? "still running" : "ended");
    long ago = seconds_since(&r);
    if (strcmp(r.outcome, "key") == 0) {
        status_say(c, 1, "the last try, %ld s ago (%s), got the key after %d tr%s", ago, who,
                   r.tries, r.tries == 1 ? "y" : "ies");
        return;
    }
    if (key_stored_since(&r)) {
        status_say(c, 1, "the last try, %ld s ago (%s), failed (%s), but a key was stored since",
                   ago, who, r.cause);
        return;
    }
    char next[64] = "";
    if (alive && r.next >= 0)
        snprintf(next, sizeof(next), "; tries again %ld s after it", r.next);
    const char *cause = strcmp(r.outcome, "refused") == 0    ? "try-refused"
                        : strcmp(r.outcome, "retrying") == 0 ? "try-retrying"
                                                             : "try-failed";
    status_fail(c, cause, "the last try, %ld s ago (%s, try %d), failed: %s%s", ago, who, r.tries,
                r.cause, next);
}

const struct status_check status_try_checks[] = {
    {"last-try", check_last_try},
    {NULL, NULL},
};
