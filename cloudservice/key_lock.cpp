// The key file's device-wide lock: the waits for the semaphore and the
// flock, lock and unlock, and the checks of who holds what; the semaphore
// set itself is found and made in key_lock_set.cpp.  See key_lock.h.
// Every step returns 0 (1 or 0 where it answers a question) or a negative
// errno, the failed step recorded in the caller's LockFailure; what it
// notes and goes on after, it logs.
#include "key_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "cloudservice_log.h"
#include "device_facts.h"
#include "key_lock_set.h"
#include "key_path.h"
#include "lock_holders.h"

namespace {

// The register and validate operations log under one name, whichever room
// the line comes from: the man pages and the tool's table know them so.
constexpr char kLogSource[] = "register_api_key";

// How often a waiter checks who holds what, and how long a flock holder
// may keep a caller that holds the semaphore waiting before it is named.
constexpr time_t kLockSliceSeconds = 1;
// How long at most a pending cancel waits in a semaphore wait.
constexpr long kCancelSliceNs = 100L * 1000 * 1000;
// The longest pause between two tries of a busy flock.
constexpr long kFlockPauseMaxNs = 50L * 1000 * 1000;
// A registration gives the semaphore back a moment before its flock; one
// held this much longer is no such moment, however loaded the device (on
// two emulated cores with 512 callers, seconds were seen).
constexpr time_t kForeignFlockSeconds = 10;

void HonourCancel(const ApiKeyFileLockState *lock)
{
    if (lock->cancel != nullptr)
        lock->cancel->Honour();
}

// 1 when fd names the file at path now, 0 when the path names another file
// or none (or none the key store may use: the open that follows says why),
// -errno when that cannot be told.
int NamesFileAtPath(int fd, const char *path)
{
    struct stat held, current;
    if (fstat(fd, &held) != 0)
        return -errno;
    zavo_key_path kp;
    if (zavo_resolve_key_path(path, geteuid(), &kp) != 0) {
        if (kp.result != ZAVO_KEY_PATH_FAILED || kp.err == ENOENT)
            return 0;
        return -kp.err;
    }
    int rc = fstatat(kp.dir_fd, kp.path + kp.name_at, &current, AT_SYMLINK_NOFOLLOW);
    int err = errno;
    zavo_key_path_close(&kp);
    if (rc != 0)
        return err == ENOENT ? 0 : -err;
    return held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

int OpenKeyFile(const char *path, ApiKeyFileLockState *lock)
{
    // Close-on-exec: a program another thread starts must not inherit the
    // descriptor, and with it the file lock.  Only the caller's own regular
    // file: the store that follows writes it.
    // A refusal is kept whole in lock->why, for the operation's line (only
    // ever called within ApiKeyFileLock, which sets it).
    zavo_key_path &kp = lock->why->path;
    lock->fd = -1;
    if (zavo_resolve_key_path(path, geteuid(), &kp) == 0)
        lock->fd = zavo_open_key_file(&kp, O_RDWR | O_CREAT, geteuid());
    zavo_key_path_close(&kp);
    // The mark that shows this descriptor to be a registration's, to every
    // other caller, wherever its file goes (see ZAVO_LOCK_MARK).  Nothing
    // reads or writes the key file through this descriptor's position.
    if (lock->fd >= 0 && lseek(lock->fd, ZAVO_LOCK_MARK, SEEK_SET) == ZAVO_LOCK_MARK)
        return 0;
    if (lock->fd >= 0) {
        int err = errno;
        (void)close(lock->fd);
        lock->fd = -1;
        return LockFail(lock, LockStep::kOpenFile, err);
    }
    if (kp.result == ZAVO_KEY_PATH_FAILED)
        return LockFail(lock, LockStep::kOpenFile, kp.err);
    return LockFail(lock, LockStep::kKeyPath, EACCES);
}

void CloseKeyFile(ApiKeyFileLockState *lock)
{
    if (lock->fd >= 0)
        (void)close(lock->fd);
    lock->fd = -1;
    lock->file_locked = false;
}

timespec Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

timespec SecondsFromNow(time_t seconds)
{
    timespec t = Now();
    t.tv_sec += seconds;
    return t;
}

// Time left from now until `until`, never negative.
timespec Until(const timespec &until)
{
    timespec now = Now();
    timespec left = {until.tv_sec - now.tv_sec, until.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_sec--;
        left.tv_nsec += 1000000000L;
    }
    if (left.tv_sec < 0)
        left = {0, 0};
    return left;
}

bool Passed(const timespec &until)
{
    timespec left = Until(until);
    return left.tv_sec == 0 && left.tv_nsec == 0;
}

// Whether the process that last lowered the count is shown to hold no
// registration.  Every caller of the lock opens the key file before it
// waits for the semaphore and keeps that descriptor, marked (see
// ZAVO_LOCK_MARK) and close-on-exec, until it has given the lock back; so a
// holder that is running the library has a marked descriptor.  One that is
// gone, or that has none, is no registration: typically a program a
// registering thread's process became by execve, which keeps the semaphore
// (SEM_UNDO survives execve) and lost the descriptor, whatever files of its
// own it locks.  A pid this namespace cannot see (0), this process itself
// (a thread of it is registering: an execve would have ended this thread
// too), and a holder whose descriptors cannot be read show nothing.
bool HoldsNoRegistration(pid_t pid)
{
    if (pid <= 0 || pid == getpid())
        return false;
    return zavo_proc_runs_registration(pid, geteuid(), 0, nullptr) == 0;
}

// Another process that holds an exclusive flock on fd's file, or 0 when none
// can be told (see zavo_key_flock_holder).
pid_t FlockHolder(int fd)
{
    struct stat file;
    if (fstat(fd, &file) != 0)
        return 0;
    pid_t holder = zavo_key_flock_holder(&file, getpid(), nullptr);
    return holder > 0 ? holder : 0;
}

// Tries the key file's flock without waiting, on a descriptor opened for
// this try (the file may have been replaced since the last one), which the
// waiter then keeps open.  1 when it was free (and is now held, in lock), 0
// when someone holds it, -errno when it failed (recorded in lock->why).
int TryKeyFileLock(const char *path, ApiKeyFileLockState *lock)
{
    CloseKeyFile(lock);
    int rc = OpenKeyFile(path, lock);
    if (rc != 0)
        return rc;
    if (flock(lock->fd, LOCK_EX | LOCK_NB) == 0) {
        lock->file_locked = true;
        return 1;
    }
    if (errno == EWOULDBLOCK)
        return 0;
    return LockFail(lock, LockStep::kFlock, errno);
}

// A semaphore can be held by a program that takes no flock at all: SEM_UNDO
// adjustments survive execve, so a program another thread of a registering
// process starts keeps the semaphore until it exits, while the flock went
// with the close-on-exec descriptor.  Checked once a slice: 1 when, at two
// checks in a row, the count was held by the same process, the flock was
// free, and that process was shown to hold no registration (two, as a
// holder that has just passed the semaphore has its flock a moment later;
// the same, as on a busy device the count changes hands between checks);
// the flock is then held, and the lock goes on under it alone.  0 to wait
// on; -errno when it failed.  *idle_holder keeps the process judged idle at
// the last check (0: none).
int SemaphoreHolderIdle(const char *path, ApiKeyFileLockState *lock, pid_t *idle_holder)
{
    int free_now = TryKeyFileLock(path, lock);
    if (free_now < 0)
        return free_now;
    pid_t holder = semctl(lock->semid, kSemCount, GETPID);
    bool held = semctl(lock->semid, kSemCount, GETVAL) == 0;
    bool idle = free_now == 1 && held && HoldsNoRegistration(holder);
    if (idle && holder == *idle_holder) {
        CS_LOG(LOG_ERR, CS_MSG_SEM_WEDGED, static_cast<int>(holder));
        return 1;
    }
    *idle_holder = idle ? holder : 0;
    if (free_now == 1) {
        (void)flock(lock->fd, LOCK_UN);
        lock->file_locked = false;
    }
    return 0;
}

// Lowers the count (SEM_UNDO: the kernel gives a dead holder's count back),
// waiting in slices: a pending cancel acts between two (neither semtimedop
// nor flock is a cancellation point), and once a kLockSliceSeconds the
// holder is checked (SemaphoreHolderIdle).  0 with the semaphore held, or
// with the flock alone; -1 after a log line.
int WaitForSemaphore(const char *path, ApiKeyFileLockState *lock)
{
    pid_t idle_holder = 0;
    timespec next_check = SecondsFromNow(kLockSliceSeconds);
    while (lock->semid >= 0) {
        HonourCancel(lock);
        struct sembuf op;
        op.sem_num = kSemCount;
        op.sem_op = -1;
        op.sem_flg = SEM_UNDO;
        timespec slice = Until(next_check);
        if (slice.tv_sec > 0 || slice.tv_nsec > kCancelSliceNs)
            slice = {0, kCancelSliceNs};
        if (semtimedop(lock->semid, &op, 1, &slice) == 0) {  // model: TakeCount
            lock->semaphore_held = true;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (IdNamesNoSet(errno)) {
            // Removed under this waiter: wait on the one that replaces it.
            int rc = ObtainSemaphore(lock);
            if (rc < 0)
                return rc;
            continue;
        }
        if (errno != EAGAIN)
            return LockFail(lock, LockStep::kSemop, errno);
        if (!Passed(next_check))
            continue;
        next_check = SecondsFromNow(kLockSliceSeconds);
        int idle = SemaphoreHolderIdle(path, lock, &idle_holder);
        if (idle != 0)
            return idle < 0 ? idle : 0;
    }
    return 0;  // no set to be had: the flock alone
}

// Takes the flock on lock->fd, trying it without blocking at growing pauses
// (at most kFlockPauseMaxNs) so a pending cancel can act between tries.  A
// caller that holds the semaphore waits here only for a registration that
// gave the semaphore back a moment ago: a holder that keeps the flock past
// kForeignFlockSeconds is no registration under the semaphore (any user who
// may open the key file can flock it) and is named once.  0, or -1 after a
// log line.
int WaitForFlock(ApiKeyFileLockState *lock)
{
    timespec name_after = SecondsFromNow(kForeignFlockSeconds);
    bool named = false;
    long pause_ns = 1000 * 1000;
    for (;;) {
        if (flock(lock->fd, LOCK_EX | LOCK_NB) == 0) {  // model: TakeFlock
            lock->file_locked = true;
            return 0;
        }
        if (errno != EWOULDBLOCK)
            return LockFail(lock, LockStep::kFlock, errno);
        if (!named && lock->semaphore_held && Passed(name_after)) {
            pid_t holder = FlockHolder(lock->fd);
            if (holder > 0) {
                CS_LOG(LOG_ERR, CS_MSG_FLOCK_FOREIGN, static_cast<int>(holder));
                named = true;
            }
            // Finding nobody walked every process: not again before a slice.
            name_after = SecondsFromNow(kLockSliceSeconds);
        }
        HonourCancel(lock);
        timespec pause = {0, pause_ns};
        (void)nanosleep(&pause, nullptr);
        pause_ns = pause_ns * 2 > kFlockPauseMaxNs ? kFlockPauseMaxNs : pause_ns * 2;
    }
}

// With the flock of the file at the path held: whether no other
// registration holds the flock of a file it locked before the path changed
// (removed, renamed over or re-linked since), which the semaphore, when
// there is one, keeps from happening, and which the flock alone cannot see.
// Such a registration is told by its descriptor's mark, wherever its file
// now is.  1 when none does; 0 when one does, which is named once in
// *named_other; -errno when it failed.  When /proc/locks cannot be read, the
// flock alone tells.
int ProveSoleHolder(ApiKeyFileLockState *lock, pid_t *named_other)
{
    struct stat own;
    if (fstat(lock->fd, &own) != 0)
        return LockFail(lock, LockStep::kStatFile, errno);
    pid_t other = zavo_other_registration_flock(geteuid(), &own);
    if (other <= 0)
        return 1;
    if (*named_other != other)
        CS_LOG(LOG_ERR, CS_MSG_FLOCK_OTHER_FILE, static_cast<int>(other));
    *named_other = other;
    return 0;
}

// The flock on the file at the path.  The key may be stored by replacing the
// file, so after waiting the lock checks that its descriptor still names the
// file at the path; one that locked a replaced file opens and locks again.
// One that holds the flock of the file at the path while another
// registration still holds that of the file it replaced gives it back and
// tries again a slice later.
int LockFileAtPath(const char *path, ApiKeyFileLockState *lock)
{
    pid_t named_other = 0;
    for (;;) {
        int rc = lock->fd < 0 ? OpenKeyFile(path, lock) : 0;
        if (rc == 0 && !lock->file_locked)
            rc = WaitForFlock(lock);
        if (rc != 0)
            return rc;
        int same = NamesFileAtPath(lock->fd, path);
        if (same < 0)
            return LockFail(lock, LockStep::kStatFile, -same);
        if (same == 1) {
            int sole = ProveSoleHolder(lock, &named_other);
            if (sole != 0)
                return sole < 0 ? sole : 0;
            (void)flock(lock->fd, LOCK_UN);
            lock->file_locked = false;
            HonourCancel(lock);
            timespec pause = {0, kCancelSliceNs};
            (void)nanosleep(&pause, nullptr);
            continue;
        }
        (void)flock(lock->fd, LOCK_UN);
        CloseKeyFile(lock);
    }
}

}  // namespace

int ApiKeyFileLock(const char *path, ApiKeyFileLockState *lock, LockFailure *why)
{
    lock->why = why;
    int rc = ObtainSemaphore(lock);
    int obtained = rc;
    // The key file is open from before the wait to the unlock: that
    // descriptor is what shows a holder to run the library (see
    // HoldsNoRegistration).
    if (rc >= 0)
        rc = OpenKeyFile(path, lock);
    if (rc == 0 && obtained == 0)
        rc = WaitForSemaphore(path, lock);
    if (rc == 0)
        rc = LockFileAtPath(path, lock);
    lock->why = nullptr;
    return rc;
}

int CheckLockedFileAtPath(const ApiKeyFileLockState *lock, const char *path)
{
    int same = NamesFileAtPath(lock->fd, path);
    if (same == 1)
        return 0;
    return same == 0 ? -ESTALE : same;
}

namespace {

// 0, or -1 with what failed in *semop_err and *flock_err (0 where nothing
// did).
int ApiKeyFileUnlock(ApiKeyFileLockState *lock, int *semop_err, int *flock_err)
{
    int result = 0;
    *semop_err = 0;
    *flock_err = 0;
    // The flock is given back explicitly on every path: closing this
    // descriptor would not end it while a process the caller forked
    // meanwhile shares the descriptor.
    // The flock goes before the count: a waiter the count lets in must not
    // find this holder's flock still on a file the key path no longer names
    // and take it for a registration under way elsewhere.  The descriptor
    // stays open until both are given back, so no waiter judges this holder
    // idle in between.
    if (lock->file_locked && flock(lock->fd, LOCK_UN) != 0) {  // model: GiveFlock
        *flock_err = errno;
        result = -1;
    }
    if (lock->semaphore_held) {
        int raised = RaiseCount(lock->semid);
        if (raised != 0) {
            *semop_err = -raised;
            result = -1;
        }
        lock->semaphore_held = false;
    }
    CloseKeyFile(lock);
    return result;
}

}  // namespace

LockGuard::~LockGuard()
{
    // The unlock's outcome is decided here, on the operation's way out: its
    // line is logged here too.
    int semop_err, flock_err;
    if (ApiKeyFileUnlock(&state_, &semop_err, &flock_err) == 0)
        return;
    if (semop_err != 0)
        CS_LOG(LOG_ERR, CS_MSG_SEMOP, semop_err);
    if (flock_err != 0)
        CS_LOG(LOG_ERR, CS_MSG_FLOCK, flock_err);
    CS_LOG(LOG_ERR, "unlock failed");
}
