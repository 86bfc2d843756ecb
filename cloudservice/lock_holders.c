/* Who holds the key file's lock, as /proc tells it; see lock_holders.h.  As
 * every C room the library and the tool share, a call returns what it found
 * (0, a pid, or 1 or 0 for a question) or -1 when /proc cannot tell; it
 * logs nothing. */
#define _GNU_SOURCE
#include "lock_holders.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* ---- /proc/PID/stat -------------------------------------------------------- */

int zavo_proc_stat_at(int dir_fd, struct zavo_proc_stat *st)
{
    char buf[1024];
    memset(st, 0, sizeof(*st));
    int fd = openat(dir_fd, "stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    /* "pid (comm) S ...": comm may hold spaces and parentheses. */
    const char *open_paren = strchr(buf, '(');
    const char *close_paren = strrchr(buf, ')');
    if (open_paren == NULL || close_paren == NULL || close_paren < open_paren ||
        close_paren[1] != ' ' || close_paren[2] == '\0')
        return -1;
    size_t len = (size_t)(close_paren - open_paren - 1);
    if (len >= sizeof(st->comm))
        len = sizeof(st->comm) - 1;
    memcpy(st->comm, open_paren + 1, len);
    st->comm[len] = '\0';
    st->state = close_paren[2];
    /* Field 22, the start; the state is field 3. */
    const char *p = close_paren + 2;
    for (int field = 3; field < 22 && p != NULL; field++) {
        p = strchr(p, ' ');
        if (p != NULL)
            p++;
    }
    if (p != NULL && sscanf(p, "%llu", &st->start_ticks) != 1)
        st->start_ticks = 0;
    return 0;
}

/* Whether the thread whose /proc directory is open at dir_fd has ended. */
static int thread_ended(int dir_fd)
{
    struct zavo_proc_stat st;
    return zavo_proc_stat_at(dir_fd, &st) != 0 || st.state == 'Z' || st.state == 'X';
}

int zavo_proc_stat_of(pid_t pid, struct zavo_proc_stat *st)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d", (int)pid);
    int proc_fd = pid > 0 ? open(path, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    int rc = proc_fd >= 0 ? zavo_proc_stat_at(proc_fd, st) : -1;
    if (proc_fd >= 0)
        close(proc_fd);
    if (rc != 0)
        return -1;
    /* That is the main thread's state: one that has ended is a zombie while
     * the process's other threads run on.  Theirs is the process's. */
    if (st->state == 'Z' || st->state == 'X') {
        struct zavo_proc_stat live;
        int thread = zavo_proc_live_thread(pid);
        if (thread >= 0 && zavo_proc_stat_at(thread, &live) == 0)
            st->state = live.state;
        if (thread >= 0)
            close(thread);
    }
    return 0;
}

long zavo_proc_age(const struct zavo_proc_stat *st)
{
    /* The start is counted on the boot-time clock (in a time namespace, the
     * namespace's, as is this clock), in clock ticks. */
    struct timespec now;
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return -1;
    unsigned long long up =
        (unsigned long long)now.tv_sec * (unsigned long long)hz +
        (unsigned long long)now.tv_nsec * (unsigned long long)hz / 1000000000ULL;
    return up >= st->start_ticks ? (long)((up - st->start_ticks) / (unsigned long long)hz) : 0;
}

/* ---- a process's descriptors --------------------------------------------------- */

int zavo_proc_live_thread(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d", (int)pid);
    int proc_fd = pid > 0 ? open(path, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (proc_fd < 0 || !thread_ended(proc_fd))
        return proc_fd;
    int tasks = openat(proc_fd, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(proc_fd);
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
    if (thread >= 0)
        close(thread);
    DIR *dir = fds >= 0 ? fdopendir(fds) : NULL;
    if (dir == NULL && fds >= 0)
        close(fds);
    return dir;
}

/* Whether a process whose /proc directory belongs to `uid` may run a
 * registration of `euid`'s: /proc/PID belongs to the process's effective
 * uid. */
static int trusted_owner(uid_t uid, uid_t euid)
{
    return uid == 0 || uid == euid;
}

/* Whether every uid of the thread whose /proc directory is open at dir_fd,
 * real, effective, saved and file system, is root's or `euid`'s, as a
 * registration of `euid`'s runs.  The effective uid alone does not tell:
 * another user's program that became a set-user-ID root program runs as
 * root, keeping its caller's real uid and every descriptor its caller
 * opened, marked and locked before the execve.  1 yes, 0 no, -1 when it
 * cannot be read. */
static int runs_only_as(int dir_fd, uid_t euid)
{
    int fd = openat(dir_fd, "status", O_RDONLY | O_CLOEXEC);
    FILE *fp = fd >= 0 ? fdopen(fd, "re") : NULL;
    if (fp == NULL) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    char line[256];
    int trusted = -1;
    while (trusted < 0 && fgets(line, sizeof(line), fp) != NULL) {
        unsigned long ids[4];
        if (sscanf(line, "Uid: %lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) != 4)
            continue;
        trusted = 1;
        for (int i = 0; i < 4; i++)
            trusted = trusted && trusted_owner((uid_t)ids[i], euid);
    }
    fclose(fp);
    return trusted;
}

/* What the fdinfo of descriptor `fd` of the process whose /proc directory
 * is open at proc_fd shows: whether it carries ZAVO_LOCK_MARK, and whether
 * it holds a granted exclusive flock.  0, or -1 when it cannot be read. */
static int fd_mark_and_flock(int proc_fd, const char *fd, int *marked, int *flocked)
{
    char name[NAME_MAX + 8], line[256];
    *marked = 0;
    *flocked = 0;
    snprintf(name, sizeof(name), "fdinfo/%s", fd);
    int info = openat(proc_fd, name, O_RDONLY | O_CLOEXEC);
    FILE *fp = info >= 0 ? fdopen(info, "re") : NULL;
    if (fp == NULL) {
        if (info >= 0)
            close(info);
        return -1;
    }
    while (fgets(line, sizeof(line), fp) != NULL) {
        char kind[16], advice[16], mode[16];
        long long pos = -1;
        if (sscanf(line, "pos: %lld", &pos) == 1)
            *marked = pos == ZAVO_LOCK_MARK;
        else if (strncmp(line, "lock:", 5) == 0 &&
                 sscanf(line + 5, "%*s %15s %15s %15s", kind, advice, mode) == 3 &&
                 strcmp(kind, "FLOCK") == 0 && strcmp(mode, "WRITE") == 0)
            *flocked = 1;
    }
    fclose(fp);
    return 0;
}

/* Whether descriptor `fd` of the process whose /proc directory is open at
 * proc_fd lists a granted exclusive flock ("lock:\t1: FLOCK  ADVISORY  WRITE
 * ..."; fdinfo lists only locks that are held, none that wait). */
static int fd_holds_flock(int proc_fd, const char *fd)
{
    int marked, flocked;
    return fd_mark_and_flock(proc_fd, fd, &marked, &flocked) == 0 && flocked;
}

int zavo_proc_runs_registration(pid_t pid, uid_t euid, int flocked, const struct stat *skip)
{
    int proc_fd = zavo_proc_live_thread(pid);
    if (proc_fd < 0)
        return errno == ENOENT || errno == ESRCH ? 0 : -1;
    /* Another user's process runs no registration of euid's, and is not
     * read at all, however many descriptors it has. */
    struct stat owner;
    if (fstat(proc_fd, &owner) != 0 || !trusted_owner(owner.st_uid, euid) ||
        runs_only_as(proc_fd, euid) == 0) {
        close(proc_fd);
        return 0;
    }
    int fds = openat(proc_fd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fds >= 0 ? fdopendir(fds) : NULL;
    if (dir == NULL) {
        int err = errno;
        if (fds >= 0)
            close(fds);
        close(proc_fd);
        /* A process of root that this user may not read is no registration
         * of this user's: each locks only a file of its own uid. */
        return err == EACCES && euid != 0 ? 0 : -1;
    }
    int runs = 0;
    const struct dirent *entry;
    while (!runs && (entry = readdir(dir)) != NULL) {
        struct stat st;
        int marked, holds;
        /* The stat first: only a regular file of euid's is worth its fdinfo. */
        runs = entry->d_name[0] != '.' && fstatat(fds, entry->d_name, &st, 0) == 0 &&
               S_ISREG(st.st_mode) && st.st_uid == euid &&
               (skip == NULL || st.st_dev != skip->st_dev || st.st_ino != skip->st_ino) &&
               fd_mark_and_flock(proc_fd, entry->d_name, &marked, &holds) == 0 && marked &&
               (!flocked || holds);
    }
    closedir(dir);
    close(proc_fd);
    return runs;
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
        holds = entry->d_name[0] != '.' && fstatat(fds, entry->d_name, &st, 0) == 0 &&
                st.st_dev == file->st_dev && st.st_ino == file->st_ino &&
                fd_holds_flock(proc_fd, entry->d_name);
    }
    closedir(dir);
    return holds;
}

/* The descriptor walk of zavo_key_flock_holder: a process other than
 * `except` with a descriptor open on `file` whose fdinfo lists a granted
 * FLOCK WRITE lock; 0 when none can be seen.  Only processes of root and of
 * the file's owner are read (a registration's child is one of them): so a
 * walk costs the same however many processes and descriptors other users
 * keep. */
static pid_t flock_holder_by_descriptors(const struct stat *file, pid_t except)
{
    DIR *proc = opendir("/proc");
    if (proc == NULL)
        return 0;
    pid_t holder = 0;
    const struct dirent *entry;
    while (holder == 0 && (entry = readdir(proc)) != NULL) {
        char *end;
        long pid = strtol(entry->d_name, &end, 10);
        struct stat owner;
        if (pid <= 0 || *end != '\0' || pid == (long)except ||
            fstatat(dirfd(proc), entry->d_name, &owner, 0) != 0 ||
            !trusted_owner(owner.st_uid, file->st_uid))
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

int zavo_proc_has_file_open(pid_t pid, const struct stat *file)
{
    DIR *dir = zavo_proc_fd_dir(pid);
    if (dir == NULL)
        return -1;
    int fds = dirfd(dir);
    int open = 0;
    const struct dirent *entry;
    while (!open && (entry = readdir(dir)) != NULL) {
        struct stat st;
        open = entry->d_name[0] != '.' && fstatat(fds, entry->d_name, &st, 0) == 0 &&
               st.st_dev == file->st_dev && st.st_ino == file->st_ino;
    }
    closedir(dir);
    return open;
}

/* ---- /proc/locks ------------------------------------------------------------------ */

/* One exclusive flock of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234
 * 08:01:5678 0 EOF", or a blocked waiter's "1: -> FLOCK  ADVISORY  WRITE
 * ...", which holds nothing.  Shared flocks and POSIX or OFD locks are
 * no registration's. */
struct exclusive_flock {
    int blocked;
    pid_t pid;
    unsigned long long inode;
};

static int parse_exclusive_flock(const char *line, struct exclusive_flock *f)
{
    const char *fields = strchr(line, ':');
    if (fields == NULL)
        return 0;
    fields++;
    while (*fields == ' ')
        fields++;
    f->blocked = strncmp(fields, "->", 2) == 0;
    if (f->blocked)
        fields += 2;
    char kind[16], advice[16], mode[16];
    int pid = 0;
    f->inode = 0;
    if (sscanf(fields, "%15s %15s %15s %d %*x:%*x:%llu", kind, advice, mode, &pid, &f->inode) !=
            5 ||
        strcmp(kind, "FLOCK") != 0 || strcmp(mode, "WRITE") != 0)
        return 0;
    f->pid = (pid_t)pid;
    return 1;
}

/* Calls `each` on every exclusive flock of /proc/locks until it returns
 * non-zero.  0 when the file was read whole (or `each` stopped it), -1 when
 * it cannot be read. */
static int each_exclusive_flock(int (*each)(const struct exclusive_flock *f, void *arg), void *arg)
{
    FILE *locks = fopen("/proc/locks", "re");
    if (locks == NULL)
        return -1;
    char line[256];
    int stop = 0;
    while (!stop && fgets(line, sizeof(line), locks) != NULL) {
        struct exclusive_flock f;
        if (parse_exclusive_flock(line, &f))
            stop = each(&f, arg);
    }
    int complete = stop || !ferror(locks);
    fclose(locks);
    return complete ? 0 : -1;
}

struct key_flock {
    const struct stat *file;
    pid_t except;
    int *waiters;
    pid_t holder;
};

static int on_key_file(const struct exclusive_flock *f, void *arg)
{
    struct key_flock *k = arg;
    if (f->pid == k->except || f->inode != (unsigned long long)k->file->st_ino ||
        (f->blocked && k->waiters == NULL) || zavo_proc_has_file_open(f->pid, k->file) != 1)
        return 0;
    if (f->blocked) {
        (*k->waiters)++;
    } else if (k->holder == 0) {
        k->holder = f->pid;
    }
    /* Without waiters to count, the holder is all that is asked. */
    return k->holder != 0 && k->waiters == NULL;
}

struct other_registration {
    uid_t euid;
    const struct stat *own;
    pid_t holder;
};

static int on_other_file(const struct exclusive_flock *f, void *arg)
{
    struct other_registration *o = arg;
    if (f->blocked || f->pid <= 0)
        return 0;
    if (zavo_proc_runs_registration(f->pid, o->euid, 1, o->own) == 1)
        o->holder = f->pid;
    return o->holder != 0;
}

pid_t zavo_other_registration_flock(uid_t euid, const struct stat *own)
{
    struct other_registration o = {euid, own, 0};
    if (each_exclusive_flock(on_other_file, &o) != 0)
        return -1;
    return o.holder;
}

pid_t zavo_key_flock_holder(const struct stat *file, pid_t except, int *waiters)
{
    struct key_flock k = {file, except, waiters, 0};
    if (waiters != NULL)
        *waiters = 0;
    if (each_exclusive_flock(on_key_file, &k) != 0)
        return -1;
    return k.holder != 0 ? k.holder : flock_holder_by_descriptors(file, except);
}
