/* The library reports every failure only to syslog(3), with the caller's
 * ident, and returns -1.  The tool defines syslog (and the fortified
 * __syslog_chk) itself: the library's calls resolve to these definitions,
 * which keep a copy of each line for the tool's explanation and then hand
 * the line on to vsyslog unchanged, so syslog (and --log-stderr) sees exactly
 * what it would without them.  A line is known by its format, the message
 * of log_messages.h that the library's call names, never by its wording.
 * The library never logs the token or the key, so neither is ever kept.
 *
 * A try that will be tried again is no failure that needs a person, yet
 * the library logs an unanswered exchange at LOG_ERR ("Invalid http status
 * 0"), before anyone knows whether it will be retried.  A line in the
 * journal cannot be re-levelled afterwards, and holding the lines back
 * until the try's end would shift their times and lose them if the tool
 * were killed; so while the tool retries, it hands the library's lines on
 * at LOG_WARNING at most (apikey_log_floor), and the tool's own line says
 * at LOG_ERR what failed for good or needs a person, in words.  The library
 * is told nothing: a service calling it directly keeps its priorities. */
#define _GNU_SOURCE
#include "apikey_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "apikey_transfer.h"
#include "log_messages.h"

static struct apikey_log_line lines[APIKEY_LOG_LINES];
static int nlines;
static int floor_priority = -1;

void apikey_log_floor(int floor)
{
    floor_priority = floor;
}

void apikey_log_reset(void)
{
    memset(lines, 0, sizeof(lines));
    nlines = 0;
    apikey_transfer_reset();
}

int apikey_log_count(void)
{
    return nlines;
}

const struct apikey_log_line *apikey_log_get(int index)
{
    return index >= 0 && index < nlines ? &lines[index] : NULL;
}

const struct apikey_log_line *apikey_log_find(const char *message)
{
    for (int i = 0; i < nlines; i++)
        if (strcmp(lines[i].message, message) == 0)
            return &lines[i];
    return NULL;
}

/* The format attributes carry the callers' format checks down to vsnprintf and
 * vsyslog (the tree builds with -Wformat=2). */
__attribute__((format(printf, 2, 0))) static void keep(int priority, const char *format, va_list ap)
{
    static const char prefix[] = CS_LOG_PREFIX;
    if (nlines >= APIKEY_LOG_LINES || strncmp(format, prefix, sizeof(prefix) - 1) != 0)
        return;
    struct apikey_log_line *l = &lines[nlines++];
    char text[APIKEY_LOG_TEXT];
    vsnprintf(text, sizeof(text), format, ap);
    /* After "source:line " the words follow. */
    const char *space = strchr(text, ' ');
    l->priority = LOG_PRI(priority);
    snprintf(l->message, sizeof(l->message), "%s", format + sizeof(prefix) - 1);
    snprintf(l->text, sizeof(l->text), "%s", space != NULL ? space + 1 : text);
}

/* The priority a line is logged at: the library's lines no more urgent
 * than the floor while there is one; the tool's own as they are. */
static int floored(int priority, const char *format)
{
    static const char prefix[] = CS_LOG_PREFIX;
    if (floor_priority >= 0 && LOG_PRI(priority) < floor_priority &&
        strncmp(format, prefix, sizeof(prefix) - 1) == 0)
        return (priority & LOG_FACMASK) | floor_priority;
    return priority;
}

/* Keeps the line, then logs it as it would have been logged (see floored). */
__attribute__((format(printf, 2, 0))) static void keep_and_log(int priority, const char *format,
                                                               va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    keep(priority, format, copy);
    va_end(copy);
    vsyslog(floored(priority, format), format, ap);
}

void syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    keep_and_log(priority, format, ap);
    va_end(ap);
}

__attribute__((format(printf, 3, 4))) void __syslog_chk(int priority, int flag, const char *format,
                                                        ...);
void __syslog_chk(int priority, int flag, const char *format, ...)
{
    (void)flag;
    va_list ap;
    va_start(ap, format);
    keep_and_log(priority, format, ap);
    va_end(ap);
}
