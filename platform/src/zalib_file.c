// Key-value files: lines name="value" (or name=value), read and replaced.
#define _GNU_SOURCE
#include "zalib.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

/* Splits one line (without its line end) into name and value.  Returns 1 and
 * points value and value_len at the value when the line's name is `key`, -1
 * when the line's name is `key` but its value opens a quote it never closes,
 * and 0 for a line of another name. */
static int line_matches(const char *line, size_t len, const char *key, const char **value,
                        size_t *value_len)
{
    const char *end = line + len;
    const char *eq = memchr(line, '=', len);
    if (eq == NULL)
        return 0;
    const char *name = line;
    const char *name_end = eq;
    while (name < name_end && (*name == ' ' || *name == '\t'))
        name++;
    while (name_end > name && (name_end[-1] == ' ' || name_end[-1] == '\t'))
        name_end--;
    size_t key_len = strlen(key);
    if ((size_t)(name_end - name) != key_len || memcmp(name, key, key_len) != 0)
        return 0;
    const char *v = eq + 1;
    while (v < end && (*v == ' ' || *v == '\t'))
        v++;
    size_t vlen = (size_t)(end - v);
    /* A quoted value is everything between the first and the last quote, so
     * a value that itself holds quotes reads back as it was written.  One
     * whose opening quote is its only quote is no value at all. */
    if (vlen > 0 && v[0] == '"') {
        const char *last = end;
        while (last > v + 1 && (last[-1] == ' ' || last[-1] == '\t'))
            last--;
        if (last - v < 2 || last[-1] != '"')
            return -1;
        v++;
        vlen = (size_t)(last - 1 - v);
    }
    *value = v;
    *value_len = vlen;
    return 1;
}

/* Strips the "\r" of a "\r\n" line end, from a file edited elsewhere. */
static size_t strip_cr(const char *line, size_t len)
{
    if (len > 0 && line[len - 1] == '\r')
        len--;
    return len;
}

static void copy_value(const char *value, size_t vlen, char *buf, int size)
{
    if (vlen > (size_t)size - 1)
        vlen = (size_t)size - 1;
    memcpy(buf, value, vlen);
    buf[vlen] = '\0';
}

/*
 * Reading, and what a reader in the middle of a rewrite sees.
 *
 * The first line of the name decides: its value is the key, or the key is
 * absent when that value opens a quote it never closes.
 *
 * A store that cannot rename a new file over the old one rewrites the file in
 * place (see below), and a reader without the lock may read in the middle of
 * that rewrite.  The rewrite changes the bytes that differ with one write,
 * under a record lock that the reader waits for, then cuts the file to its
 * new length: the reader sees the old content, the new content, or the new
 * content followed by the end of the old, whose key line comes first.  A
 * file cut short (one written elsewhere, or a file system that showed a
 * write cut short all the same) reads as follows.  Every line the setter writes has both quotes and its
 * "\n": a line with its line end is whole; a last line cut inside its value
 * has an opening quote and no closing one, and reads as no key; a last line
 * cut just after its "=" has an empty value without quotes, which the setter
 * never writes, and reads as no key as well.  A last line without "\n" is
 * otherwise read as it stands, as device files written by hand often end.
 * (A key that itself holds a quote, cut just after that quote, would still
 * look closed: only the lock between rewrite and reader keeps that one whole.)
 */

/* Matches one line of `len` bytes, without its "\n"; `ended` says whether it
 * had one.  The last line of a file without a line end is read as well, but
 * an empty unquoted value there is what a cut just after the "=" leaves. */
static int match_line(const char *line, size_t len, int ended, const char *key, const char **value,
                      size_t *value_len)
{
    int found = line_matches(line, strip_cr(line, len), key, value, value_len);
    if (!ended && found > 0 && *value_len == 0 && !(*value > line && (*value)[-1] == '"'))
        return -1;
    return found;
}

/* Looks for `key` in the lines of an in-memory file. */
static int scan_lines(const char *data, size_t len, const char *key, char *buf, int size)
{
    const char *p = data, *end = data + len;
    while (p < end) {
        const char *nl = memchr(p, '\n', (size_t)(end - p));
        const char *line_end = nl != NULL ? nl : end;
        const char *value;
        size_t vlen;
        int found = match_line(p, (size_t)(line_end - p), nl != NULL, key, &value, &vlen);
        if (found > 0)
            copy_value(value, vlen, buf, size);
        if (found != 0)
            return found > 0;
        p = nl != NULL ? nl + 1 : end;
    }
    return 0;
}

/* The same for a file too large to read in one go, line by line. */
static int scan_stream(int fd, const char *key, char *buf, int size)
{
    FILE *fp = fdopen(fd, "r");
    if (fp == NULL) {
        close(fd);
        return -1;
    }
    char *line = NULL;
    size_t cap = 0;
    ssize_t got = -1;
    int found = 0;
    while (found == 0 && (got = getline(&line, &cap, fp)) > 0) {
        const char *value;
        size_t vlen;
        int ended = line[got - 1] == '\n';
        found = match_line(line, (size_t)got - (ended ? 1 : 0), ended, key, &value, &vlen);
        if (found > 0)
            copy_value(value, vlen, buf, size);
    }
    /* getline also stops when it cannot grow its buffer: only the end of
     * the file means the key is not there. */
    int result = found > 0;
    if (found == 0 && (ferror(fp) || (!feof(fp) && got < 0)))
        result = -1;
    free(line);
    fclose(fp);
    return result;
}

/* An in-place rewrite changes bytes that a reader may be copying at that
 * very moment: without a lock between them the reader could take the start
 * of one key and the end of the other.  The rewrite holds a write lock on
 * the file (an open-file-description lock, which neither the registration's
 * flock nor a host process's own record locks touch) for the microseconds
 * of its write; a reader holds a read lock while it reads, released when
 * it closes the file.  Both wait a bounded time only: someone else holding
 * such a lock for ever delays a store or a read, never stops it. */
#define RANGE_LOCK_TRIES 200 /* of 1 ms */

static int range_lock(int fd, short type)
{
    struct flock fl = {.l_type = type, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0};
    for (int i = 0; i < RANGE_LOCK_TRIES; i++) {
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0)
            return 0;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR)
            return -1;
        struct timespec ms = {0, 1000000};
        (void)nanosleep(&ms, NULL);
    }
    return -1;
}

/* What the getter reads in one go; a larger file is read line by line. */
#define ONE_READ 4096
/* What a device writes whole or not at all: one sector of the smallest size
 * a block device has. */
#define DEVICE_SECTOR 512

int ZALIBFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flag)
{
    (void)flag;
    if (path == NULL || key == NULL || buf == NULL || size <= 0) {
        ZALIBErrSet(ZALIB_ERR_BAD_PARAMETER);
        return -1;
    }
    /* Never waiting for a FIFO's writer, and reading regular files only: a
     * FIFO, a device or a directory at the path is a failure, not an empty
     * file (which would read as no key). */
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ZALIBErrSet(errno == ENOENT ? ZALIB_ERR_NOT_FOUND : ZALIB_ERR_IO);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        ZALIBErrSet(ZALIB_ERR_IO);
        return -1;
    }
    (void)range_lock(fd, F_RDLCK);
    /* Device files are a few lines: one read on the stack, no allocation.
     * A read of a regular file that returns less than asked has reached the
     * end, so the usual small file costs a single read. */
    char small[ONE_READ];
    ssize_t n;
    do {
        n = read(fd, small, sizeof(small));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        close(fd);
        ZALIBErrSet(ZALIB_ERR_IO);
        return -1;
    }
    size_t len = (size_t)n;
    int result;
    if (len < sizeof(small)) {
        close(fd);
        result = scan_lines(small, len, key, buf, size);
    } else if (lseek(fd, 0, SEEK_SET) == 0) {
        result = scan_stream(fd, key, buf, size);
    } else {
        close(fd);
        result = -1;
    }
    if (result <= 0)
        ZALIBErrSet(result == 0 ? ZALIB_ERR_NOT_FOUND : ZALIB_ERR_IO);
    return result;
}

/* ---- writing ------------------------------------------------------------ */

typedef struct {
    char *data;
    size_t len;
    size_t cap;
} TextBuf;

/* Room for `n` more bytes and a terminator. */
static int text_reserve(TextBuf *t, size_t n)
{
    if (t->len + n + 1 <= t->cap)
        return 0;
    size_t cap = t->cap ? t->cap : 256;
    while (cap < t->len + n + 1)
        cap *= 2;
    char *p = realloc(t->data, cap);
    if (p == NULL)
        return -1;
    t->data = p;
    t->cap = cap;
    return 0;
}

static int text_append(TextBuf *t, const char *s, size_t n)
{
    if (text_reserve(t, n) != 0)
        return -1;
    memcpy(t->data + t->len, s, n);
    t->len += n;
    t->data[t->len] = '\0';
    return 0;
}

static char *format_line(const char *format, const char *key, const char *value)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = snprintf(NULL, 0, format, key, value);
    if (n < 0)
        return NULL;
    char *line = malloc((size_t)n + 1);
    if (line != NULL)
        snprintf(line, (size_t)n + 1, format, key, value);
#pragma GCC diagnostic pop
    return line;
}

/* The whole file at path into out, and its status into st.  Returns 1, 0
 * when there is no such file (out stays empty), or -1.  Only a regular file
 * of the caller's effective user is written: not one reached through a link
 * at its name, not a FIFO (opened without waiting for a writer), not another
 * user's file, which the caller would otherwise rewrite with its rights. */
static int read_whole_file(const char *path, TextBuf *out, struct stat *st)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    int rc = fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_uid == geteuid() ? 1 : -1;
    while (rc == 1) {
        if (text_reserve(out, 1024) != 0) {
            rc = -1;
            break;
        }
        ssize_t n = read(fd, out->data + out->len, out->cap - out->len - 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            rc = -1;
        if (n <= 0)
            break;
        out->len += (size_t)n;
        out->data[out->len] = '\0';
    }
    close(fd);
    return rc;
}

/* Appends one line, with its line end even where it had none. */
static int append_line(TextBuf *out, const char *line, size_t len)
{
    if (text_append(out, line, len) != 0)
        return -1;
    return len > 0 && line[len - 1] == '\n' ? 0 : text_append(out, "\n", 1);
}

/* The new content: the old lines with the first line of `key` replaced by
 * `newline`, or `newline` appended. */
static int build_content(const TextBuf *old, const char *key, const char *newline, TextBuf *out)
{
    const char *p = old->data, *end = old->len ? old->data + old->len : p;
    int replaced = 0;
    while (p < end) {
        const char *nl = memchr(p, '\n', (size_t)(end - p));
        size_t len = nl ? (size_t)(nl - p) + 1 : (size_t)(end - p);
        const char *value;
        size_t vlen;
        int rc;
        if (!replaced &&
            line_matches(p, strip_cr(p, nl ? len - 1 : len), key, &value, &vlen) != 0) {
            rc = append_line(out, newline, strlen(newline));
            replaced = 1;
        } else {
            rc = append_line(out, p, len);
        }
        if (rc != 0)
            return -1;
        p += len;
    }
    return replaced ? 0 : append_line(out, newline, strlen(newline));
}

static int write_all(int fd, const char *p, size_t n, off_t at)
{
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
        at += w;
    }
    return 0;
}

/* Returns only once what was written to fd is on the device: covered by a
 * flush sent after the writes completed.  fsync alone is not that
 * everywhere: f2fs keeps a small file's content in its inode, and its fsync
 * may send its flush while that inode's write is still under way, so the
 * flush covers nothing and the new bytes reach the disk after the store
 * returned.  syncfs then commits the file's whole file system (on f2fs a
 * checkpoint, which waits for every write of it before its own flush; on
 * ext4, xfs and btrfs a journal commit or transaction, with its flush), and
 * it reaches the file system the file is on whatever is mounted over the
 * file's path, which a directory's sync would not for a bind-mounted file.
 * It comes after fsync, not in its place: vfat has no commit of its own,
 * its syncfs only writes, and its fsync is what sends the flush (after
 * waiting for the file's writes). */
static int sync_to_device(int fd)
{
    return fsync(fd) == 0 && syncfs(fd) == 0 ? 0 : -1;
}

/* write, fsync and rename are cancellation points: a cancel there would end
 * the thread with a store half done (a temporary file left, a file grown but
 * not yet written).  A store runs to its end and the caller honours the
 * cancel afterwards. */
static int no_cancel(void)
{
    int state = PTHREAD_CANCEL_ENABLE;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    return state;
}

static void restore_cancel(int state)
{
    (void)pthread_setcancelstate(state, NULL);
}

/* The directory that holds path, opened to sync the rename into it. */
static int open_parent_dir(const char *path)
{
    char *copy = strdup(path);
    if (copy == NULL)
        return -1;
    int fd = open(dirname(copy), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    free(copy);
    return fd;
}

/* The kernel's own limit on links followed in one path. */
#define MAX_LINKS 40

/* The path that the symbolic link `link` points at: its target, taken from
 * the link's directory when it is relative.  A heap copy, or NULL. */
static char *follow_link(const char *link)
{
    char *target = malloc(PATH_MAX);
    if (target == NULL)
        return NULL;
    char *next = NULL;
    ssize_t n = readlink(link, target, PATH_MAX);
    if (n >= PATH_MAX) {
        errno = ENAMETOOLONG;
    } else if (n >= 0) {
        target[n] = '\0';
        const char *slash = strrchr(link, '/');
        int dir_len = target[0] == '/' || slash == NULL ? 0 : (int)(slash - link) + 1;
        if (asprintf(&next, "%.*s%s", dir_len, link, target) < 0)
            next = NULL;
    }
    free(target);
    return next;
}

/* The file that path names once every symbolic link on the way is followed:
 * one that is not a link, or a name that does not exist yet (the target of
 * a dangling link, which the store then creates, as open(O_CREAT) would).
 * The store writes that file, beside it, so the links stay as they are.  A
 * heap copy, or NULL with errno set (ELOOP past MAX_LINKS links).  A plain
 * walk by path, as open(2) makes: it trusts every directory on the way, so
 * a privileged caller gives it a path it resolved safely, without links. */
static char *resolve_final(const char *path)
{
    char *cur = strdup(path);
    for (int links = 0; cur != NULL; links++) {
        struct stat st;
        if (lstat(cur, &st) != 0) {
            if (errno == ENOENT)
                return cur;
            break;
        }
        if (!S_ISLNK(st.st_mode))
            return cur;
        if (links == MAX_LINKS) {
            errno = ELOOP;
            break;
        }
        char *next = follow_link(cur);
        free(cur);
        cur = next;
    }
    free(cur);
    return NULL;
}

/* The names of fd's extended attributes (NUL-separated, *len bytes), a heap
 * copy, or NULL with *len 0 for none or a file system that keeps none.
 * Returns 0, or -1 when they cannot be listed. */
static int list_xattrs(int fd, char **names, ssize_t *len)
{
    *names = NULL;
    *len = 0;
    for (;;) {
        ssize_t n = flistxattr(fd, NULL, 0);
        if (n < 0)
            return errno == ENOTSUP ? 0 : -1;
        if (n == 0)
            return 0;
        char *buf = malloc((size_t)n);
        if (buf == NULL)
            return -1;
        ssize_t got = flistxattr(fd, buf, (size_t)n);
        if (got >= 0) {
            *names = buf;
            *len = got;
            return 0;
        }
        free(buf);
        if (errno != ERANGE) /* ERANGE: one was added meanwhile */
            return -1;
    }
}

/* fd's value of the attribute `name`, a heap copy of *len bytes (never
 * NULL when found), or NULL with *len -1 when it has none or it cannot be
 * read. */
static char *get_xattr(int fd, const char *name, ssize_t *len)
{
    for (;;) {
        *len = fgetxattr(fd, name, NULL, 0);
        if (*len < 0)
            return NULL;
        char *value = malloc((size_t)*len + 1);
        if (value == NULL) {
            *len = -1;
            return NULL;
        }
        ssize_t got = fgetxattr(fd, name, value, (size_t)*len);
        if (got >= 0) {
            *len = got;
            return value;
        }
        free(value);
        if (errno != ERANGE) {
            *len = -1;
            return NULL;
        }
    }
}

static int name_in(const char *names, ssize_t len, const char *name)
{
    for (const char *p = names; p < names + len; p += strlen(p) + 1)
        if (strcmp(p, name) == 0)
            return 1;
    return 0;
}

/* Gives the new file at to exactly the extended attributes of the old file
 * at from: a device's ACL that lets a service read the key, a security
 * label, a maker's mark, which a new file does not have; and takes away
 * those that the new file has and the old one had not (an ACL inherited
 * from the directory), so that a store changes nobody's access to the key.
 * A value the new file has already is left as it is (a label the caller
 * may not set but that the directory gave it anyway).  Returns 0, or -1
 * when one cannot be given or taken away: the file is then rewritten in
 * place, which keeps them all. */
static int copy_xattrs(int from, int to)
{
    char *old_names = NULL, *new_names = NULL;
    ssize_t old_len = 0, new_len = 0;
    int rc =
        list_xattrs(from, &old_names, &old_len) == 0 && list_xattrs(to, &new_names, &new_len) == 0
            ? 0
            : -1;
    for (const char *name = old_names; rc == 0 && name < old_names + old_len;
         name += strlen(name) + 1) {
        ssize_t want_len, have_len;
        char *want = get_xattr(from, name, &want_len);
        char *have = get_xattr(to, name, &have_len);
        /* Set only what differs: a label the caller may not set is kept
         * when the new file already has it. */
        if (want == NULL ||
            ((have == NULL || have_len != want_len || memcmp(have, want, (size_t)want_len) != 0) &&
             fsetxattr(to, name, want, (size_t)want_len, 0) != 0))
            rc = -1;
        free(want);
        free(have);
    }
    for (const char *name = new_names; rc == 0 && name < new_names + new_len;
         name += strlen(name) + 1)
        if (!name_in(old_names, old_len, name) && fremovexattr(to, name) != 0 && errno != ENODATA)
            rc = -1;
    free(old_names);
    free(new_names);
    return rc;
}

/* The old file at final, opened to read its extended attributes: the very
 * file whose content and status were read, not one put there since. */
static int open_old(const char *final, const struct stat *old)
{
    int fd = open(final, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_dev != old->st_dev || st.st_ino != old->st_ino)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

/* Replaces final by a new file of that content made beside it: a temporary
 * file in the same directory, written, synced and renamed over final, with
 * old's mode, owner and extended attributes (0600 when there is no old
 * file), then the directory and the file synced again.  The order is what
 * a power cut needs: the new file's data is on the device before the
 * rename names it, so no crash can leave the name on
 * an empty file, and the store returns only once the rename itself is on
 * the device.  Returns 0, -1 with final untouched (or, when only the last
 * sync failed, with the new file in place but perhaps not yet on the
 * device), or 1, also with final untouched, when no file can be put in its
 * place by a rename: its directory takes no new file (read-only, not
 * writable), final is a mount point, its group is one the caller cannot
 * give a new file, or its extended attributes are. */
static int replace_by_rename(const char *final, const struct stat *old, const TextBuf *content)
{
    int rc = -1, fd = -1, dir_fd = -1;
    char *tmp = NULL;
    if (asprintf(&tmp, "%s.tmp.XXXXXX", final) < 0)
        return -1;
    int cancel = no_cancel();
    fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) {
        rc = errno == EROFS || errno == EACCES || errno == EPERM ? 1 : -1;
        free(tmp);
        restore_cancel(cancel);
        return rc;
    }
    if (fchmod(fd, old ? (old->st_mode & 07777) : 0600) != 0)
        goto out;
    /* A group the caller is not in cannot be given to a new file: such a
     * file is rewritten in place, which keeps it. */
    if (old && (old->st_uid != geteuid() || old->st_gid != getegid()) &&
        fchown(fd, old->st_uid, old->st_gid) != 0) {
        if (errno == EPERM)
            rc = 1;
        goto out;
    }
    /* After the owner, whose change would take a capability away. */
    if (old) {
        int old_fd = open_old(final, old);
        int copied = old_fd >= 0 && copy_xattrs(old_fd, fd) == 0;
        if (old_fd >= 0)
            close(old_fd);
        if (!copied) {
            rc = 1;
            goto out;
        }
    }
    if (write_all(fd, content->data, content->len, 0) != 0 || fsync(fd) != 0)
        goto out;
    /* Everything that can fail comes before the rename, so a failure always
     * leaves the old file; once renamed, the new file is the file. */
    dir_fd = open_parent_dir(final);
    if (dir_fd < 0)
        goto out;
    if (rename(tmp, final) != 0) {
        if (errno == EBUSY || errno == EPERM || errno == EACCES)
            rc = 1;
        goto out;
    }
    free(tmp);
    tmp = NULL;
    /* The rename is on the device once the directory is.  vfat keeps a
     * file's entry in the directory and writes it with the file, not with
     * the directory: the file is synced once more, under its new name (on
     * other file systems there is nothing left to write), and with it the
     * file system.  If a sync fails
     * the new file is in place all the same and nothing can undo it, but a
     * power cut may still bring the old one back: not a stored key. */
    rc = fsync(dir_fd) == 0 && sync_to_device(fd) == 0 ? 0 : -1;
    int closed = close(fd);
    fd = -1;
    if (closed != 0)
        rc = -1;
out:
    /* A temporary file that was not renamed goes; one that cannot go (a
     * directory that lets nothing be removed) is emptied first, so that no
     * copy of the key stays beside the key file. */
    if (tmp != NULL && unlink(tmp) != 0 && fd >= 0 && ftruncate(fd, 0) != 0)
        rc = -1;
    if (fd >= 0)
        close(fd);
    if (dir_fd >= 0)
        close(dir_fd);
    free(tmp);
    restore_cancel(cancel);
    return rc;
}

/* The padding a file grows by before new, longer content is written over it:
 * empty lines, which add nothing to the old content for any reader. */
static const char PADDING[64] = "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n"
                                "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n";

/* Grows the file from `from` to `to` bytes with padding. */
static int pad(int fd, size_t from, size_t to)
{
    while (from < to) {
        size_t n = to - from < sizeof(PADDING) ? to - from : sizeof(PADDING);
        if (write_all(fd, PADDING, n, (off_t)from) != 0)
            return -1;
        from += n;
    }
    return 0;
}

/* The byte at i of the old content as it stands once padded to the new
 * length. */
static char padded_at(const TextBuf *old, size_t i)
{
    return i < old->len ? old->data[i] : '\n';
}

/* The bytes [*from, *to) in which content differs from old padded to its
 * length: all that an in-place rewrite has to write. */
static void changed_range(const TextBuf *old, const TextBuf *content, size_t *from, size_t *to)
{
    size_t a = 0, b = content->len;
    while (a < b && padded_at(old, a) == content->data[a])
        a++;
    while (b > a && padded_at(old, b - 1) == content->data[b - 1])
        b--;
    *from = a;
    *to = b;
}

/* Undoes the padding of a failed rewrite, as far as the file system lets
 * it: the failure is reported whatever this cut does, and a file left longer
 * than its content still reads as the old key (the padding is empty lines). */
static void cut_back(int fd, size_t len)
{
    int cut = ftruncate(fd, (off_t)len);
    (void)cut;
}

/* Writes the content into final itself, keeping its inode (and with it its
 * mode, its owner, a mount over it and a lock's descriptor on it).
 *
 * The order keeps a key in the file at every moment, for a reader and for a
 * power cut alike.  Longer content first grows the file by empty lines and
 * syncs them, so the file reads as the old content all along.  Then the
 * bytes that differ are written over the old ones in one write, then (after
 * a sync, when the file shrinks) the file is cut to the new length (the end
 * of old, longer content, which no reader reaches: the key line comes
 * before it), then synced.  A reader sees the old key, or the new key
 * followed by what is left of the old.
 *
 * That one write must be one that a reader sees whole or not at all, and
 * that a device writes whole or not at all.  The reader's part is the
 * record lock; the device's is the place: a device writes one 512-byte
 * sector whole, but a file system's block of several sectors only sector by
 * sector, so that a power cut may leave the first sectors of the block new
 * and the rest old (ext4 and xfs write an overwritten block in place; only
 * a file system that journals or copies the data would bring the block back
 * whole).  The bytes that change must therefore lie in one aligned sector
 * (and with it in one block of the getter's read).  Small keys near the
 * start of the file do; elsewhere a new key of the old key's length does
 * unless its line crosses a sector boundary, while one of another length
 * moves every line after it: both of those are refused.  Returns 0, or -1 with the old content
 * in the file (a failed write is undone as far as the file takes it; a failed
 * sync leaves the new content, which may not be on the device). */
static int rewrite_in_place(const char *final, const struct stat *old_st, const TextBuf *old,
                            const TextBuf *content)
{
    size_t from, to;
    changed_range(old, content, &from, &to);
    if (from < to && from / DEVICE_SECTOR != (to - 1) / DEVICE_SECTOR)
        return -1;
    /* Not through a link put there since, and never waiting for a FIFO's
     * reader; it must be the very file whose content was read. */
    int fd = open(final, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != old_st->st_dev ||
        st.st_ino != old_st->st_ino) {
        close(fd);
        return -1;
    }
    int cancel = no_cancel();
    int rc = 0;
    if (content->len > old->len &&
        (pad(fd, old->len, content->len) != 0 || sync_to_device(fd) != 0)) {
        cut_back(fd, old->len);
        rc = -1;
    }
    if (rc == 0)
        (void)range_lock(fd, F_WRLCK);
    if (rc == 0 && to > from && write_all(fd, content->data + from, to - from, (off_t)from) != 0) {
        /* Undone with what was there, padding included. */
        char *back = malloc(to - from);
        for (size_t i = from; back != NULL && i < to; i++)
            back[i - from] = padded_at(old, i);
        if (back != NULL)
            (void)write_all(fd, back, to - from, (off_t)from);
        free(back);
        cut_back(fd, old->len);
        rc = -1;
    }
    /* Shorter content: the new bytes are on the device before the cut.  A
     * file system that may commit a new size before the data it holds
     * (ext4 data=writeback) could otherwise keep the cut over the old
     * bytes, a key cut short. */
    if (rc == 0 && content->len < old->len &&
        (sync_to_device(fd) != 0 || ftruncate(fd, (off_t)content->len) != 0))
        rc = -1;
    struct flock unlock = {.l_type = F_UNLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0};
    (void)fcntl(fd, F_OFD_SETLK, &unlock);
    /* The key is stored once it is on the device: a failed sync fails the
     * store, though the new content stays in the file (nothing can take back
     * what the file system may already have written). */
    if (rc == 0 && sync_to_device(fd) != 0)
        rc = -1;
    close(fd);
    restore_cancel(cancel);
    return rc;
}

int ZALIBFileSetKeyValue(const char *path, const char *key, const char *value,
                         const char *line_format)
{
    if (path == NULL || key == NULL || value == NULL || line_format == NULL) {
        ZALIBErrSet(ZALIB_ERR_BAD_PARAMETER);
        return -1;
    }
    int rc = -1, have_old = 0;
    char *final = NULL, *newline = NULL;
    TextBuf old = {0}, content = {0};
    struct stat st;

    final = resolve_final(path);
    newline = format_line(line_format, key, value);
    if (final == NULL || newline == NULL)
        goto out;
    have_old = read_whole_file(final, &old, &st);
    if (have_old < 0 || build_content(&old, key, newline, &content) != 0)
        goto out;
    rc = replace_by_rename(final, have_old ? &st : NULL, &content);
    if (rc > 0)
        rc = have_old ? rewrite_in_place(final, &st, &old, &content) : -1;
out:
    if (rc != 0)
        ZALIBErrSet(ZALIB_ERR_IO);
    free(content.data);
    free(old.data);
    free(newline);
    free(final);
    return rc;
}
