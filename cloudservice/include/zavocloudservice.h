/*
 * zavocloudservice.h - the device's API key for the maker's cloud, and the
 * small HTTPS client that fetches it.
 *
 * Every function runs on the caller's thread, blocks for as long as its HTTPS
 * transfers take (30 seconds at most each) and keeps nothing in memory between
 * calls.  Messages go to syslog(3) with the caller's ident and facility; the
 * library never opens the log.  The device token and the API key never
 * appear in a log line.
 */
#ifndef ZAVOCLOUDSERVICE_H
#define ZAVOCLOUDSERVICE_H

#include <zalib.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZAVO_CLOUDSERVICE_API __attribute__((visibility("default")))
#else
#define ZAVO_CLOUDSERVICE_API
#endif

/* The caller's key buffer: every key operation writes the key into it as a
 * NUL-terminated string of at most 1023 characters, after zeroing it. */
#define ZAVO_CLOUD_SERVICE_KEY_SIZE 1024

/* One HTTPS POST of a url-encoded form.  Filled by the caller, only read by
 * the library, which keeps no pointer to it after the call. */
typedef struct CloudServiceHttpsRequest {
    const char *host;    /* server host name; URL and Host header */
    const char *path;    /* path on the server, without a leading slash */
    ZALIBSzHash *fields; /* form fields; must hold action, serial, token, model, mac */
    int verbose;         /* non-zero: libcurl's trace on stderr, failed transfers logged */
} CloudServiceHttpsRequest;

/* The outcome of a request.  Zero it before the first use; release it with
 * ZAVOCloudServiceHttpsResponseFree before it is used again. */
typedef struct CloudServiceHttpsResponse {
    int reserved; /* never read or written by the library */
    long status;  /* HTTP status, or left as it was when no reply arrived */
    char *body;   /* heap text: the trimmed reply (status 200), "badsys"
                     (any other status), "badnetwork" (no transfer), or NULL */
} CloudServiceHttpsResponse;

/* Posts request->fields to https://host/path.  Returns -1 when nothing was
 * sent (null records, a URL over 255 characters, a form body over 2047
 * bytes, a missing required field, a missing device file, a libcurl set-up
 * failure), 0 when a transfer was attempted: then read status and body. */
ZAVO_CLOUDSERVICE_API int ZAVOCloudServiceHttpsRequestSend(const CloudServiceHttpsRequest *request,
                                                           CloudServiceHttpsResponse *response);

/* Releases the body and sets status to 0; NULL does nothing. */
ZAVO_CLOUDSERVICE_API void ZAVOCloudServiceHttpsResponseFree(CloudServiceHttpsResponse *response);

/* Writes the stored API key into key (1024 bytes).  When none is stored and
 * allow_register is non-zero, registers one first.  Returns 0 when the buffer
 * holds a non-empty key, -1 when it is empty. */
ZAVO_CLOUDSERVICE_API int ZAVOCloudServiceGetApiKey(char *key, int allow_register);

/* Reads the stored key into key (1024 bytes) and asks the server whether it
 * is still good.  Returns -1 when no key is stored or the server rejects it,
 * 0 otherwise (also when the server cannot be asked). */
ZAVO_CLOUDSERVICE_API int ZAVOCloudServiceValidateApiKey(char *key);

/* Under the device-wide key-file lock: keeps a stored key that the server
 * does not reject, else obtains a new key and stores it.  Returns 0 with the
 * key in key (1024 bytes), or -1. */
ZAVO_CLOUDSERVICE_API int ZAVOCloudServiceRegisterApiKey(char *key);

#ifdef __cplusplus
}
#endif

#endif /* ZAVOCLOUDSERVICE_H */
