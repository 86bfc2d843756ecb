/* A service that needs the device's API key: get it, registering one when
 * the device has none yet.  Build against an installed library with
 *   cc get_key.c $(pkg-config --cflags --libs zavocloudservice)  */
#include <stdio.h>
#include <string.h>

#include <zavocloudservice.h>

int main(void)
{
    char key[ZAVO_CLOUD_SERVICE_KEY_SIZE];
    if (ZAVOCloudServiceGetApiKey(key, 1) != 0) {
        fprintf(stderr, "get_key: the device has no API key\n");
        return 1;
    }
    /* A key is a credential: use it, do not print it. */
    printf("get_key: the device has an API key of %zu characters\n", strlen(key));
    memset(key, 0, sizeof(key));
    return 0;
}
