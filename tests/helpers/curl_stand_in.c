/* Stand-ins for libcurl, built into small shared objects for the tests of
 * how the library loads and binds libcurl:
 *   ZAVO_STAND_IN_PERFORM_SPY  curl_easy_perform alone, unversioned, as a
 *       program's own definition: says so on standard output and runs
 *       libcurl's (the one the library loaded);
 *   ZAVO_STAND_IN_PERFORM_OTHER  curl_easy_perform alone, of another symbol
 *       version (another flavour of libcurl): aborts when called;
 *   otherwise  a whole libcurl under its soname whose functions fail, of
 *       the symbol version its version script gives, without
 *       curl_easy_escape when ZAVO_STAND_IN_NO_ESCAPE is set. */
#define _GNU_SOURCE
/* These are the definitions: no type-checking macros in their way. */
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#if defined(ZAVO_STAND_IN_PERFORM_SPY)
CURLcode curl_easy_perform(CURL *curl)
{
    void *libcurl = dlopen(ZAVO_CURL_SONAME, RTLD_NOW | RTLD_NOLOAD);
    CURLcode (*real)(CURL *) = NULL;
    if (libcurl != NULL)
        *(void **)&real = dlvsym(libcurl, "curl_easy_perform", ZAVO_CURL_VERSION);
    printf("spy saw a transfer\n");
    fflush(stdout);
    return real != NULL ? real(curl) : CURLE_FAILED_INIT;
}
#elif defined(ZAVO_STAND_IN_PERFORM_OTHER)
CURLcode curl_easy_perform(CURL *curl)
{
    (void)curl;
    abort();
}
#else
CURL *curl_easy_init(void)
{
    return NULL;
}
void curl_easy_cleanup(CURL *curl)
{
    (void)curl;
}
CURLcode curl_easy_setopt(CURL *curl, CURLoption option, ...)
{
    (void)curl;
    (void)option;
    return CURLE_FAILED_INIT;
}
CURLcode curl_easy_perform(CURL *curl)
{
    (void)curl;
    return CURLE_FAILED_INIT;
}
CURLcode curl_easy_getinfo(CURL *curl, CURLINFO info, ...)
{
    (void)curl;
    (void)info;
    return CURLE_FAILED_INIT;
}
#ifndef ZAVO_STAND_IN_NO_ESCAPE
char *curl_easy_escape(CURL *curl, const char *string, int length)
{
    (void)curl;
    (void)string;
    (void)length;
    return NULL;
}
#endif
void curl_free(void *p)
{
    (void)p;
}
struct curl_slist *curl_slist_append(struct curl_slist *list, const char *string)
{
    (void)list;
    (void)string;
    return NULL;
}
void curl_slist_free_all(struct curl_slist *list)
{
    (void)list;
}
#endif
