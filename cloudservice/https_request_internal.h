// Internal to the library (hidden from its exported symbols); declared here
// for the exchange and for the fuzz targets, which build the same code into
// their own binaries.
#ifndef ZAVO_HTTPS_REQUEST_INTERNAL_H
#define ZAVO_HTTPS_REQUEST_INTERNAL_H

#include <cstddef>
#include <string>

#include <curl/curl.h>

#include "zavocloudservice.h"

// Builds the url-encoded form body of request->fields into body (capacity
// bytes, all zero on entry): action, serial, token, model and mac first,
// then every field of the hash in its own order.  0, or -1 after at most one
// log line, with nothing written past the buffer.
int BuildPostFields(const CloudServiceHttpsRequest *request, CURL *curl, char *body,
                    size_t capacity);

// ZAVOCloudServiceHttpsRequestSend with a bound on the reply body: a body
// of more than body_limit bytes (0: no bound) ends the transfer while it
// arrives, with one LOG_ERR line that names the limit, and is reported as a
// failed transfer ("badnetwork", last error 0x8100, status untouched).
// sent_body, when given, receives the form body as it is sent, for the
// masking of a reply that quotes it; copying it may throw bad_alloc.
int HttpsRequestSendLimited(const CloudServiceHttpsRequest *request,
                            CloudServiceHttpsResponse *response, size_t body_limit,
                            std::string *sent_body = nullptr);

// Does once, outside any lock, what the first transfer of a process would
// otherwise pay inside it: libcurl's implicit global set-up (and with it the
// TLS library's initialisation), run by creating an easy handle and
// destroying it at once.  Nothing else is prepared: each transfer still
// reads the CA bundle for its own handle.  Logs nothing; when it cannot be
// done, the transfer that follows does it, or fails, as it would have.
void PrepareTransferClient();

#endif
