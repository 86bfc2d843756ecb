/* The library reports every failure only to syslog(3), with the caller's
 * ident, and returns -1.  The tool defines syslog (and the fortified
 * __syslog_chk) itself: the library's calls resolve to these definitions,
 * which keep a copy of each line for the tool's explanation and then hand
 * the line on to vsyslog unchanged, so syslog (and --log-stderr) sees exactly
 * what it would without them.  A line is known by its format, the message
 * of log_messages.h that the library's call names, never by its wording.
 * The library never logs the token or the key, so neither is ever kept. */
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

static void keep(int priority, const char *format, va_list ap)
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

/* Keeps the line, then logs it as it would have been logged. */
static void keep_and_log(int priority, const char *format, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    keep(priority, format, copy);
    va_end(copy);
    vsyslog(priority, format, ap);
}

void syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    keep_and_log(priority, format, ap);
    va_end(ap);
}

void __syslog_chk(int priority, int flag, const char *format, ...);
void __syslog_chk(int priority, int flag, const char *format, ...)
{
    (void)flag;
    va_list ap;
    va_start(ap, format);
    keep_and_log(priority, format, ap);
    va_end(ap);
}
