// Key-value files: lines name="value" (or name=value), read and replaced.
#define _GNU_SOURCE
#include "zalib.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Splits one line (without its line end) into name and value; returns 1 and
 * points value and value_len at the value when the line's name is `key`. */
static int line_matches(const char *line, size_t len, const char *key,
                        const char **value, size_t *value_len)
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
     * a value that itself holds quotes reads back as it was written. */
    if (vlen >= 2 && v[0] == '"' && v[vlen - 1] == '"') {
        v++;
        vlen -= 2;
    }
    *value = v;
    *value_len = vlen;
    return 1;
}

/* Strips "\n", or "\r\n" from a file edited elsewhere. */
static size_t strip_line_end(const char *line, size_t len)
{
    if (len > 0 && line[len - 1] == '\n')
        len--;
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

/* Looks for `key` in the lines of an in-memory file. */
static int scan_lines(const char *data, size_t len, const char *key, char *buf, int size)
{
    const char *p = data, *end = data + len;
    while (p < end) {
        const char *nl = memchr(p, '\n', (size_t)(end - p));
        size_t line_len = nl ? (size_t)(nl - p) + 1 : (size_t)(end - p);
        const char *value;
        size_t vlen;
        if (line_matches(p, strip_line_end(p, line_len), key, &value, &vlen)) {
            copy_value(value, vlen, buf, size);
            return 1;
        }
        p += line_len;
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
    ssize_t got;
    int result = 0;
    while (result == 0 && (got = getline(&line, &cap, fp)) >= 0) {
        const char *value;
        size_t vlen;
        if (line_matches(line, strip_line_end(line, (size_t)got), key, &value, &vlen)) {
            copy_value(value, vlen, buf, size);
            result = 1;
        }
    }
    /* getline also stops when it cannot grow its buffer: only the end of
     * the file means the key is not there. */
    if (result == 0 && !feof(fp))
        result = -1;
    free(line);
    fclose(fp);
    return result;
}

int ZALIBFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flag)
{
    (void)flag;
    if (path == NULL || key == NULL || buf == NULL || size <= 0) {
        ZALIBErrSet(ZALIB_ERR_BAD_PARAMETER);
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ZALIBErrSet(errno == ENOENT ? ZALIB_ERR_NOT_FOUND : ZALIB_ERR_IO);
        return -1;
    }
    /* Device files are a few lines: one read on the stack, no allocation.
     * A read of a regular file that returns less than asked has reached the
     * end, so the usual small file costs a single read. */
    char small[4096];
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

static int text_append(TextBuf *t, const char *s, size_t n)
{
    if (t->len + n + 1 > t->cap) {
        size_t cap = t->cap ? t->cap : 256;
        while (cap < t->len + n + 1)
            cap *= 2;
        char *p = realloc(t->data, cap);
        if (p == NULL)
            return -1;
        t->data = p;
        t->cap = cap;
    }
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

/* The new content: the old lines with the first line of `key` replaced by
 * `newline`, or `newline` appended. */
static int build_content(const char *path, const char *key, const char *newline, TextBuf *out)
{
    FILE *fp = fopen(path, "re");
    if (fp == NULL) {
        if (errno != ENOENT)
            return -1;
        return text_append(out, newline, strlen(newline));
    }
    char *line = NULL;
    size_t cap = 0;
    ssize_t got;
    int replaced = 0, rc = 0;
    while (rc == 0 && (got = getline(&line, &cap, fp)) >= 0) {
        const char *value;
        size_t vlen;
        size_t len = strip_line_end(line, (size_t)got);
        if (!replaced && line_matches(line, len, key, &value, &vlen)) {
            rc = text_append(out, newline, strlen(newline));
            replaced = 1;
        } else {
            rc = text_append(out, line, (size_t)got);
            if (rc == 0 && line[got - 1] != '\n')
                rc = text_append(out, "\n", 1);
        }
    }
    /* getline also stops when it cannot grow its buffer: a copy that ends
     * before the end of the file would lose the lines after it. */
    if (rc == 0 && !feof(fp))
        rc = -1;
    free(line);
    fclose(fp);
    if (rc == 0 && !replaced)
        rc = text_append(out, newline, strlen(newline));
    return rc;
}

static int write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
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

int ZALIBFileSetKeyValue(const char *path, const char *key, const char *value,
                         const char *line_format)
{
    if (path == NULL || key == NULL || value == NULL || line_format == NULL) {
        ZALIBErrSet(ZALIB_ERR_BAD_PARAMETER);
        return -1;
    }
    int rc = -1, fd = -1, dir_fd = -1;
    char *newline = NULL, *tmp = NULL;
    TextBuf content = {0};
    struct stat st;
    int have_old = stat(path, &st) == 0;

    newline = format_line(line_format, key, value);
    if (newline == NULL || build_content(path, key, newline, &content) != 0)
        goto out;
    if (asprintf(&tmp, "%s.tmp.XXXXXX", path) < 0) {
        tmp = NULL;
        goto out;
    }
    fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) {
        free(tmp);
        tmp = NULL;
        goto out;
    }
    if (fchmod(fd, have_old ? (st.st_mode & 07777) : 0600) != 0)
        goto out;
    if (have_old && (st.st_uid != geteuid() || st.st_gid != getegid()) &&
        fchown(fd, st.st_uid, st.st_gid) != 0)
        goto out;
    if (write_all(fd, content.data ? content.data : "", content.len) != 0 || fsync(fd) != 0)
        goto out;
    if (close(fd) != 0) {
        fd = -1;
        goto out;
    }
    fd = -1;
    /* Everything that can fail comes before the rename, so a failure always
     * leaves the old file; once renamed, the new file is the file. */
    dir_fd = open_parent_dir(path);
    if (dir_fd < 0 || rename(tmp, path) != 0)
        goto out;
    free(tmp);
    tmp = NULL;
    rc = 0;
    /* The rename is durable once the directory is; if that sync fails the
     * new file is in place all the same, and nothing can undo it. */
    (void)fsync(dir_fd);
out:
    if (fd >= 0)
        close(fd);
    if (dir_fd >= 0)
        close(dir_fd);
    if (tmp != NULL) {
        unlink(tmp);
        free(tmp);
    }
    if (rc != 0)
        ZALIBErrSet(ZALIB_ERR_IO);
    free(content.data);
    free(newline);
    return rc;
}
