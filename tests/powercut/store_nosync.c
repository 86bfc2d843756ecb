// store_nosync FILE KEY: the negative control of check-powercut.  Stores
// key="KEY" in FILE the way a store must not: a temporary file written and
// renamed over FILE, with no fsync of the file or of its directory.  It
// returns as soon as the rename is done, so a power cut right after it can
// leave the old key (the store was reported but is not on the device) or,
// on some file systems, an empty file.
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: store_nosync FILE KEY\n");
        return 2;
    }
    char tmp[4096];
    if (snprintf(tmp, sizeof(tmp), "%s.tmp.nosync", argv[1]) >= (int)sizeof(tmp))
        return 1;
    FILE *fp = fopen(tmp, "w");
    if (fp == NULL || fprintf(fp, "key=\"%s\"\n", argv[2]) < 0 || fclose(fp) != 0) {
        perror("store_nosync");
        return 1;
    }
    if (rename(tmp, argv[1]) != 0) {
        perror("store_nosync");
        return 1;
    }
    return 0;
}
