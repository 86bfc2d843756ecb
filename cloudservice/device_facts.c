/* The facts the library and the tool share; see device_facts.h. */
#define _GNU_SOURCE
#include "device_facts.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <zavo_device.h>

int zavo_lock_set_is_own(const struct semid_ds *ds, uid_t euid)
{
    /* IPC_SET can hand a set to another owner but leaves its creator uid as it was, so both must
       match euid. The mask keeps the nine permission bits and drops flag bits the system may store
       above them. */
    return ds->sem_perm.cuid == euid && ds->sem_perm.uid == euid &&
           (ds->sem_perm.mode & 0777) == ZAVO_LOCK_SEM_MODE &&
           ds->sem_nsems == (unsigned long)ZAVO_LOCK_SEM_NSEMS;
}

/* A caller tests the result for being negative, not for zero: the cluster and kernel branches
   return 0, while the interface branch returns snprintf's length. *source is set to ZAVO_MAC_NONE
   first, so the one failing return leaves it so. */
int zavo_mac_address(char *buf, int size, enum zavo_mac_source *source)
{
    enum zavo_mac_source unused;
    if (source == NULL)
        source = &unused;
    *source = ZAVO_MAC_NONE;
    /* While the cluster runs, the server knows the device by the cluster's
     * address, whatever the service writes. */
    if (ZAVOHAIsRunning()) {
        *source = ZAVO_MAC_CLUSTER;
        (void)ZAVOHAGetMacDL(0, buf, size);
        return 0;
    }
    ZAVONetIFInfo info;
    memset(&info, 0, sizeof(info));
    if (ZAVONetIFGetInfo(ZAVO_MAC_IFNAME, &info, 0) >= 0) {
        const unsigned char *a = info.hwaddr;
        *source = ZAVO_MAC_INTERFACE;
        /* A full address is 17 characters, so buf needs 18 bytes; a smaller one is cut short but
           still terminated, and the result is 17 all the same. */
        return snprintf(buf, (size_t)size, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3],
                        a[4], a[5]);
    }
    FILE *fp = fopen(ZAVO_KERNEL_MAC_FILE, "re");
    if (fp == NULL)
        return -1;
    *source = ZAVO_MAC_KERNEL;
    /* An empty or unreadable file leaves an empty string and still counts as the kernel's answer,
       with result 0. The size test keeps the terminator from being written into a buffer of no
       bytes. */
    if (fgets(buf, size, fp) == NULL && size > 0)
        buf[0] = '\0';
    fclose(fp);
    return 0;
}

static int is_mkstemp_char(char c)
{
    /* Plain ranges do not depend on the locale, and they take a negative char without trouble,
       which isalnum would not. */
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int zavo_is_store_leftover(const char *name, const char *final_name)
{
    size_t len = strlen(final_name);
    size_t infix = strlen(ZAVO_STORE_TMP_INFIX);
    /* The order matters: name + len lies within name just because the first comparison matched len
       characters of it. */
    if (strncmp(name, final_name, len) != 0 ||
        strncmp(name + len, ZAVO_STORE_TMP_INFIX, infix) != 0)
        return 0;
    const char *random = name + len + infix;
    /* The terminator is no mkstemp character, so a short suffix ends the loop before it reads past
       the string. For "k.conf", "k.conf.tmp.a1B2c3" matches, while "k.conf.tmp.a1B2c" stops at i =
       5 and one with a seventh character fails the last test. */
    for (int i = 0; i < 6; i++)
        if (!is_mkstemp_char(random[i]))
            return 0;
    return random[6] == '\0';
}

/* ---- the key file's path ------------------------------------------------------ */

int zavo_key_dir_is_safe(const struct stat *st, uid_t euid)
{
    return S_ISDIR(st->st_mode) && (st->st_uid == 0 || st->st_uid == euid) &&
           (st->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

/* Ends the walk: records the reason, releases the directory and returns -1 so that callers can
   return the call itself. The error comes in as an argument because the close in here may change
   errno. kp->path is left alone, as the place to report. */
static int path_failed(struct zavo_key_path *kp, const char *step, int err)
{
    kp->result = ZAVO_KEY_PATH_FAILED;
    kp->step = step;
    kp->err = err;
    zavo_key_path_close(kp);
    return -1;
}

/* kp->path is the walk's directory: "" for "/".  Appends "/name", or
 * returns -1 when the path would not fit. */
static int path_push(struct zavo_key_path *kp, const char *name)
{
    size_t len = strlen(kp->path), add = strlen(name);
    /* Counts the slash and both names; the sum must stay below the buffer size to leave a byte for
       the terminator, which the second copy brings along with its add + 1. */
    if (len + 1 + add >= sizeof(kp->path))
        return -1;
    kp->path[len] = '/';
    memcpy(kp->path + len + 1, name, add + 1);
    return 0;
}

static void path_pop(struct zavo_key_path *kp)
{
    /* "/etc/a" becomes "/etc", and "/etc" becomes "", which stands for the root. An empty path has
       no slash and stays empty, just as ".." in the root leads back to the root. */
    char *slash = strrchr(kp->path, '/');
    if (slash != NULL)
        *slash = '\0';
}

/* Makes the directory open at fd the walk's directory, if the rule lets it
 * be on the way; closes fd otherwise. */
static int enter_dir(struct zavo_key_path *kp, int fd, uid_t euid)
{
    struct stat st;
    /* From here on fd belongs to this function: it either becomes kp->dir_fd or is closed. Callers
       must not close it after a failure. */
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return path_failed(kp, "examine", err);
    }
    if (!zavo_key_dir_is_safe(&st, euid)) {
        close(fd);
        zavo_key_path_close(kp);
        kp->result = ZAVO_KEY_PATH_UNSAFE_DIR;
        kp->owner = st.st_uid;
        kp->mode = st.st_mode;
        return -1;
    }
    /* The previous directory is let go once its successor has passed the check, so the walk holds
       one directory at a time. */
    if (kp->dir_fd >= 0)
        close(kp->dir_fd);
    kp->dir_fd = fd;
    return 0;
}

static int enter_root(struct zavo_key_path *kp, uid_t euid)
{
    /* Serves both the start of the walk and a link with an absolute target, so the path gathered
       so far is dropped. O_PATH is enough for look-ups and fstat, and needs no read permission on
       the directory. */
    kp->path[0] = '\0';
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return path_failed(kp, "open", errno);
    return enter_dir(kp, fd, euid);
}

/* The walk found its final name in the walk's directory. */
static int found_final(struct zavo_key_path *kp, const char *name)
{
    if (path_push(kp, name) != 0)
        return path_failed(kp, "follow", ENAMETOOLONG);
    /* For "/etc/application_key.conf" this is 25 - 20 = 5, the offset just after the last slash.
       dir_fd stays open for zavo_open_key_file. */
    kp->name_at = strlen(kp->path) - strlen(name);
    kp->result = ZAVO_KEY_PATH_OK;
    return 0;
}

/* Puts the link's target in front of what is left of the path after the
 * link (`tail`, empty or starting with "/"), in rest. */
static int splice_link(struct zavo_key_path *kp, const char *name, char *rest, size_t tail_at,
                       char *scratch, size_t size)
{
    ssize_t n = readlinkat(kp->dir_fd, name, scratch, size);
    if (n < 0)
        return path_failed(kp, "read the link", errno);
    if (n == 0)
        return path_failed(kp, "read the link", ENOENT);
    size_t tail = strlen(rest + tail_at);
    /* readlinkat cuts a long target without saying so and adds no terminator. A cut target has n
       equal to size, so this test refuses it too, along with a joined path that leaves no room for
       the terminator. */
    if ((size_t)n + tail >= size)
        return path_failed(kp, "follow", ENAMETOOLONG);
    /* Joined in scratch first, because writing the target straight into rest could overwrite the
       tail before it is moved. With rest "/etc/link/x", tail_at 9 and target "../vol", rest
       becomes "../vol/x". */
    memcpy(scratch + n, rest + tail_at, tail + 1);
    memcpy(rest, scratch, (size_t)n + tail + 1);
    return 0;
}

int zavo_resolve_key_path(const char *path, uid_t euid, struct zavo_key_path *kp)
{
    char rest[PATH_MAX], scratch[PATH_MAX], name[NAME_MAX + 1];
    kp->result = ZAVO_KEY_PATH_OK;
    kp->dir_fd = -1;
    kp->path[0] = '\0';
    kp->name_at = 0;
    kp->step = NULL;
    kp->err = 0;
    kp->owner = 0;
    kp->mode = 0;
    /* A relative path would start in a directory nobody checked. */
    if (path == NULL || path[0] != '/')
        return path_failed(kp, "follow", EINVAL);
    size_t path_len = strlen(path);
    if (path_len >= sizeof(rest))
        return path_failed(kp, "follow", ENAMETOOLONG);
    memcpy(rest, path, path_len + 1);
    if (enter_root(kp, euid) != 0)
        return -1;
    /* rest from at onwards is the part still to walk, while kp->path and kp->dir_fd describe the
       directory reached. Both sides must move together. links counts over the whole walk, not per
       name, so a loop of links ends. */
    size_t at = 0;
    for (int links = 0;;) {
        while (rest[at] == '/')
            at++;
        if (rest[at] == '\0')
            return path_failed(kp, "follow", EISDIR); /* it ends at a directory */
        size_t len = strcspn(rest + at, "/");
        /* next is the end of the name and after the first character past the slashes behind it.
           For "/etc/conf//" and the name "conf", next is 9 and after is 11, the terminator, so
           last and dir_only are both set. */
        size_t next = at + len, after = next;
        while (rest[after] == '/')
            after++;
        int last = rest[after] == '\0';
        /* A last name with a slash after it names a directory, never the
         * file (once its links are followed). */
        int dir_only = last && after > next;
        if (len > NAME_MAX)
            return path_failed(kp, "follow", ENAMETOOLONG);
        memcpy(name, rest + at, len);
        name[len] = '\0';
        /* Moved on before the branches below, so each continue goes to the following name, and
           splice_link gets the tail from here. */
        at = next;
        if (strcmp(name, ".") == 0)
            continue;
        if (strcmp(name, "..") == 0) {
            /* The parent is taken from the open directory itself. kp->path holds no links, so
               dropping its last name gives that same parent. The parent is checked again like any
               directory entered. */
            int fd = openat(kp->dir_fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                return path_failed(kp, "open", errno);
            path_pop(kp);
            if (enter_dir(kp, fd, euid) != 0)
                return -1;
            continue;
        }
        struct stat st;
        if (fstatat(kp->dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            /* A missing last name is a success, since a store may create it. With a slash after
               it, or with more names to come, it is a missing directory and fails. */
            if (err == ENOENT && last && !dir_only)
                return found_final(kp, name);
            (void)path_push(kp, name);
            return path_failed(kp, "look up", err);
        }
        if (S_ISLNK(st.st_mode)) {
            /* The fortieth link is still followed and the forty-first gives ELOOP. */
            if (++links > ZAVO_KEY_PATH_MAX_LINKS) {
                (void)path_push(kp, name);
                return path_failed(kp, "follow", ELOOP);
            }
            if (splice_link(kp, name, rest, at, scratch, sizeof(scratch)) != 0)
                return -1;
            /* rest now starts with the target. A relative one goes on from the directory that
               holds the link, which is still open; an absolute one starts again at the root. */
            at = 0;
            if (rest[0] == '/' && enter_root(kp, euid) != 0)
                return -1;
            continue;
        }
        if (dir_only) {
            (void)path_push(kp, name);
            return path_failed(kp, "follow", EISDIR);
        }
        if (last)
            return found_final(kp, name);
        /* Opened without following a link: a directory swapped for one
         * since the look-up fails here instead of leading elsewhere. */
        int fd = openat(kp->dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        /* Saved before path_push and close can disturb it. The name is pushed before the result is
           examined so that a failed open, or a refusal in enter_dir, reports this directory and
           not its parent. */
        int err = errno;
        if (path_push(kp, name) != 0) {
            if (fd >= 0)
                close(fd);
            return path_failed(kp, "follow", ENAMETOOLONG);
        }
        if (fd < 0)
            return path_failed(kp, "open", err);
        if (enter_dir(kp, fd, euid) != 0)
            return -1;
    }
}

/* Needs a kp that zavo_resolve_key_path filled with result OK. dir_fd stays open whether this
   succeeds or fails, so the caller still has to call zavo_key_path_close. */
int zavo_open_key_file(struct zavo_key_path *kp, int flags, uid_t euid)
{
    const char *name = kp->path + kp->name_at;
    int writing = (flags & O_ACCMODE) != O_RDONLY;
    /* Looked at before it is opened: opening a device or a FIFO can itself
     * act on it. */
    struct stat st;
    /* A failed look-up is passed over on purpose: the file may be about to be created through
       O_CREAT, and otherwise the open below reports the error. */
    if (fstatat(kp->dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        kp->result = ZAVO_KEY_PATH_NOT_REGULAR;
        kp->mode = st.st_mode;
        return -1;
    }
    int fd = openat(kp->dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        kp->result = ZAVO_KEY_PATH_FAILED;
        kp->step = "open";
        kp->err = errno;
        return -1;
    }
    /* The name may have changed hands since the look-up, so type and owner are judged again on the
       open descriptor. With euid 1000, a root-owned file passes for O_RDONLY and is refused for
       O_RDWR. */
    if (fstat(fd, &st) != 0) {
        kp->result = ZAVO_KEY_PATH_FAILED;
        kp->step = "examine";
        kp->err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        kp->result = ZAVO_KEY_PATH_NOT_REGULAR;
        kp->mode = st.st_mode;
    } else if (st.st_uid != euid && (writing || st.st_uid != 0)) {
        kp->result = ZAVO_KEY_PATH_FOREIGN_FILE;
        kp->owner = st.st_uid;
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

/* Whether the thread whose /proc directory is open at dir_fd has ended. */
static int thread_ended(int dir_fd)
{
    char buf[512];
    int fd = openat(dir_fd, "stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return 1;
    buf[n] = '\0';
    /* "tid (comm) S ...": comm may hold spaces and parentheses. */
    const char *end = strrchr(buf, ')');
    /* The last parenthesis ends comm even for "12 (a) b) S 1", and the state letter is two
       characters on. Testing end[1] first keeps end[2] inside the string when the text stops
       early. Z is a zombie, X a dead thread. */
    return end == NULL || end[1] != ' ' || end[2] == 'Z' || end[2] == 'X';
}

int zavo_proc_live_thread(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d", (int)pid);
    int proc_fd = pid > 0 ? open(path, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    /* Covers two outcomes: -1 when the process cannot be opened, or its own directory when the
       main thread runs. The caller must close a descriptor it gets. */
    if (proc_fd < 0 || !thread_ended(proc_fd))
        return proc_fd;
    int tasks = openat(proc_fd, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(proc_fd);
    /* On success the stream owns tasks, and closedir closes it; until then tasks still serves
       openat below. It is closed by hand just when fdopendir fails. */
    DIR *dir = tasks >= 0 ? fdopendir(tasks) : NULL;
    if (dir == NULL) {
        if (tasks >= 0)
            close(tasks);
        return -1;
    }
    int live = -1;
    const struct dirent *entry;
    while (live < 0 && (entry = readdir(dir)) != NULL) {
        if (entry->d_name[0] == '.')
            continue;
        live = openat(tasks, entry->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (live >= 0 && thread_ended(live)) {
            close(live);
            live = -1;
        }
    }
    closedir(dir);
    return live;
}

DIR *zavo_proc_fd_dir(pid_t pid)
{
    int thread = zavo_proc_live_thread(pid);
    int fds = thread >= 0 ? openat(thread, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    /* The fd directory has its own descriptor by now, so the thread's can go. */
    if (thread >= 0)
        close(thread);
    DIR *dir = fds >= 0 ? fdopendir(fds) : NULL;
    if (dir == NULL && fds >= 0)
        close(fds);
    return dir;
}

/* Whether descriptor `fd` of the process whose /proc directory is open at
 * proc_fd lists a granted exclusive flock ("lock:\t1: FLOCK  ADVISORY  WRITE
 * ..."; fdinfo lists only locks that are held, none that wait). */
static int fd_holds_flock(int proc_fd, const char *fd)
{
    /* "fdinfo/" is 7 characters and the terminator one more, hence NAME_MAX + 8. */
    char name[NAME_MAX + 8], line[256];
    snprintf(name, sizeof(name), "fdinfo/%s", fd);
    int info = openat(proc_fd, name, O_RDONLY | O_CLOEXEC);
    FILE *fp = info >= 0 ? fdopen(info, "re") : NULL;
    if (fp == NULL) {
        if (info >= 0)
            close(info);
        return 0;
    }
    int holds = 0;
    while (!holds && fgets(line, sizeof(line), fp) != NULL) {
        char kind[16], advice[16], mode[16];
        /* From "1: FLOCK  ADVISORY  WRITE", %*s skips "1:" without being counted, so three fields
           make a full match. A shared flock shows READ and is passed over. */
        holds = strncmp(line, "lock:", 5) == 0 &&
                sscanf(line + 5, "%*s %15s %15s %15s", kind, advice, mode) == 3 &&
                strcmp(kind, "FLOCK") == 0 && strcmp(mode, "WRITE") == 0;
    }
    fclose(fp);
    return holds;
}

/* Whether the process whose /proc directory is open at proc_fd holds an
 * exclusive flock on `file` through one of its descriptors. */
static int process_holds_flock(int proc_fd, const struct stat *file)
{
    int fds = openat(proc_fd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fds >= 0 ? fdopendir(fds) : NULL;
    if (dir == NULL) {
        if (fds >= 0)
            close(fds);
        return 0;
    }
    int holds = 0;
    const struct dirent *entry;
    while (!holds && (entry = readdir(dir)) != NULL) {
        struct stat st;
        /* Without AT_SYMLINK_NOFOLLOW the entry leads to the open file itself. Device and inode
           together identify it whatever name it was opened by, and fdinfo is read just for
           descriptors that match. */
        holds = entry->d_name[0] != '.' && fstatat(fds, entry->d_name, &st, 0) == 0 &&
                st.st_dev == file->st_dev && st.st_ino == file->st_ino &&
                fd_holds_flock(proc_fd, entry->d_name);
    }
    closedir(dir);
    return holds;
}

pid_t zavo_flock_holder(const struct stat *file, pid_t except)
{
    DIR *proc = opendir("/proc");
    if (proc == NULL)
        return 0;
    pid_t holder = 0;
    const struct dirent *entry;
    while (holder == 0 && (entry = readdir(proc)) != NULL) {
        char *end;
        long pid = strtol(entry->d_name, &end, 10);
        /* Entries such as "self" convert to 0 and are skipped, and so is a name with anything
           after its digits. */
        if (pid <= 0 || *end != '\0' || pid == (long)except)
            continue;
        int proc_fd = zavo_proc_live_thread((pid_t)pid);
        if (proc_fd < 0)
            continue;
        if (process_holds_flock(proc_fd, file))
            holder = (pid_t)pid;
        close(proc_fd);
    }
    closedir(proc);
    return holder;
}

void zavo_key_path_close(struct zavo_key_path *kp)
{
    if (kp->dir_fd >= 0)
        close(kp->dir_fd);
    /* Marks it closed, so a second call does nothing; callers may release kp after a failed walk
       that has already done so. */
    kp->dir_fd = -1;
}

static const char *file_type(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    /* Also the answer for a symbolic link found under the final name, since the look-up does not
       follow it. */
    return "not a regular file";
}

void zavo_key_path_describe(const struct zavo_key_path *kp, uid_t euid, char *buf, size_t size)
{
    /* The walk keeps the root as an empty path, which would leave a gap in the message. */
    const char *where = kp->path[0] != '\0' ? kp->path : "/";
    switch (kp->result) {
    case ZAVO_KEY_PATH_OK:
        snprintf(buf, size, "%s", where);
        break;
    case ZAVO_KEY_PATH_FAILED:
        /* step is worded to fit here, as in "cannot look up /etc/x, errno: 13". */
        snprintf(buf, size, "cannot %s %s, errno: %d", kp->step, where, kp->err);
        break;
    case ZAVO_KEY_PATH_UNSAFE_DIR:
        /* The mask drops the file type bits: a directory of mode 040775 is shown as 0775. */
        snprintf(buf, size,
                 "directory %s (owner uid %u, mode %04o) on the way may be changed by others: "
                 "each must belong to root or uid %u and be writable by no one else",
                 where, (unsigned)kp->owner, (unsigned)(kp->mode & 07777), (unsigned)euid);
        break;
    case ZAVO_KEY_PATH_NOT_REGULAR:
        snprintf(buf, size, "%s is %s", where, file_type(kp->mode));
        break;
    case ZAVO_KEY_PATH_FOREIGN_FILE:
        snprintf(buf, size,
                 "%s belongs to uid %u: the key store writes only a file of uid %u, and reads "
                 "only one of that uid or of root",
                 where, (unsigned)kp->owner, (unsigned)euid);
        break;
    }
}
