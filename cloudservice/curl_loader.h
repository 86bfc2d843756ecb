// libcurl, loaded on the first transfer instead of with the library: a
// service that only reads its stored key never maps libcurl, its TLS
// library and their dependencies, which were most of what loading the
// library cost.  Internal to the library (hidden from its exports).
#ifndef ZAVO_CURL_LOADER_H
#define ZAVO_CURL_LOADER_H

#include <curl/curl.h>

// The libcurl functions the client calls, as this process binds them.
struct CurlFunctions {
    CURL *(*easy_init)();
    void (*easy_cleanup)(CURL *);
    CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
    CURLcode (*easy_perform)(CURL *);
    CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...);
    char *(*easy_escape)(CURL *, const char *, int);
    void (*free)(void *);
    curl_slist *(*slist_append)(curl_slist *, const char *);
    void (*slist_free_all)(curl_slist *);
};

enum class CurlLoadFailure { Logged, Quiet };

// Loads the libcurl the library was built for (its soname, every function
// checked for that build's symbol version) the first time it is asked,
// once for all threads, and keeps it for the life of the process; every
// later call only reads a flag.  Returns the functions, or nullptr when
// libcurl cannot be loaded, after one LOG_ERR line unless told Quiet; the
// next call tries again (a load that failed for want of memory or
// descriptors may succeed later).  Runs uncancelled.
const CurlFunctions *LoadCurl(CurlLoadFailure failure = CurlLoadFailure::Logged);

// The functions, once LoadCurl has returned them.
const CurlFunctions &Curl();

#endif
