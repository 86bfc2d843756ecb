// syncfail_fs BACKING CONTROL MOUNTPOINT: BACKING's files at MOUNTPOINT
// (a FUSE file system, in the foreground), whose fsync fails with EIO while
// CONTROL/file exists and whose directory fsync fails while CONTROL/dir
// does: the storage that reports a failed write-back, for the key store's
// tests.  Everything else is passed through as it is.
#define _GNU_SOURCE
// This must stand before the include of fuse.h, which picks the API by it: the libfuse 3 one,
// where getattr, chmod, chown, truncate and utimens also take a fuse_file_info and the readdir
// filler takes flags.
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// Opened once in main before fuse_main runs and kept until the process ends. Path operations
// resolve names against this descriptor, so a relative BACKING is looked up only once, at the
// start.
static int backing = -1;
static const char *control;

/* The path relative to BACKING: "." for the root. */
static const char *rel(const char *path)
{
    // FUSE paths start with a slash, and the *at calls ignore their directory descriptor for an
    // absolute path, so the slash has to go: "/a/b" gives "a/b". The result points into path and
    // is not to be freed.
    return path[1] == '\0' ? "." : path + 1;
}

// Looked up anew on each call, so a test turns a failure on or off under a mounted file system by
// creating or removing the file.
static int failing(const char *what)
{
    char p[PATH_MAX];
    snprintf(p, sizeof(p), "%s/%s", control, what);
    return access(p, F_OK) == 0;
}

// FUSE handlers report an error as a negative errno. No other call may come between the failed one
// and this, or errno could be another's. Reads and writes do without it because their byte count
// must survive.
static int res(int rc)
{
    return rc < 0 ? -errno : 0;
}

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    // With a handle the open descriptor is used, which still reaches the file after it was renamed
    // or unlinked; the same choice is made in the other handlers that get an optional fi.
    if (fi != NULL)
        return res(fstat((int)fi->fh, st));
    // A symbolic link is described itself, not its target: the kernel follows links on its own,
    // through fs_readlink.
    return res(fstatat(backing, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

static int fs_readlink(const char *path, char *buf, size_t size)
{
    // readlinkat adds no terminator, so one byte is kept for it: with size 256 at most 255 bytes
    // are read, and a longer target is cut.
    ssize_t n = readlinkat(backing, rel(path), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

static int fs_mkdir(const char *path, mode_t mode)
{
    return res(mkdirat(backing, rel(path), mode));
}
static int fs_unlink(const char *path)
{
    return res(unlinkat(backing, rel(path), 0));
}
static int fs_rmdir(const char *path)
{
    return res(unlinkat(backing, rel(path), AT_REMOVEDIR));
}

static int fs_symlink(const char *target, const char *path)
{
    // The target is the link's text and is stored unchanged; only the link's own path is made
    // relative to BACKING.
    return res(symlinkat(target, backing, rel(path)));
}

static int fs_rename(const char *from, const char *to, unsigned int flags)
{
    return res(renameat2(backing, rel(from), backing, rel(to), flags));
}

static int fs_chmod(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    if (fi != NULL)
        return res(fchmod((int)fi->fh, mode));
    return res(fchmodat(backing, rel(path), mode, 0));
}

static int fs_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi)
{
    if (fi != NULL)
        return res(fchown((int)fi->fh, uid, gid));
    return res(fchownat(backing, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int fs_truncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    if (fi != NULL)
        return res(ftruncate((int)fi->fh, size));
    // There is no truncate call relative to a directory descriptor, so the file is opened for
    // writing just for this. The result is taken before close, which may change errno.
    int fd = openat(backing, rel(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    int rc = res(ftruncate(fd, size));
    close(fd);
    return rc;
}

static int fs_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi)
{
    if (fi != NULL)
        return res(futimens((int)fi->fh, tv));
    return res(utimensat(backing, rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

static int fs_open(const char *path, struct fuse_file_info *fi)
{
    int fd = openat(backing, rel(path), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    // The descriptor lives in fi->fh until fs_release closes it; reads, writes and fsync work on
    // it and ignore the path.
    fi->fh = (uint64_t)fd;
    return 0;
}

static int fs_create(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    int fd = openat(backing, rel(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int fs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
    (void)path;
    ssize_t n = pread((int)fi->fh, buf, size, off);
    return n < 0 ? -errno : (int)n;
}

static int fs_write(const char *path, const char *buf, size_t size, off_t off,
                    struct fuse_file_info *fi)
{
    (void)path;
    ssize_t n = pwrite((int)fi->fh, buf, size, off);
    return n < 0 ? -errno : (int)n;
}

static int fs_release(const char *path, struct fuse_file_info *fi)
{
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int fs_fsync(const char *path, int datasync, struct fuse_file_info *fi)
{
    (void)path, (void)datasync;
    // Checked before the real fsync, so a failing call does not push the data to BACKING's storage
    // either. An fdatasync arrives here too and gets a full fsync.
    if (failing("file"))
        return -EIO;
    return res(fsync((int)fi->fh));
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off,
                      struct fuse_file_info *fi, enum fuse_readdir_flags flags)
{
    (void)off, (void)fi, (void)flags;
    int fd = openat(backing, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    // From here the stream owns fd and closedir closes it; only when fdopendir fails must fd be
    // closed by hand.
    DIR *d = fdopendir(fd);
    if (d == NULL) {
        close(fd);
        return -errno;
    }
    // Offset 0 in each fill tells FUSE that the whole directory comes in one pass, which is why
    // off can be ignored.
    for (struct dirent *e; (e = readdir(d)) != NULL;)
        fill(buf, e->d_name, NULL, 0, 0);
    closedir(d);
    return 0;
}

static int fs_fsyncdir(const char *path, int datasync, struct fuse_file_info *fi)
{
    (void)path, (void)datasync, (void)fi;
    return failing("dir") ? -EIO : 0;
}

static const struct fuse_operations ops = {
    .getattr = fs_getattr,
    .readlink = fs_readlink,
    .mkdir = fs_mkdir,
    .unlink = fs_unlink,
    .rmdir = fs_rmdir,
    .symlink = fs_symlink,
    .rename = fs_rename,
    .chmod = fs_chmod,
    .chown = fs_chown,
    .truncate = fs_truncate,
    .utimens = fs_utimens,
    .open = fs_open,
    .create = fs_create,
    .read = fs_read,
    .write = fs_write,
    .release = fs_release,
    .fsync = fs_fsync,
    .readdir = fs_readdir,
    .fsyncdir = fs_fsyncdir,
};

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: syncfail_fs BACKING CONTROL MOUNTPOINT\n");
        return 2;
    }
    backing = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing < 0) {
        perror("syncfail_fs");
        return 1;
    }
    control = argv[2];
    // Foreground, one thread, and permission checks by the kernel from the reported modes, since
    // the handlers themselves act with this process's rights. The count of 6 leaves out the
    // closing NULL.
    char *fargv[] = {argv[0], "-f", "-s", "-o", "default_permissions", argv[3], NULL};
    return fuse_main(6, fargv, &ops, NULL);
}
