/* Who holds the key file's lock, as /proc tells it: the one reader of
 * /proc/locks, of /proc/PID/stat and of a process's descriptors.  The
 * library's waits and the zavo-apikey tool's status both ask here, so the
 * tool names the holder the library would, by the library's rule: a holder
 * holds an exclusive (WRITE) flock, and a flock is on the key file when a
 * descriptor of its holder names that file by device and inode.  It logs
 * nothing and keeps no state. */
#ifndef ZAVO_LOCK_HOLDERS_H
#define ZAVO_LOCK_HOLDERS_H

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A thread as its /proc/.../stat line tells it. */
struct zavo_proc_stat {
    char comm[32];                  /* its name, cut to fit */
    char state;                     /* R, S, D, T, t, Z, X, ... */
    unsigned long long start_ticks; /* field 22: its start, in clock ticks after boot */
};

/* The stat line of the thread whose /proc directory is open at dir_fd.
 * 0, or -1 when it cannot be read or parsed. */
int zavo_proc_stat_at(int dir_fd, struct zavo_proc_stat *st);

/* Process `pid` as /proc/PID/stat tells it, but with the state of a live
 * thread of it when its main thread has ended (the main thread then shows a
 * zombie's state while the other threads run on).  0, or -1 when it is gone
 * or cannot be read. */
int zavo_proc_stat_of(pid_t pid, struct zavo_proc_stat *st);

/* Seconds since the thread `st` describes started, by the boot-time clock
 * (which neither a change of the date nor a suspension moves back), or -1. */
long zavo_proc_age(const struct zavo_proc_stat *st);

/* The /proc directory of a live thread of process `pid`, opened O_PATH, or
 * -1: its own while its main thread runs, else another thread's under
 * task/.  A process whose main thread has ended (pthread_exit) lists no
 * descriptor under /proc/PID/fd and shows that thread's state, a zombie's,
 * in /proc/PID/stat, while its other threads hold its files and run on. */
int zavo_proc_live_thread(pid_t pid);

/* The descriptor directory (fd/) of a live thread of process `pid`, open
 * for readdir (its dirfd() names the entries), or NULL when it cannot be
 * read (gone, or another user's to one who is not root). */
DIR *zavo_proc_fd_dir(pid_t pid);

/* Whether process `pid` has a descriptor open on the file `file` describes
 * (same device and inode): 1 yes, 0 no, -1 when its descriptors cannot be
 * read. */
int zavo_proc_has_file_open(pid_t pid, const struct stat *file);

/* The file position every descriptor of the key-file lock carries, from
 * its open to its close: the one mark of a registration that no other
 * program's descriptor has by chance (a key file is a few hundred bytes
 * long), that stays with the open file however its path changes, and that
 * a forked child shares.  /proc/PID/fdinfo shows it as "pos:". */
#define ZAVO_LOCK_MARK 0x5A41504BLL

/* Whether process `pid` runs a registration of uid `euid`: it is a process
 * every uid of which (real, effective, saved, file system) is root's or
 * `euid`'s, and has a descriptor that carries ZAVO_LOCK_MARK on
 * a regular file of `euid` (the only files a registration of `euid` locks);
 * with `flocked`, one that holds an exclusive flock too.  `skip`, when not
 * NULL, is a file whose descriptors do not count.  1 yes, 0 no (also for a
 * process gone, or one another user's that `euid` may not read: no
 * registration of `euid` is), -1 when its descriptors cannot be read. */
int zavo_proc_runs_registration(pid_t pid, uid_t euid, int flocked, const struct stat *skip);

/* A process that holds an exclusive flock, as /proc/locks names it, on a
 * file other than `own` through a descriptor that carries ZAVO_LOCK_MARK (a
 * registration of `euid` that locked the key file before its path
 * changed); 0 when none, -1 when /proc/locks cannot be read.  Only the
 * takers /proc/locks names are looked at, so it costs the same whatever
 * other users run.  A taker in a PID namespace this one cannot see (listed
 * as pid 0) cannot be told. */
pid_t zavo_other_registration_flock(uid_t euid, const struct stat *own);

/* The process other than `except` that holds an exclusive flock on the file
 * `file` describes (as stat reports it through the key file's path): 0 when
 * none can be told, -1 when /proc/locks cannot be read.  /proc/locks names
 * the inode by the device of the file system that holds it (under an
 * overlay, not the one stat reports), so a lock on that inode number is the
 * key file's when its taker has a descriptor on the file.  A flock whose
 * taker has ended is not in /proc/locks at all, though a process that
 * shares its descriptor (one the taker forked) holds it: then the holder is
 * found by walking every process's descriptors, which is a fallback, not a
 * poll.  `waiters`, when not NULL, counts the callers blocked on that flock
 * by the same rule. */
pid_t zavo_key_flock_holder(const struct stat *file, pid_t except, int *waiters);

#ifdef __cplusplus
}
#endif

#endif
