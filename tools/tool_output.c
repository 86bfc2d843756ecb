/* The tool's own lines on standard error: their form, their priority under
 * systemd, and the pointer to the library's lines (see tool_output.h). */
#include "tool_output.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "apikey_log.h"

static int log_stderr;
static int journal;

/* Whether standard error is the stream systemd named in JOURNAL_STREAM
 * ("device:inode"): then the journal reads a "<N>" prefix as the line's
 * priority. */
static int stderr_is_journal(void)
{
    const char *stream = getenv("JOURNAL_STREAM");
    unsigned long long dev, ino;
    struct stat st;
    return stream != NULL && sscanf(stream, "%llu:%llu", &dev, &ino) == 2 &&
           fstat(STDERR_FILENO, &st) == 0 && (unsigned long long)st.st_dev == dev &&
           (unsigned long long)st.st_ino == ino;
}

void tool_output_init(int with_library_lines)
{
    log_stderr = with_library_lines;
    journal = stderr_is_journal();
}

static void say_line(int priority, const char *tail, const char *format, va_list ap)
{
    if (journal)
        fprintf(stderr, "<%d>", priority);
    fputs("zavo-apikey: ", stderr);
    vfprintf(stderr, format, ap);
    fputs(tail, stderr);
    fputc('\n', stderr);
}

void tool_say(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    say_line(priority, "", format, ap);
    va_end(ap);
}

void tool_fail(const char *format, ...)
{
    /* A hint only where it helps: when the library said something, and the
     * journal does not already hold it beside this line. */
    const char *tail = "";
    if (apikey_log_count() > 0 && log_stderr)
        tail = " (the library's log lines are above)";
    else if (apikey_log_count() > 0 && !journal)
        tail = "; run with --log-stderr for the library's log lines";
    va_list ap;
    va_start(ap, format);
    say_line(LOG_ERR, tail, format, ap);
    va_end(ap);
}
