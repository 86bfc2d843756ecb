/* curl_load_probe STEP...: the library in a program that links nothing but
 * it and the platform library, as a service does, so that libcurl is mapped
 * only when the library loads it.  Each step prints one line,
 * "STEP rc=N libcurl=yes|no", the last saying whether libcurl is mapped
 * after the step.
 *   get        ZAVOCloudServiceGetApiKey(key, 0)
 *   validate   ZAVOCloudServiceValidateApiKey(key)
 *   send       a validate form through ZAVOCloudServiceHttpsRequestSend;
 *              rc is its result, or the reply's status when it sent
 *   global:SO  dlopen(SO, RTLD_NOW | RTLD_GLOBAL): rc 0 when it loaded */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <zalib.h>

#include "zavocloudservice.h"

static int FindLibcurl(struct dl_phdr_info *info, size_t size, void *found)
{
    (void)size;
    const char *base = strrchr(info->dlpi_name, '/');
    base = base != NULL ? base + 1 : info->dlpi_name;
    if (strncmp(base, ZAVO_CURL_SONAME, strlen(ZAVO_CURL_SONAME)) == 0)
        *(int *)found = 1;
    return 0;
}

static int Send(void)
{
    ZALIBSzHash *fields = ZALIBSzHashAlloc(8);
    const char *pairs[][2] = {{"action", "validate"},
                              {"serial", "ZV0123456789"},
                              {"token", "tk1"},
                              {"model", "ZV-220j"},
                              {"mac", "0A:1B:2C:3D:4E:5F"}};
    for (size_t i = 0; i < sizeof(pairs) / sizeof(pairs[0]); i++)
        ZALIBSzHashSetValue(&fields, pairs[i][0], pairs[i][1]);
    CloudServiceHttpsRequest request = {ZAVO_TEST_API_HOST, "api.php", fields, 0};
    CloudServiceHttpsResponse response = {0, 0, NULL};
    int rc = ZAVOCloudServiceHttpsRequestSend(&request, &response);
    if (rc == 0)
        rc = (int)response.status;
    ZAVOCloudServiceHttpsResponseFree(&response);
    ZALIBSzHashFree(fields);
    return rc;
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        char key[ZAVO_CLOUD_SERVICE_KEY_SIZE];
        const char *step = argv[i];
        int rc;
        if (strcmp(step, "get") == 0)
            rc = ZAVOCloudServiceGetApiKey(key, 0);
        else if (strcmp(step, "validate") == 0)
            rc = ZAVOCloudServiceValidateApiKey(key);
        else if (strcmp(step, "send") == 0)
            rc = Send();
        else if (strncmp(step, "global:", 7) == 0)
            rc = dlopen(step + 7, RTLD_NOW | RTLD_GLOBAL) != NULL ? 0 : -1;
        else
            return 2;
        int mapped = 0;
        dl_iterate_phdr(FindLibcurl, &mapped);
        printf("%s rc=%d libcurl=%s\n", step, rc, mapped ? "yes" : "no");
        fflush(stdout);
    }
    return 0;
}
