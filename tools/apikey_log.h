/* What the library told syslog during one call, so that the tool can say in
 * words why an operation failed.  See apikey_log.c. */
#ifndef ZAVO_APIKEY_LOG_H
#define ZAVO_APIKEY_LOG_H

#define APIKEY_LOG_LINES 16
#define APIKEY_LOG_TEXT 512
#define APIKEY_LOG_MESSAGE 256

struct apikey_log_line {
    int priority;                     /* LOG_ERR, LOG_DEBUG, ... */
    char message[APIKEY_LOG_MESSAGE]; /* the format, one of log_messages.h */
    char text[APIKEY_LOG_TEXT];       /* the line after its "source:line " */
};

/* Forgets the lines heard so far, and the last transfer; every later line
 * is kept (up to APIKEY_LOG_LINES of them) until the next call. */
void apikey_log_reset(void);
int apikey_log_count(void);
const struct apikey_log_line *apikey_log_get(int index);
/* The first kept line of that message (a CS_MSG_ format), or NULL. */
const struct apikey_log_line *apikey_log_find(const char *message);

/* From now on the library's lines more urgent than `floor` (LOG_WARNING)
 * reach syslog at `floor`; -1 lets each keep its own priority again.  Kept
 * lines keep their own priority.  Set only while no call of the library
 * runs on another thread. */
void apikey_log_floor(int floor);

#endif
