/* The tool's own lines on standard error, "zavo-apikey: ...", one line each,
 * for every command and the waits. */
#ifndef ZAVO_TOOL_OUTPUT_H
#define ZAVO_TOOL_OUTPUT_H

/* How the tool's lines go out: `log_stderr` when the library's lines are
 * shown on standard error too.  Under systemd (JOURNAL_STREAM naming
 * standard error) each line carries its priority as a "<N>" prefix. */
void tool_output_init(int log_stderr);
/* One line "zavo-apikey: ..." at `priority` (LOG_ERR, LOG_WARNING, ...). */
__attribute__((format(printf, 2, 3))) void tool_say(int priority, const char *format, ...);
/* A failure at LOG_ERR, with a pointer to the library's lines where they
 * exist and can be seen. */
__attribute__((format(printf, 1, 2))) void tool_fail(const char *format, ...);

#endif
