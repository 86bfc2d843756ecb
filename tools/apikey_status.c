/* zavo-apikey status: one line per thing the device needs to get its key.
 * Everything here only reads: the device files, the key file, the lock's
 * semaphore set (IPC_STAT, GETVAL, GETPID; never an operation on it),
 * /proc/locks and the trust store.  With --online it also opens one TLS
 * connection to the API host and runs one validate exchange. */
#define _GNU_SOURCE
#include "apikey_status.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>

#include <zalib.h>
#include <zavo_device.h>

#include "apikey_log.h"
#include "zavocloudservice.h"

/* The key by which every caller finds the key-file lock's semaphore set.  It
 * must match the library's (kApiKeyLockSemKey in register_api_key.cpp): the
 * set this reports on is the one the library uses. */
#define LOCK_SEM_KEY 0x5A41504B
/* The set the library makes: two semaphores (0: the lock's count, 1 free and
 * 0 held; 1: "initialised", 1 once the first count was given), mode 0600,
 * created and owned by the user that registers. */
#define LOCK_SEM_COUNT 2
#define LOCK_SEM_MODE 0600

#define DEVICE_INFO_FILE "/etc.defaults/zavoinfo.conf"
#define VERSION_FILE "/etc.defaults/VERSION"
#define KERNEL_MAC_FILE "/proc/sys/kernel/zavo_mac_address1"
#define IDENTITY_SIZE 2048
#define NET_TIMEOUT_SECONDS 10

/* strerror, lower case, for the middle of a sentence. */
static const char *reason(int err)
{
    static char buf[128];
    snprintf(buf, sizeof(buf), "%s", strerror(err));
    if (buf[0] >= 'A' && buf[0] <= 'Z' && (buf[1] < 'A' || buf[1] > 'Z'))
        buf[0] = (char)(buf[0] - 'A' + 'a');
    return buf;
}

/* printf into the check's detail. */
__attribute__((format(printf, 3, 4))) static void say(struct apikey_check *c, int ok,
                                                      const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(c->detail, sizeof(c->detail), format, ap);
    va_end(ap);
    c->ok = ok;
}

static const char *user_name(uid_t uid, char *buf, size_t size)
{
    struct passwd *pw = getpwuid(uid);
    if (pw != NULL)
        snprintf(buf, size, "%s", pw->pw_name);
    else
        snprintf(buf, size, "uid %u", (unsigned)uid);
    return buf;
}

/* ---- identity ---------------------------------------------------------------- */

void check_identity(struct apikey_check *c)
{
    char serial[IDENTITY_SIZE], token[IDENTITY_SIZE];
    memset(serial, 0, sizeof(serial));
    memset(token, 0, sizeof(token));
    c->name = "identity";
    if (ZAVODevtokenGetToken(serial, sizeof(serial), token, sizeof(token)) < 0)
        say(c, 0,
            "the device-token service gives no serial number or no device token "
            "(it reads " ZAVO_DEVTOKEN_FILE ")");
    else if (serial[0] == '\0')
        say(c, 0, "the serial number is empty (" ZAVO_DEVTOKEN_FILE ")");
    else if (token[0] == '\0')
        say(c, 0, "the device token is empty (" ZAVO_DEVTOKEN_FILE ")");
    else
        say(c, 1, "serial number and device token present");
    explicit_bzero(token, sizeof(token));
    explicit_bzero(serial, sizeof(serial));
}

/* A key="value" of a device file that the exchange needs. */
static void device_value(struct apikey_check *c, const char *path, const char *key)
{
    char value[IDENTITY_SIZE] = "";
    if (access(path, R_OK) != 0)
        say(c, 0, "%s cannot be read: %s", path, reason(errno));
    else if (ZALIBFileGetKeyValue(path, key, value, sizeof(value), 0) <= 0)
        say(c, 0, "%s holds no %s", path, key);
    else if (value[0] == '\0')
        say(c, 0, "%s in %s is empty", key, path);
    else
        say(c, 1, "%s", value);
}

void check_model(struct apikey_check *c)
{
    c->name = "model";
    device_value(c, DEVICE_INFO_FILE, "upnpmodelname");
}

void check_build(struct apikey_check *c)
{
    c->name = "build";
    device_value(c, VERSION_FILE, "buildnumber");
}

/* In the library's order: the cluster's while it runs, else eth0's, else the
 * kernel file's. */
void check_mac(struct apikey_check *c)
{
    char mac[IDENTITY_SIZE] = "";
    c->name = "mac";
    if (ZAVOHAIsRunning()) {
        if (ZAVOHAGetMacDL(0, mac, sizeof(mac)) < 0 || mac[0] == '\0')
            say(c, 0,
                "the high-availability cluster runs but gives no MAC address (" ZAVO_HA_MAC_FILE
                ")");
        else
            say(c, 1, "%s, the high-availability cluster's", mac);
        return;
    }
    ZAVONetIFInfo info;
    memset(&info, 0, sizeof(info));
    if (ZAVONetIFGetInfo("eth0", &info, 0) >= 0) {
        const unsigned char *a = info.hwaddr;
        say(c, 1, "%02X:%02X:%02X:%02X:%02X:%02X, eth0's", a[0], a[1], a[2], a[3], a[4], a[5]);
        return;
    }
    FILE *fp = fopen(KERNEL_MAC_FILE, "re");
    if (fp == NULL) {
        say(c, 0,
            "no MAC address: no cluster runs, there is no eth0 and " KERNEL_MAC_FILE
            " cannot be read (%s)",
            reason(errno));
        return;
    }
    if (fgets(mac, sizeof(mac), fp) == NULL)
        mac[0] = '\0';
    fclose(fp);
    mac[strcspn(mac, "\r\n")] = '\0';
    if (mac[0] == '\0')
        say(c, 0,
            "no MAC address: no cluster runs, there is no eth0 and " KERNEL_MAC_FILE " is empty");
    else
        say(c, 1, "%s, from the kernel file " KERNEL_MAC_FILE " (there is no eth0)", mac);
}

/* ---- the key file ---------------------------------------------------------------- */

/* The file the key path names in the end: itself, or where its links lead.
 * A dangling link names the file its target would be. */
static void final_key_path(char *out, size_t size)
{
    char resolved[PATH_MAX];
    if (realpath(APIKEY_KEY_FILE, resolved) != NULL) {
        snprintf(out, size, "%s", resolved);
        return;
    }
    char target[PATH_MAX];
    ssize_t n = readlink(APIKEY_KEY_FILE, target, sizeof(target) - 1);
    if (n <= 0) {
        snprintf(out, size, "%s", APIKEY_KEY_FILE);
        return;
    }
    target[n] = '\0';
    /* A relative target is relative to the link's own directory. */
    if (snprintf(out, size, "%s%s", target[0] == '/' ? "" : "/etc/", target) >= (int)size)
        snprintf(out, size, "%s", APIKEY_KEY_FILE);
}

static void parent_dir(const char *path, char *out, size_t size)
{
    char copy[PATH_MAX];
    snprintf(copy, sizeof(copy), "%s", path);
    snprintf(out, size, "%s", dirname(copy));
}

void check_key_file(struct apikey_check *c)
{
    char final[PATH_MAX], dir[PATH_MAX], link_note[PATH_MAX + 64] = "", owner[64];
    struct stat st;
    c->name = "key-file";
    final_key_path(final, sizeof(final));
    parent_dir(final, dir, sizeof(dir));
    if (lstat(APIKEY_KEY_FILE, &st) == 0 && S_ISLNK(st.st_mode))
        snprintf(link_note, sizeof(link_note), " (a link to %s)", final);
    if (stat(final, &st) != 0) {
        int err = errno;
        if (err != ENOENT)
            say(c, 0, APIKEY_KEY_FILE "%s cannot be examined: %s", link_note, reason(err));
        else if (access(dir, W_OK) != 0)
            say(c, 0, APIKEY_KEY_FILE "%s does not exist, and %s takes no new file: %s", link_note,
                dir, reason(errno));
        else
            say(c, 1, APIKEY_KEY_FILE "%s does not exist yet; the first registration creates it",
                link_note);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        say(c, 0, APIKEY_KEY_FILE "%s is not a regular file", link_note);
        return;
    }
    int fd = open(final, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        say(c, 0, "the key file is not readable: %s (" APIKEY_KEY_FILE "%s)", reason(errno),
            link_note);
        return;
    }
    close(fd);
    unsigned mode = (unsigned)(st.st_mode & 07777);
    user_name(st.st_uid, owner, sizeof(owner));
    if (mode & 077)
        say(c, 0, APIKEY_KEY_FILE "%s has mode %04o: others can read the key (chmod 600 it)",
            link_note, mode);
    else if (access(final, W_OK) != 0 && access(dir, W_OK) != 0)
        say(c, 0,
            APIKEY_KEY_FILE "%s: neither the file nor %s is writable (%s), so no new key "
                            "can be stored",
            link_note, dir, reason(errno));
    else
        say(c, 1, APIKEY_KEY_FILE "%s, mode %04o, owner %s", link_note, mode, owner);
}

void check_key(struct apikey_check *c)
{
    char key[ZAVO_CLOUD_SERVICE_KEY_SIZE];
    memset(key, 0, sizeof(key));
    c->name = "key";
    int fd = open(APIKEY_KEY_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            say(c, 0, "no key is stored (there is no " APIKEY_KEY_FILE ")");
        else
            say(c, 0, "the key file is not readable: %s", reason(errno));
        return;
    }
    close(fd);
    int found = ZALIBFileGetKeyValue(APIKEY_KEY_FILE, "key", key, sizeof(key), 0);
    if (found <= 0) {
        say(c, 0, "no key is stored in " APIKEY_KEY_FILE);
    } else if (key[0] == '\0') {
        say(c, 0, "the key stored in " APIKEY_KEY_FILE " is empty");
    } else {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_Digest(key, strlen(key), digest, &len, EVP_sha256(), NULL) != 1 || len < 4)
            say(c, 1, "a key is stored");
        else
            say(c, 1, "a key is stored (fingerprint %02x%02x%02x%02x, the start of its SHA-256)",
                digest[0], digest[1], digest[2], digest[3]);
        explicit_bzero(digest, sizeof(digest));
    }
    explicit_bzero(key, sizeof(key));
}

void check_leftovers(struct apikey_check *c)
{
    char final[PATH_MAX], dir[PATH_MAX], base[PATH_MAX], prefix[PATH_MAX + 8];
    char names[APIKEY_DETAIL / 2] = "";
    int n = 0;
    c->name = "leftovers";
    final_key_path(final, sizeof(final));
    parent_dir(final, dir, sizeof(dir));
    snprintf(base, sizeof(base), "%s", final);
    snprintf(prefix, sizeof(prefix), "%s.tmp.", basename(base));
    DIR *d = opendir(dir);
    if (d == NULL) {
        say(c, 0, "%s cannot be listed: %s", dir, reason(errno));
        return;
    }
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        struct stat st;
        if (strncmp(e->d_name, prefix, strlen(prefix)) != 0 ||
            fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (strlen(names) + strlen(e->d_name) + 8 < sizeof(names))
            snprintf(names + strlen(names), sizeof(names) - strlen(names), "%s%s",
                     n > 0 ? ", " : "", e->d_name);
        n++;
    }
    closedir(d);
    if (n == 0)
        say(c, 1, "no leftovers of interrupted stores beside the key file");
    else
        say(c, 0, "%d left in %s by interrupted stores, which may hold a key: %s", n, dir, names);
}

/* ---- the lock ---------------------------------------------------------------------- */

static const char *process_state(pid_t pid, char *buf, size_t size)
{
    char path[64], comm[64] = "";
    if (pid <= 0) {
        snprintf(buf, size, "none");
        return buf;
    }
    snprintf(path, sizeof(path), "/proc/%d/comm", (int)pid);
    FILE *fp = fopen(path, "re");
    if (fp != NULL) {
        if (fgets(comm, sizeof(comm), fp) == NULL)
            comm[0] = '\0';
        fclose(fp);
        comm[strcspn(comm, "\n")] = '\0';
    }
    if (kill(pid, 0) == 0 || errno == EPERM)
        snprintf(buf, size, "pid %d (%s, alive)", (int)pid, comm[0] ? comm : "?");
    else
        snprintf(buf, size, "pid %d (gone)", (int)pid);
    return buf;
}

/* Whether `pid` has `path` open, as far as this user may see. */
static int has_open(pid_t pid, const char *path)
{
    char dir[64], link[PATH_MAX + 32], target[PATH_MAX];
    snprintf(dir, sizeof(dir), "/proc/%d/fd", (int)pid);
    DIR *d = opendir(dir);
    if (d == NULL)
        return 0;
    int found = 0;
    struct dirent *e;
    while (!found && (e = readdir(d)) != NULL) {
        snprintf(link, sizeof(link), "%s/%s", dir, e->d_name);
        ssize_t n = readlink(link, target, sizeof(target) - 1);
        if (n > 0) {
            target[n] = '\0';
            found = strcmp(target, path) == 0;
        }
    }
    closedir(d);
    return found;
}

/* Who holds the flock on the key file, from /proc/locks; 0 when nobody,
 * -1 when that cannot be told.  `waiters` counts the callers blocked on it.
 * A lock names its file by device and inode.  On an overlay (a common /etc)
 * the lock sits on the file of the layer below, whose device is not the one
 * stat reports: there the inode must match and the holder must have the
 * key file open. */
static pid_t flock_holder(int *waiters)
{
    char final[PATH_MAX], line[512];
    struct stat st;
    *waiters = 0;
    final_key_path(final, sizeof(final));
    if (stat(final, &st) != 0)
        return 0;
    FILE *fp = fopen("/proc/locks", "re");
    if (fp == NULL)
        return -1;
    pid_t holder = 0;
    while (fgets(line, sizeof(line), fp) != NULL) {
        char *tok[9] = {0}, *save = NULL;
        int n = 0;
        for (char *t = strtok_r(line, " \t\n", &save); t != NULL && n < 9;
             t = strtok_r(NULL, " \t\n", &save))
            tok[n++] = t;
        int blocked = n > 1 && strcmp(tok[1], "->") == 0;
        char **f = blocked ? tok + 1 : tok; /* f[1] type, f[4] pid, f[5] dev:ino */
        if (n - blocked < 6 || strcmp(f[1], "FLOCK") != 0)
            continue;
        unsigned maj, min;
        unsigned long long ino;
        if (sscanf(f[5], "%x:%x:%llu", &maj, &min, &ino) != 3 ||
            ino != (unsigned long long)st.st_ino)
            continue;
        pid_t pid = (pid_t)atoi(f[4]);
        int same_device = maj == major(st.st_dev) && min == minor(st.st_dev);
        if (!same_device && !has_open(pid, final))
            continue;
        if (blocked)
            (*waiters)++;
        else
            holder = pid;
    }
    fclose(fp);
    return holder;
}

/* The lock's count (semaphore 0), or -1 when there is no set to read. */
static int lock_count(void)
{
    int id = semget(LOCK_SEM_KEY, 0, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

void check_file_lock(struct apikey_check *c)
{
    char who[128];
    int waiters;
    c->name = "file-lock";
    pid_t holder = flock_holder(&waiters);
    if (holder < 0) {
        say(c, 1, "who holds the key file's flock cannot be told: /proc/locks cannot be read");
        return;
    }
    if (holder == 0) {
        say(c, 1, "nobody holds the key file's flock");
        return;
    }
    process_state(holder, who, sizeof(who));
    /* A registration takes the semaphore first and gives it back first; a
     * flock held while the semaphore is free (or there is none) belongs to
     * something else, and every registration waits for it. */
    if (lock_count() != 0)
        say(c, 0,
            "the key file's flock is held by %s outside a registration (the semaphore is "
            "free); every registration waits for it; %d waiting",
            who, waiters);
    else
        say(c, 1, "the key file's flock is held by %s; %d waiting", who, waiters);
}

void check_lock(struct apikey_check *c)
{
    char owner[64], last[128], foreign[128] = "";
    c->name = "lock";
    int id = semget(LOCK_SEM_KEY, 0, 0);
    if (id < 0) {
        if (errno == ENOENT)
            say(c, 1, "no semaphore set 0x%08X yet; the first registration makes it", LOCK_SEM_KEY);
        else
            say(c, 0, "the semaphore set 0x%08X cannot be had: %s", LOCK_SEM_KEY, reason(errno));
        return;
    }
    struct semid_ds ds;
    memset(&ds, 0, sizeof(ds));
    if (semctl(id, 0, IPC_STAT, &ds) != 0) {
        say(c, 0, "the semaphore set 0x%08X exists but cannot be read: %s", LOCK_SEM_KEY,
            reason(errno));
        return;
    }
    uid_t me = geteuid();
    unsigned mode = (unsigned)(ds.sem_perm.mode & 0777);
    unsigned long nsems = (unsigned long)ds.sem_nsems;
    int count = semctl(id, 0, GETVAL);
    pid_t pid = (pid_t)semctl(id, 0, GETPID);
    int initialised = nsems >= 2 ? semctl(id, 1, GETVAL) : -1;
    user_name(ds.sem_perm.uid, owner, sizeof(owner));
    process_state(pid, last, sizeof(last));
    if (ds.sem_perm.cuid != me || ds.sem_perm.uid != me)
        snprintf(foreign, sizeof(foreign), "made by another user");
    else if (mode != LOCK_SEM_MODE)
        snprintf(foreign, sizeof(foreign), "mode %04o, not %04o", mode, LOCK_SEM_MODE);
    else if (nsems != LOCK_SEM_COUNT)
        snprintf(foreign, sizeof(foreign), "%lu semaphore%s, not %d", nsems, nsems == 1 ? "" : "s",
                 LOCK_SEM_COUNT);

    char head[256];
    snprintf(head, sizeof(head),
             "semaphore set 0x%08X: owner %s, mode %04o, %lu semaphore%s, count %d", LOCK_SEM_KEY,
             owner, mode, nsems, nsems == 1 ? "" : "s", count);
    if (foreign[0] != '\0') {
        if (me == 0)
            say(c, 1,
                "%s; not the library's own set (%s): the next registration removes it and "
                "makes its own",
                head, foreign);
        else
            say(c, 0, "%s; not the library's own set (%s): registrations as this user refuse it",
                head, foreign);
        return;
    }
    int waiters;
    pid_t holder = flock_holder(&waiters);
    if (count > 1)
        say(c, 0, "%s: it admits %d holders at once; last operated on by %s", head, count, last);
    else if (count == 1)
        say(c, 1, "%s (free); last operated on by %s", head, last);
    else if (initialised == 0)
        say(c, 1, "%s: not yet given its first count; the next registration gives it", head);
    else if (holder > 0)
        say(c, 1, "%s (held by a registration); last operated on by %s", head, last);
    else
        say(c, 0,
            "%s (held), but nobody holds the key file's flock: wedged since %s last operated "
            "on it; a registration waits a few seconds, then goes on under the flock alone",
            head, last);
}

/* ---- trust store -------------------------------------------------------------------- */

static int count_pem_certificates(const char *path)
{
    FILE *fp = fopen(path, "re");
    if (fp == NULL)
        return -1;
    char line[256];
    int n = 0;
    while (fgets(line, sizeof(line), fp) != NULL)
        n += strncmp(line, "-----BEGIN CERTIFICATE-----", 27) == 0;
    fclose(fp);
    return n;
}

/* Files named as OpenSSL's hashed directory lookup finds them: 8 hex
 * digits, a dot and a number. */
static int count_hashed_certificates(const char *dir)
{
    DIR *d = opendir(dir);
    if (d == NULL)
        return -1;
    int n = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        unsigned hash;
        char dot, tail[8];
        if (strlen(e->d_name) >= 10 && strspn(e->d_name, "0123456789abcdef") == 8 &&
            sscanf(e->d_name, "%8x%c%7s", &hash, &dot, tail) == 3 && dot == '.' &&
            strspn(tail, "0123456789") == strlen(tail))
            n++;
    }
    closedir(d);
    return n;
}

static double seconds_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int compare_doubles(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* What OpenSSL pays to load the CA file into a fresh store, as libcurl does
 * for every new handle, so for every exchange of the library: the median of
 * five loads, in milliseconds. */
static double load_cost_ms(const char *file)
{
    double runs[5];
    for (int i = 0; i < 5; i++) {
        double start = seconds_now();
        X509_STORE *store = X509_STORE_new();
        if (store == NULL)
            return -1;
        int loaded = X509_STORE_load_file(store, file);
        X509_STORE_free(store);
        if (loaded != 1)
            return -1;
        runs[i] = (seconds_now() - start) * 1000;
    }
    qsort(runs, 5, sizeof(runs[0]), compare_doubles);
    return runs[2];
}

void check_trust_store(struct apikey_check *c)
{
    char cafile[PATH_MAX] = "", capath[PATH_MAX] = "";
    c->name = "trust-store";
    CURL *curl = curl_easy_init();
    if (curl == NULL) {
        say(c, 0, "libcurl cannot be set up");
        return;
    }
    char *value = NULL;
    if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &value) == CURLE_OK && value != NULL)
        snprintf(cafile, sizeof(cafile), "%s", value);
    value = NULL;
    if (curl_easy_getinfo(curl, CURLINFO_CAPATH, &value) == CURLE_OK && value != NULL)
        snprintf(capath, sizeof(capath), "%s", value);
    curl_easy_cleanup(curl);

    if (cafile[0] == '\0' && capath[0] == '\0') {
        say(c, 0,
            "libcurl names no CA file and no CA directory: no exchange can verify the server");
        return;
    }
    char dir_part[PATH_MAX + 96] = "";
    if (capath[0] != '\0') {
        int n = count_hashed_certificates(capath);
        if (n < 0)
            snprintf(dir_part, sizeof(dir_part), "CA directory %s cannot be read", capath);
        else
            snprintf(dir_part, sizeof(dir_part),
                     "CA directory %s: %d hashed certificates, read on demand", capath, n);
    }
    if (cafile[0] == '\0') {
        say(c, 1, "%s", dir_part);
        return;
    }
    int n = count_pem_certificates(cafile);
    if (n < 0) {
        say(c, 0, "the CA file %s cannot be read (%s): no exchange can verify the server", cafile,
            reason(errno));
        return;
    }
    if (n == 0) {
        say(c, 0, "the CA file %s holds no certificate: no exchange can verify the server", cafile);
        return;
    }
    double ms = load_cost_ms(cafile);
    if (ms < 0)
        say(c, 0,
            "the CA file %s (%d certificates) cannot be loaded: no exchange can verify the server",
            cafile, n);
    else
        say(c, 1, "CA file %s: %d certificate%s, %.1f ms to load, paid on every exchange%s%s",
            cafile, n, n == 1 ? "" : "s", ms, dir_part[0] ? "; " : "", dir_part);
}

/* ---- the server ---------------------------------------------------------------------- */

static const char *proxy_note(void)
{
    const char *names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
        const char *value = getenv(names[i]);
        if (value != NULL && value[0] != '\0')
            return " (the library's exchanges go through the proxy set in the environment)";
    }
    return "";
}

static struct addrinfo *resolve(const char *host, int *err)
{
    struct addrinfo hints, *res = NULL;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    *err = getaddrinfo(host, "443", &hints, &res);
    return *err == 0 ? res : NULL;
}

static void address_text(const struct addrinfo *ai, char *buf, size_t size)
{
    char ip[INET6_ADDRSTRLEN] = "?";
    if (ai->ai_family == AF_INET)
        inet_ntop(AF_INET, &((const struct sockaddr_in *)ai->ai_addr)->sin_addr, ip, sizeof(ip));
    else if (ai->ai_family == AF_INET6)
        inet_ntop(AF_INET6, &((const struct sockaddr_in6 *)ai->ai_addr)->sin6_addr, ip, sizeof(ip));
    snprintf(buf, size, "%s", ip);
}

void check_resolve(struct apikey_check *c, const char *host)
{
    int err;
    c->name = "resolve";
    struct addrinfo *res = resolve(host, &err);
    if (res == NULL) {
        say(c, 0, "%s does not resolve: %s%s", host, gai_strerror(err), proxy_note());
        return;
    }
    char ip[INET6_ADDRSTRLEN];
    address_text(res, ip, sizeof(ip));
    say(c, 1, "%s resolves to %s%s", host, ip, proxy_note());
    freeaddrinfo(res);
}

/* 0 when a TCP connection to the address succeeds within the time-out;
 * else an errno value. */
static int tcp_connect(const struct addrinfo *ai)
{
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0)
        return errno;
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            struct pollfd p = {fd, POLLOUT, 0};
            int ready;
            do {
                ready = poll(&p, 1, NET_TIMEOUT_SECONDS * 1000);
            } while (ready < 0 && errno == EINTR);
            socklen_t len = sizeof(err);
            if (ready == 0)
                err = ETIMEDOUT;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
    }
    close(fd);
    return err;
}

void check_connect(struct apikey_check *c, const char *host)
{
    int err;
    char ip[INET6_ADDRSTRLEN] = "?";
    c->name = "connect";
    struct addrinfo *res = resolve(host, &err);
    if (res == NULL) {
        say(c, 0, "not tried: %s does not resolve", host);
        return;
    }
    int failure = 0;
    for (struct addrinfo *ai = res; ai != NULL; ai = ai->ai_next) {
        address_text(ai, ip, sizeof(ip));
        failure = tcp_connect(ai);
        if (failure == 0)
            break;
    }
    freeaddrinfo(res);
    if (failure == 0)
        say(c, 1, "TCP port 443 of %s answers", ip);
    else
        say(c, 0, "TCP port 443 of %s does not answer: %s", ip, reason(failure));
}

/* libcurl's error text in words a person acts on. */
static const char *verification_words(const char *text)
{
    static const struct {
        const char *needle, *words;
    } table[] = {
        {"expired", "the server's certificate has expired"},
        {"not yet valid", "the server's certificate is not yet valid"},
        {"subject name", "the server's certificate is for another name (name mismatch)"},
        {"does not match", "the server's certificate is for another name (name mismatch)"},
        {"local issuer", "the server's certificate is from an issuer this device does not trust"},
        {"self signed", "the server's certificate is from an issuer this device does not trust"},
        {"self-signed", "the server's certificate is from an issuer this device does not trust"},
        {"unknown ca", "the server's certificate is from an issuer this device does not trust"},
        {"unable to get issuer",
         "the server's certificate is from an issuer this device does not trust"},
    };
    for (size_t i = 0; i < sizeof(table) / sizeof(table[0]); i++)
        if (strcasestr(text, table[i].needle) != NULL)
            return table[i].words;
    return NULL;
}

void check_tls(struct apikey_check *c, const char *host)
{
    char url[512], error[CURL_ERROR_SIZE] = "";
    c->name = "tls";
    CURL *curl = curl_easy_init();
    if (curl == NULL) {
        say(c, 0, "libcurl cannot be set up");
        return;
    }
    snprintf(url, sizeof(url), "https://%s/", host);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, (long)NET_TIMEOUT_SECONDS);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, (long)NET_TIMEOUT_SECONDS);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (rc == CURLE_OK) {
        say(c, 1, "the certificate of %s is valid for its name and from a trusted issuer", host);
        return;
    }
    if (error[0] == '\0')
        snprintf(error, sizeof(error), "%s", curl_easy_strerror(rc));
    const char *words = verification_words(error);
    if (words != NULL)
        say(c, 0, "%s (libcurl: %s)", words, error);
    else
        say(c, 0, "no TLS connection to %s: %s", host, error);
}

void check_validate(struct apikey_check *c)
{
    char key[ZAVO_CLOUD_SERVICE_KEY_SIZE];
    c->name = "validate";
    apikey_log_reset();
    int rc = ZAVOCloudServiceValidateApiKey(key);
    int stored = key[0] != '\0';
    explicit_bzero(key, sizeof(key));
    const struct apikey_log_line *no_errno =
        apikey_log_find("Validate api key failed with response");
    const struct apikey_log_line *error = NULL;
    for (int i = 0; i < apikey_log_count() && error == NULL; i++)
        if (apikey_log_get(i)->priority <= LOG_ERR)
            error = apikey_log_get(i);
    if (rc != 0 && !stored)
        say(c, 0, "not asked: no key is stored");
    else if (rc != 0)
        say(c, 0, "the server rejects the stored key; zavo-apikey register obtains a new one");
    else if (error != NULL)
        say(c, 0,
            "the server could not be asked (the library said: %s); the stored key counts as "
            "valid until it can",
            error->text);
    else if (no_errno != NULL)
        say(c, 0, "the server's reply holds no verdict (no errno); the stored key counts as valid");
    else
        say(c, 1, "the server accepts the stored key");
}

/* ---- reports -------------------------------------------------------------------------- */

static const struct {
    const char *name;
    void (*run)(struct apikey_check *);
} offline_checks[] = {
    {"identity", check_identity},   {"model", check_model},
    {"build", check_build},         {"mac", check_mac},
    {"key-file", check_key_file},   {"key", check_key},
    {"leftovers", check_leftovers}, {"lock", check_lock},
    {"file-lock", check_file_lock}, {"trust-store", check_trust_store},
};
#define OFFLINE_CHECKS (sizeof(offline_checks) / sizeof(offline_checks[0]))

int first_problem(const char *const *names, char *why, size_t size)
{
    for (; *names != NULL; names++) {
        for (size_t i = 0; i < OFFLINE_CHECKS; i++) {
            if (strcmp(offline_checks[i].name, *names) != 0)
                continue;
            struct apikey_check c;
            memset(&c, 0, sizeof(c));
            offline_checks[i].run(&c);
            if (!c.ok) {
                snprintf(why, size, "%s", c.detail);
                return -1;
            }
        }
    }
    return 0;
}

int server_problem(const char *host, char *why, size_t size)
{
    struct apikey_check c;
    void (*steps[])(struct apikey_check *, const char *) = {check_resolve, check_connect,
                                                            check_tls};
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        memset(&c, 0, sizeof(c));
        steps[i](&c, host);
        if (!c.ok) {
            snprintf(why, size, "%s", c.detail);
            return -1;
        }
    }
    return 0;
}

static void json_string(FILE *out, const char *s)
{
    fputc('"', out);
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        if (*p == '"' || *p == '\\')
            fprintf(out, "\\%c", *p);
        else if (*p < 0x20 || *p == 0x7f)
            fprintf(out, "\\u%04x", *p);
        else
            fputc(*p, out);
    }
    fputc('"', out);
}

int apikey_status(int argc, char **argv, const char *host)
{
    int online = 0, json = 0;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--online") == 0) {
            online = 1;
        } else if (strcmp(argv[i], "--json") == 0) {
            json = 1;
        } else {
            fprintf(stderr, "zavo-apikey: status takes --online and --json, not %s\n", argv[i]);
            return 2;
        }
    }
    struct apikey_check checks[OFFLINE_CHECKS + 4];
    size_t n = 0;
    memset(checks, 0, sizeof(checks));
    for (size_t i = 0; i < OFFLINE_CHECKS; i++)
        offline_checks[i].run(&checks[n++]);
    if (online) {
        void (*steps[])(struct apikey_check *, const char *) = {check_resolve, check_connect,
                                                                check_tls};
        static const char *const names[] = {"resolve", "connect", "tls"};
        const char *failed = NULL;
        for (size_t i = 0; i < 3; i++) {
            struct apikey_check *c = &checks[n++];
            if (failed != NULL) {
                c->name = names[i];
                say(c, 0, "not tried: the %s check failed", failed);
            } else {
                steps[i](c, host);
                if (!c->ok)
                    failed = c->name;
            }
        }
        struct apikey_check *c = &checks[n++];
        if (failed != NULL) {
            c->name = "validate";
            say(c, 0, "not tried: the %s check failed", failed);
        } else {
            check_validate(c);
        }
    }
    int problems = 0;
    for (size_t i = 0; i < n; i++)
        problems += !checks[i].ok;
    if (json) {
        printf("{\"ok\": %s, \"checks\": [", problems == 0 ? "true" : "false");
        for (size_t i = 0; i < n; i++) {
            printf("%s{\"name\": ", i ? ", " : "");
            json_string(stdout, checks[i].name);
            printf(", \"ok\": %s, \"detail\": ", checks[i].ok ? "true" : "false");
            json_string(stdout, checks[i].detail);
            putchar('}');
        }
        printf("]}\n");
    } else {
        for (size_t i = 0; i < n; i++)
            printf("%-4s %-11s %s\n", checks[i].ok ? "ok" : "FAIL", checks[i].name,
                   checks[i].detail);
        if (problems == 0)
            printf("ok: this device has what it needs to get its API key%s\n",
                   online ? "" : " (zavo-apikey status --online also asks the server)");
        else
            printf("%d problem%s: this device cannot count on getting its API key\n", problems,
                   problems == 1 ? "" : "s");
    }
    return problems == 0 ? 0 : 1;
}
