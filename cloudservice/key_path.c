/* The key file's path: the safe walk, the opener, the describer; see
 * key_path.h.  As every C room the library and the tool share, a call
 * returns 0 (or a descriptor) or -1, the reason in the record it fills
 * (here *kp); it logs nothing. */
#define _GNU_SOURCE
#include "key_path.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int zavo_key_dir_is_safe(const struct stat *st, uid_t euid)
{
    return S_ISDIR(st->st_mode) && (st->st_uid == 0 || st->st_uid == euid) &&
           (st->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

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
    if (len + 1 + add >= sizeof(kp->path))
        return -1;
    kp->path[len] = '/';
    memcpy(kp->path + len + 1, name, add + 1);
    return 0;
}

static void path_pop(struct zavo_key_path *kp)
{
    char *slash = strrchr(kp->path, '/');
    if (slash != NULL)
        *slash = '\0';
}

/* Makes the directory open at fd the walk's directory, if the rule lets it
 * be on the way; closes fd otherwise. */
static int enter_dir(struct zavo_key_path *kp, int fd, uid_t euid)
{
    struct stat st;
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
    if (kp->dir_fd >= 0)
        close(kp->dir_fd);
    kp->dir_fd = fd;
    return 0;
}

static int enter_root(struct zavo_key_path *kp, uid_t euid)
{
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
    if ((size_t)n + tail >= size)
        return path_failed(kp, "follow", ENAMETOOLONG);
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
    size_t at = 0;
    for (int links = 0;;) {
        while (rest[at] == '/')
            at++;
        if (rest[at] == '\0')
            return path_failed(kp, "follow", EISDIR); /* it ends at a directory */
        size_t len = strcspn(rest + at, "/");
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
        at = next;
        if (strcmp(name, ".") == 0)
            continue;
        if (strcmp(name, "..") == 0) {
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
            if (err == ENOENT && last && !dir_only)
                return found_final(kp, name);
            (void)path_push(kp, name);
            return path_failed(kp, "look up", err);
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > ZAVO_KEY_PATH_MAX_LINKS) {
                (void)path_push(kp, name);
                return path_failed(kp, "follow", ELOOP);
            }
            if (splice_link(kp, name, rest, at, scratch, sizeof(scratch)) != 0)
                return -1;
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

int zavo_open_key_file(struct zavo_key_path *kp, int flags, uid_t euid)
{
    const char *name = kp->path + kp->name_at;
    int writing = (flags & O_ACCMODE) != O_RDONLY;
    /* Looked at before it is opened: opening a device or a FIFO can itself
     * act on it. */
    struct stat st;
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

void zavo_key_path_close(struct zavo_key_path *kp)
{
    if (kp->dir_fd >= 0)
        close(kp->dir_fd);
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
    return "not a regular file";
}

void zavo_key_path_describe(const struct zavo_key_path *kp, uid_t euid, char *buf, size_t size)
{
    const char *where = kp->path[0] != '\0' ? kp->path : "/";
    switch (kp->result) {
    case ZAVO_KEY_PATH_OK:
        snprintf(buf, size, "%s", where);
        break;
    case ZAVO_KEY_PATH_FAILED:
        snprintf(buf, size, "cannot %s %s, errno: %d", kp->step, where, kp->err);
        break;
    case ZAVO_KEY_PATH_UNSAFE_DIR:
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
