// recorder IMAGE LOG MOUNTPOINT: a FUSE file system of two files.  "image"
// is IMAGE, read and written through; every write reaching it and every
// fsync of it is appended to LOG, in the order the device saw them.  With a
// loop device on "image" (the loop driver turns a block flush into an fsync
// of its backing file) the log holds every block write of a file system and
// every flush point, from which replay builds each state a power cut can
// leave.  A write to "mark" appends a mark, so replay knows what the run on
// top had done by then.
//
// Log records: one type byte, then for 'W' (write) and 'Z' (zeroed range,
// a discard) a little-endian u64 offset and u64 length, and for 'W' the
// data; 'F' (flush) and 'M' (mark, with its u64 length and text) follow.
#define _GNU_SOURCE
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <linux/falloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int image_fd = -1;
static FILE *log_fp;

static int log_record(char type, uint64_t off, uint64_t len, const void *data, size_t n)
{
    if (fputc(type, log_fp) == EOF)
        return -EIO;
    if (type != 'F' && (fwrite(&off, 8, 1, log_fp) != 1 || fwrite(&len, 8, 1, log_fp) != 1))
        return -EIO;
    if (n > 0 && fwrite(data, 1, n, log_fp) != n)
        return -EIO;
    /* The log is read after the run only, but a record must never sit in a
     * buffer while the next one is written by another path. */
    return fflush(log_fp) == 0 ? 0 : -EIO;
}

static int is_image(const char *path)
{
    return strcmp(path, "/image") == 0;
}
static int is_mark(const char *path)
{
    return strcmp(path, "/mark") == 0;
}

static int rec_getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    (void)fi;
    memset(st, 0, sizeof(*st));
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (is_mark(path)) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        return 0;
    }
    if (!is_image(path))
        return -ENOENT;
    struct stat img;
    if (fstat(image_fd, &img) != 0)
        return -errno;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = img.st_size;
    st->st_blocks = img.st_blocks;
    return 0;
}

static int rec_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off,
                       struct fuse_file_info *fi, enum fuse_readdir_flags flags)
{
    (void)off, (void)fi, (void)flags;
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, "image", NULL, 0, 0);
    fill(buf, "mark", NULL, 0, 0);
    return 0;
}

static int rec_open(const char *path, struct fuse_file_info *fi)
{
    if (!is_image(path) && !is_mark(path))
        return -ENOENT;
    /* Every write reaches this program when it is made, none waits in the
     * kernel's cache of this file. */
    fi->direct_io = 1;
    return 0;
}

static int rec_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
    (void)fi;
    if (!is_image(path))
        return 0;
    ssize_t n = pread(image_fd, buf, size, off);
    return n < 0 ? -errno : (int)n;
}

static int rec_write(const char *path, const char *buf, size_t size, off_t off,
                     struct fuse_file_info *fi)
{
    (void)fi;
    if (is_mark(path)) {
        int rc = log_record('M', 0, size, buf, size);
        return rc < 0 ? rc : (int)size;
    }
    ssize_t n = pwrite(image_fd, buf, size, off);
    if (n < 0)
        return -errno;
    int rc = log_record('W', (uint64_t)off, (uint64_t)n, buf, (size_t)n);
    return rc < 0 ? rc : (int)n;
}

static int rec_fsync(const char *path, int datasync, struct fuse_file_info *fi)
{
    (void)datasync, (void)fi;
    return is_image(path) ? log_record('F', 0, 0, NULL, 0) : 0;
}

static int rec_fallocate(const char *path, int mode, off_t off, off_t len,
                         struct fuse_file_info *fi)
{
    (void)fi;
    if (!is_image(path))
        return -EOPNOTSUPP;
    if (fallocate(image_fd, mode, off, len) != 0)
        return -errno;
    /* A discard: the range reads as zeroes from here on. */
    if (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
        return log_record('Z', (uint64_t)off, (uint64_t)len, NULL, 0);
    return 0;
}

static int rec_truncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    (void)fi, (void)size;
    return is_mark(path) ? 0 : -EPERM;
}

static const struct fuse_operations ops = {
    .getattr = rec_getattr,
    .readdir = rec_readdir,
    .open = rec_open,
    .read = rec_read,
    .write = rec_write,
    .fsync = rec_fsync,
    .fallocate = rec_fallocate,
    .truncate = rec_truncate,
};

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: recorder IMAGE LOG MOUNTPOINT\n");
        return 2;
    }
    image_fd = open(argv[1], O_RDWR | O_CLOEXEC);
    log_fp = fopen(argv[2], "we");
    if (image_fd < 0 || log_fp == NULL) {
        perror("recorder");
        return 1;
    }
    /* One thread, in the foreground: the log's order is the order in which
     * the kernel handed the requests over. */
    char *fargv[] = {argv[0], "-f", "-s", "-o", "default_permissions", argv[3], NULL};
    return fuse_main(6, fargv, &ops, NULL);
}
