/* zavo-apikey: the device's API key from the command line, and one-off
 * HTTPS form posts through the library's client.  See zavo-apikey(1). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <zalib.h>

#include "zavocloudservice.h"

#define ZAVO_APIKEY_VERSION "1.0.0"

static void usage(FILE *out)
{
    fputs("usage: zavo-apikey [--log-stderr] get [--register]\n"
          "       zavo-apikey [--log-stderr] validate\n"
          "       zavo-apikey [--log-stderr] register\n"
          "       zavo-apikey [--log-stderr] post HOST PATH NAME=VALUE... [--verbose]\n"
          "       zavo-apikey --help | --version\n"
          "\n"
          "get       print the stored API key; with --register, register one\n"
          "          first when none is stored\n"
          "validate  ask the server whether the stored key is still good\n"
          "register  keep a key the server accepts, else obtain a new one\n"
          "post      send one url-encoded form over HTTPS; print the result,\n"
          "          the HTTP status and the body\n"
          "\n"
          "The key is printed on standard output, nothing else is.  Exit status:\n"
          "0 the operation succeeded, 1 it failed, 2 usage error.\n"
          "--log-stderr  show the library's log lines on standard error too\n",
          out);
}

static int print_key(int rc, const char *key)
{
    if (rc == 0)
        printf("%s\n", key);
    return rc == 0 ? 0 : 1;
}

static int post(int argc, char **argv)
{
    const char *host = NULL, *path = NULL;
    int verbose = 0, rc = 2;
    ZALIBSzHash *fields = ZALIBSzHashAlloc(16);
    if (fields == NULL) {
        fprintf(stderr, "zavo-apikey: out of memory\n");
        return 1;
    }
    for (int i = 0; i < argc; i++) {
        char *eq = strchr(argv[i], '=');
        if (strcmp(argv[i], "--verbose") == 0) {
            verbose = 1;
        } else if (host == NULL) {
            host = argv[i];
        } else if (path == NULL) {
            path = argv[i];
        } else if (eq != NULL && eq != argv[i]) {
            *eq = '\0';
            int set = ZALIBSzHashSetValue(&fields, argv[i], eq + 1);
            *eq = '=';
            if (set != 0) {
                fprintf(stderr, "zavo-apikey: out of memory\n");
                rc = 1;
                goto out;
            }
        } else {
            fprintf(stderr, "zavo-apikey: not a NAME=VALUE field: %s\n", argv[i]);
            goto out;
        }
    }
    if (host == NULL || path == NULL) {
        usage(stderr);
        goto out;
    }
    CloudServiceHttpsRequest request = {host, path, fields, verbose};
    CloudServiceHttpsResponse response = {0, 0, NULL};
    int result = ZAVOCloudServiceHttpsRequestSend(&request, &response);
    printf("result: %d\nstatus: %ld\nbody: %s\n", result, response.status,
           response.body ? response.body : "(none)");
    rc = result == 0 && response.status == 200 ? 0 : 1;
    ZAVOCloudServiceHttpsResponseFree(&response);
out:
    ZALIBSzHashFree(fields);
    return rc;
}

int main(int argc, char **argv)
{
    char key[ZAVO_CLOUD_SERVICE_KEY_SIZE];
    int i = 1;
    if (i < argc && strcmp(argv[i], "--log-stderr") == 0) {
        openlog("zavo-apikey", LOG_PERROR, LOG_USER);
        i++;
    }
    if (i >= argc) {
        usage(stderr);
        return 2;
    }
    const char *cmd = argv[i++];
    int rest = argc - i;
    if (strcmp(cmd, "--help") == 0 || strcmp(cmd, "-h") == 0) {
        usage(stdout);
        return 0;
    }
    if (strcmp(cmd, "--version") == 0) {
        printf("zavo-apikey %s\n", ZAVO_APIKEY_VERSION);
        return 0;
    }
    if (strcmp(cmd, "get") == 0) {
        int reg = 0;
        if (rest == 1 && strcmp(argv[i], "--register") == 0)
            reg = 1;
        else if (rest != 0) {
            usage(stderr);
            return 2;
        }
        return print_key(ZAVOCloudServiceGetApiKey(key, reg), key);
    }
    if (strcmp(cmd, "validate") == 0 && rest == 0)
        return print_key(ZAVOCloudServiceValidateApiKey(key), key);
    if (strcmp(cmd, "register") == 0 && rest == 0)
        return print_key(ZAVOCloudServiceRegisterApiKey(key), key);
    if (strcmp(cmd, "post") == 0)
        return post(rest, argv + i);
    usage(stderr);
    return 2;
}
