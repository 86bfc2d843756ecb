/* How long a server asks a client to wait before it asks again: the
 * Retry-After header of a 503 or 429 answer (RFC 9110, 10.2.3). */
#ifndef ZAVO_RETRY_AFTER_H
#define ZAVO_RETRY_AFTER_H

/* The seconds `value` asks for, either a number of seconds or an HTTP-date
 * (IMF-fixdate, and the obsolete RFC 850 and asctime forms a recipient must
 * still read).  A date is taken relative to the answer's own Date header
 * when `date` holds one, so a device whose clock is wrong (common at boot,
 * before NTP) still waits what the server meant; else relative to the
 * device's clock.  A date in the past is 0.  -1 when `value` is neither
 * form; a wait beyond 2^31 seconds is cut there. */
long retry_after_seconds(const char *value, const char *date);

#endif
