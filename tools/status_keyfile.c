/* The key file: where a store would write, whether it can, whether a key is
 * there (shown only as a fingerprint), and what interrupted stores left. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <zalib.h>

#include "device_facts.h"
#include "key_path.h"
#include "status_checks.h"
#include "zavocloudservice.h"

/* Examines the key file without changing it: where its path leads, whether a store could write
   there, whether a key is present and which temporary files remain. The key-file and leftovers
   checks start from status_key_final_path, while the key check resolves the path itself, because
   it needs the resolved record to open the file. The key reaches the output only as a short
   fingerprint. When the path is refused, out still gets the configured path, so a caller that
   ignores the return value has a name to work with. */
int status_key_final_path(char *out, size_t size, char *why, size_t why_size)
{
    struct zavo_key_path kp;
    int rc = zavo_resolve_key_path(ZAVO_KEY_FILE, geteuid(), &kp);
    if (rc == 0)
        snprintf(out, size, "%s", kp.path);
    else
        snprintf(out, size, "%s", ZAVO_KEY_FILE);
    if (rc != 0 && why != NULL)
        zavo_key_path_describe(&kp, geteuid(), why, why_size);
    zavo_key_path_close(&kp);
    return rc;
}

/* dirname may write into its argument and return a pointer into it, so it gets a local copy, and
   the result is copied out before that copy goes out of scope. "/a/b" gives "/a", and a bare "b"
   gives ".". */
static void parent_dir(const char *path, char *out, size_t size)
{
    char copy[PATH_MAX];
    snprintf(copy, sizeof(copy), "%s", path);
    snprintf(out, size, "%s", dirname(copy));
}

/* Why `dir` takes no new file's content, in words; 0 when it has room.
 * Every store writes a new file beside the key file before it renames it
 * over, so a file system without a free block (or, where it counts them,
 * a free inode) fails every registration's store after the exchange. */
static int no_room(const char *dir, char *why, size_t size)
{
    struct statvfs fs;
    if (statvfs(dir, &fs) != 0)
        return 0;
    int root = geteuid() == 0;
    if ((root ? fs.f_bfree : fs.f_bavail) == 0)
        snprintf(why, size, "no free block");
    else if (fs.f_files > 0 && (root ? fs.f_ffree : fs.f_favail) == 0)
        snprintf(why, size, "no free inode");
    else
        return 0;
    return -1;
}

static void check_key_file(struct apikey_check *c, const char *host)
{
    (void)host;
    char final[PATH_MAX], dir[PATH_MAX], link_note[PATH_MAX + 64] = "", owner[64];
    char refused[PATH_MAX + 256], full[32];
    struct stat st;
    /* The path as the library follows it: where it refuses, so does this. */
    if (status_key_final_path(final, sizeof(final), refused, sizeof(refused)) != 0) {
        status_fail(c, "key-path-refused", "the library refuses the key file's path: %s", refused);
        return;
    }
    parent_dir(final, dir, sizeof(dir));
    if (lstat(ZAVO_KEY_FILE, &st) == 0 && S_ISLNK(st.st_mode))
        snprintf(link_note, sizeof(link_note), " (a link to %s)", final);
    if (stat(final, &st) != 0) {
        int err = errno;
        if (err != ENOENT)
            status_fail(c, "key-file-unexaminable", ZAVO_KEY_FILE "%s cannot be examined: %s",
                        link_note, status_reason(err));
        else if (access(dir, W_OK) != 0)
            status_fail(c, "key-dir-unwritable",
                        ZAVO_KEY_FILE "%s does not exist, and %s takes no new file: %s", link_note,
                        dir, status_reason(errno));
        else if (no_room(dir, full, sizeof(full)) != 0)
            status_fail(c, "key-dir-full",
                        ZAVO_KEY_FILE "%s does not exist, and the file system of %s is full (%s): "
                                      "a registration could not store its key",
                        link_note, dir, full);
        else
            status_say(c, 1,
                       ZAVO_KEY_FILE "%s does not exist yet; the first registration creates it",
                       link_note);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        status_fail(c, "key-file-not-regular", ZAVO_KEY_FILE "%s is not a regular file", link_note);
        return;
    }
    int fd = open(final, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        status_fail(c, "key-file-unreadable",
                    "the key file is not readable: %s (" ZAVO_KEY_FILE "%s)", status_reason(errno),
                    link_note);
        return;
    }
    close(fd);
    unsigned mode = (unsigned)(st.st_mode & 07777);
    status_user_name(st.st_uid, owner, sizeof(owner));
    /* The library still reads a key file others may write (devices in the
     * field have them), but whoever may write it decides the key root's
     * services get, and by emptying it makes the next registration replace
     * the key the server knows. */
    if (mode & 022)
        status_fail(c, "key-file-writable-by-others",
                    ZAVO_KEY_FILE "%s has mode %04o: others may write it, so they can plant the "
                                  "key that root's services get, or empty it so that the next "
                                  "registration replaces the key (chmod 0600 %s)",
                    link_note, mode, final);
    else if (mode & 077)
        status_fail(c, "key-file-readable-by-others",
                    ZAVO_KEY_FILE "%s has mode %04o: others can read the key (chmod 0600 %s)",
                    link_note, mode, final);
    else if (access(final, W_OK) != 0 && access(dir, W_OK) != 0)
        status_fail(c, "key-file-unwritable",
                    ZAVO_KEY_FILE "%s: neither the file nor %s is writable (%s), so no new key "
                                  "can be stored",
                    link_note, dir, status_reason(errno));
    else if (no_room(dir, full, sizeof(full)) != 0)
        status_fail(c, "key-dir-full",
                    ZAVO_KEY_FILE "%s: the file system of %s is full (%s), so no new key can be "
                                  "stored",
                    link_note, dir, full);
    else
        status_say(c, 1, ZAVO_KEY_FILE "%s, mode %04o, owner %s", link_note, mode, owner);
}

/* Gives the first four bytes of the SHA-256 as eight hex digits, so out needs nine bytes. On -1
   out is left unwritten and must not be printed. */
int status_key_fingerprint(const char *key, char *out, size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    int ok = EVP_Digest(key, strlen(key), digest, &len, EVP_sha256(), NULL) == 1 && len >= 4;
    if (ok)
        snprintf(out, size, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
    explicit_bzero(digest, sizeof(digest));
    return ok ? 0 : -1;
}

static void check_key(struct apikey_check *c, const char *host)
{
    (void)host;
    char key[ZAVO_KEY_READ_SIZE], fingerprint[16], why[PATH_MAX + 256];
    memset(key, 0, sizeof(key));
    /* Read as the library reads it: by the path it follows, of a regular
     * file it may read, never waiting on a FIFO.  A plain open of the key
     * file's name would follow whatever another user put where it leads. */
    struct zavo_key_path kp;
    int fd = -1;
    if (zavo_resolve_key_path(ZAVO_KEY_FILE, geteuid(), &kp) == 0)
        fd = zavo_open_key_file(&kp, O_RDONLY, geteuid());
    zavo_key_path_close(&kp);
    /* No key is no problem: the first registration obtains one. */
    if (fd < 0) {
        if (kp.result == ZAVO_KEY_PATH_FAILED && kp.err == ENOENT)
            status_say(c, 1, "no key is stored (there is no " ZAVO_KEY_FILE ")");
        else if (kp.result == ZAVO_KEY_PATH_FAILED && strcmp(kp.step, "open") == 0)
            status_fail(c, "key-file-unreadable", "the key file is not readable: %s",
                        status_reason(kp.err));
        else {
            zavo_key_path_describe(&kp, geteuid(), why, sizeof(why));
            status_fail(c, "key-path-refused", "the library refuses the key file's path: %s", why);
        }
        return;
    }
    close(fd);
    int found = ZALIBFileGetKeyValue(kp.path, ZAVO_KEY_NAME, key, sizeof(key), 0);
    enum zavo_key_fit fit = found > 0 ? zavo_read_key_fit(key) : ZAVO_KEY_EMPTY;
    if (found <= 0)
        status_say(c, 1, "no key is stored in " ZAVO_KEY_FILE);
    else if (fit == ZAVO_KEY_TOO_LONG || fit == ZAVO_KEY_UNKEEPABLE)
        /* Written by someone else: the library hands it to nobody and
         * reads it as no key, so the next registration replaces it. */
        status_fail(c, "key-unusable",
                    ZAVO_KEY_FILE " holds a key no registration would store (%s), which get "
                                  "reads as no key; zavo-apikey register replaces it",
                    zavo_key_unfit_words(fit));
    else if (key[0] == '\0')
        /* Written by someone else (the library never stores it), perhaps
         * to mean "no cloud": get takes it as the answer and never
         * registers. */
        status_fail(c, "key-empty",
                    ZAVO_KEY_FILE " holds an empty key (key=\"\"), which get returns as no key "
                                  "without ever registering; zavo-apikey register replaces it");
    else if (status_key_fingerprint(key, fingerprint, sizeof(fingerprint)) != 0)
        status_say(c, 1, "a key is stored");
    else
        status_say(c, 1, "a key is stored (fingerprint %s, the start of its SHA-256)", fingerprint);
    explicit_bzero(key, sizeof(key));
}

/* Exactly the names a store's temporary file has; the library removes these
 * and no others. */
static void check_leftovers(struct apikey_check *c, const char *host)
{
    (void)host;
    char final[PATH_MAX], dir[PATH_MAX], base[PATH_MAX];
    char names[APIKEY_DETAIL / 2] = "";
    int n = 0;
    status_key_final_path(final, sizeof(final), NULL, 0);
    parent_dir(final, dir, sizeof(dir));
    snprintf(base, sizeof(base), "%s", final);
    const char *final_name = basename(base);
    DIR *d = opendir(dir);
    if (d == NULL) {
        status_fail(c, "key-dir-unlistable", "%s cannot be listed: %s", dir, status_reason(errno));
        return;
    }
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        struct stat st;
        if (!zavo_is_store_leftover(e->d_name, final_name) ||
            fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (strlen(names) + strlen(e->d_name) + 8 < sizeof(names))
            snprintf(names + strlen(names), sizeof(names) - strlen(names), "%s%s",
                     n > 0 ? ", " : "", e->d_name);
        n++;
    }
    closedir(d);
    if (n == 0)
        status_say(c, 1, "no leftovers of interrupted stores beside the key file");
    else
        status_fail(c, "store-leftovers",
                    "%d left in %s by interrupted stores, which may hold a key: %s", n, dir, names);
}

const struct status_check status_key_checks[] = {
    {"key-file", check_key_file},
    {"key", check_key},
    {"leftovers", check_leftovers},
    {NULL, NULL},
};
