/* A Retry-After header read into seconds (see retry_after.h).  Dates are
 * counted in 64-bit seconds from the epoch, never in time_t, so a 32-bit
 * device reads dates after 2038 as well as before. */
#define _GNU_SOURCE
/* The device's clock as 64 bits on a 32-bit system too (glibc's time64
 * interface, which needs 64-bit file offsets, as the build sets them):
 * no time_t leaves this file. */
#if defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64 && !defined(_TIME_BITS)
#define _TIME_BITS 64
#endif
#include "retry_after.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#define WAIT_MAX 2147483647L

/* Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar. */
static int64_t days_from_civil(int64_t y, int m, int d)
{
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

static int month_of(const char *name)
{
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; i++)
        if (strcmp(name, months[i]) == 0)
            return i + 1;
    return 0;
}

/* An HTTP-date into seconds since the epoch; -1 when it is none. */
static int parse_http_date(const char *s, int64_t *out)
{
    char mon[4] = "";
    int d = 0, y = 0, hh = 0, mm = 0, ss = 0, end = -1;
    size_t len = strlen(s);
    /* IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT */
    int read = sscanf(s, "%*3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", &d, mon, &y, &hh, &mm,
                      &ss, &end) == 6 &&
               (size_t)end == len;
    /* RFC 850: Sunday, 06-Nov-94 08:49:37 GMT; a two-digit year is of this
     * century or, beyond 69, the last. */
    if (!read) {
        end = -1;
        read = sscanf(s, "%*[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", &d, mon, &y, &hh, &mm,
                      &ss, &end) == 6 &&
               (size_t)end == len;
        if (read)
            y += y < 70 ? 2000 : 1900;
    }
    /* asctime: Sun Nov  6 08:49:37 1994 */
    if (!read) {
        end = -1;
        read = sscanf(s, "%*3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", mon, &d, &hh, &mm, &ss, &y,
                      &end) == 6 &&
               (size_t)end == len;
    }
    if (!read)
        return -1;
    int m = month_of(mon);
    if (m == 0 || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60 || y < 1900)
        return -1;
    *out = days_from_civil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
    return 0;
}

static int64_t device_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec;
}

long retry_after_seconds(const char *value, const char *date)
{
    if (value == NULL)
        return -1;
    value += strspn(value, " \t");
    size_t digits = strspn(value, "0123456789");
    if (digits > 0 && value[digits + strspn(value + digits, " \t")] == '\0') {
        long seconds = 0;
        for (size_t i = 0; i < digits; i++) {
            if (seconds > WAIT_MAX / 10) /* 11 digits or more: cut */
                return WAIT_MAX;
            seconds = seconds * 10 + (value[i] - '0');
        }
        return seconds;
    }
    int64_t when, base;
    if (parse_http_date(value, &when) != 0)
        return -1;
    if (date == NULL || parse_http_date(date + strspn(date, " \t"), &base) != 0)
        base = device_now();
    int64_t wait = when - base;
    return wait <= 0 ? 0 : wait > WAIT_MAX ? WAIT_MAX : (long)wait;
}
