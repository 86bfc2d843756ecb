// read_key FILE: the key in FILE as the library reads it, through the same
// getter and the same key name: "key VALUE", "none" (no file, or no key in
// it) or "error" (the getter failed), and exit 0; 2 on a usage error.
#include <stdio.h>
#include <zalib.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: read_key FILE\n");
        return 2;
    }
    char key[1024];
    int rc = ZALIBFileGetKeyValue(argv[1], "key", key, sizeof(key), 0);
    if (rc > 0)
        printf("key %s\n", key);
    else if (rc == 0 || ZALIBErrGet() == ZALIB_ERR_NOT_FOUND)
        printf("none\n");
    else
        printf("error\n");
    return 0;
}
