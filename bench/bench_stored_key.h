/* A service that starts, gets its stored key and ends: the whole process is
 * what the stored-key benchmark times.  Built four times: in C and in C++
 * (a service whose C++ runtime is loaded anyway), each through the library
 * (ZAVO_BENCH_LIBRARY: ZAVOCloudServiceGetApiKey(key, 0)) and as its bare
 * twin, which reads the key file itself.  With an argument it prints, once
 * it has its key, the number of shared objects it has mapped and its peak
 * resident size in KiB (VmHWM: its own, whatever the process that started
 * it had resident). */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#ifdef ZAVO_BENCH_LIBRARY
#include "zavocloudservice.h"
#endif
#ifdef __cplusplus
#include <string>
#endif

/* The peak resident size in KiB, -1 when it cannot be read. */
static long PeakResidentKib(void)
{
    FILE *status = fopen("/proc/self/status", "re");
    char line[256];
    long kib = -1;
    while (status != NULL && fgets(line, sizeof(line), status) != NULL)
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    if (status != NULL)
        fclose(status);
    return kib;
}

/* Distinct shared objects in /proc/self/maps. */
static int MappedObjects(void)
{
    FILE *maps = fopen("/proc/self/maps", "re");
    char line[4096], last[4096] = "";
    int n = 0;
    while (maps != NULL && fgets(line, sizeof(line), maps) != NULL) {
        const char *path = strchr(line, '/');
        if (path == NULL || strstr(path, ".so") == NULL || strcmp(path, last) == 0)
            continue;
        snprintf(last, sizeof(last), "%s", path);
        n++;
    }
    if (maps != NULL)
        fclose(maps);
    return n;
}

int main(int argc, char **argv)
{
    (void)argv;
    char key[1024];
#ifdef ZAVO_BENCH_LIBRARY
    if (ZAVOCloudServiceGetApiKey(key, 0) != 0)
        return 1;
#else
    int fd = open("/etc/application_key.conf", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, key, sizeof(key) - 1) : -1;
    if (fd >= 0)
        close(fd);
    if (n <= 0)
        return 1;
    key[n] = '\0';
#endif
#ifdef __cplusplus
    /* What makes it a C++ service: its runtime is one of its own. */
    std::string held(key);
    if (held.empty())
        return 1;
#endif
    if (argc > 1)
        printf("%d %ld\n", MappedObjects(), PeakResidentKib());
    return 0;
}
