/* Why an operation of the library failed, in words: a table from the
 * library's log messages to their meaning and to the status checks that
 * find the cause.  The tool's own lines (tool_output.h) come with it, for
 * the callers that say what it explains. */
#ifndef ZAVO_APIKEY_EXPLAIN_H
#define ZAVO_APIKEY_EXPLAIN_H

#include <stddef.h>

#include "tool_output.h"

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
