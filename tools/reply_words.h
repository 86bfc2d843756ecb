/* What a server's reply that the operation did not expect says, in words:
 * its errno and message members, or its first line of plain text, with
 * every stretch it shares with what the call sent shown as "***".  See
 * reply_words.cpp. */
#ifndef ZAVO_REPLY_WORDS_H
#define ZAVO_REPLY_WORDS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The longest text shown of one message or line, in characters. */
#define REPLY_WORDS_TEXT 200

/* The words of the reply body (len bytes, not NUL-terminated) into out:
 * e.g. `errno 7, "device blocked"`.  secrets, what the call sent (its form
 * body, the token, the stored key), ends with NULL; empty ones are
 * skipped.  0, or -1 when the reply says nothing that can be shown (out is
 * then empty). */
int reply_words(const char *body, size_t len, const char *const *secrets, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
