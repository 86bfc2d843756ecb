/* The tool's own lines on standard error, and why an operation of the
 * library failed, in words: a table from the library's log messages to
 * their meaning and to the status checks that find the cause. */
#ifndef ZAVO_APIKEY_EXPLAIN_H
#define ZAVO_APIKEY_EXPLAIN_H

#include <stddef.h>

/* How the tool's lines go out: `log_stderr` when the library's lines are
 * shown on standard error too.  Under systemd (JOURNAL_STREAM naming
 * standard error) each line carries its priority as a "<N>" prefix. */
void tool_output_init(int log_stderr);
/* One line "zavo-apikey: ..." at `priority` (LOG_ERR, LOG_WARNING, ...). */
__attribute__((format(printf, 2, 3))) void tool_say(int priority, const char *format, ...);
/* A failure at LOG_ERR, with a pointer to the library's lines where they
 * exist and can be seen. */
__attribute__((format(printf, 1, 2))) void tool_fail(const char *format, ...);

/* Why the last registration failed, from the library's lines of the call
 * and the checks their meaning names: "registration failed: ...". */
void explain_registration(const char *host, char *out, size_t size);
/* Why no key could be read. */
void explain_no_key(char *out, size_t size);
/* The cause when the last call's exchange got no usable answer, into out,
 * in the words a registration's failure uses (`host` is the API host); 0
 * when its exchange had none of these (other lines do not count). */
int explain_exchange_cause(const char *host, char *out, size_t size);

#endif
