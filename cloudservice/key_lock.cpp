// The key file's device-wide lock: its semaphore set's search, the waits
// for the semaphore and the flock, lock and unlock, and the checks of who
// holds what.  See key_lock.h.
#include "key_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cloudservice_log.h"
#include "device_facts.h"
#include "key_path.h"
#include "lock_holders.h"

namespace {

// The register and validate operations log under one name, whichever room
// the line comes from: the man pages and the tool's table know them so.
constexpr char kLogSource[] = "register_api_key";
constexpr key_t kApiKeyLockSemKey = ZAVO_LOCK_SEM_KEY;

constexpr unsigned short kSemCount = ZAVO_LOCK_SEM_COUNT;
constexpr unsigned short kSemReady = ZAVO_LOCK_SEM_READY;
constexpr int kSemSetSize = ZAVO_LOCK_SEM_NSEMS;
constexpr mode_t kSemSetMode = ZAVO_LOCK_SEM_MODE;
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
// Rounds of finding the set gone, or removing a foreign one, before the
// lock goes on without a set: only someone who keeps making sets under the
// library's key could use them all.
constexpr int kObtainRounds = 100;

// Records where taking the lock failed, for the operation's line, and
// returns -err.
int Fail(ApiKeyFileLockState *lock, LockStep step, int err)
{
    if (lock->why != nullptr) {
        lock->why->step = step;
        lock->why->err = err;
    }
    return -err;
}

void HonourCancel(const ApiKeyFileLockState *lock)
{
    if (lock->cancel != nullptr)
        lock->cancel->Honour();
}

// Gives the count back.  Raising never waits, so no signal interrupts it;
// nor does any flock call here, each LOCK_NB or LOCK_UN.
int RaiseCount(int semid)
{
    struct sembuf op;
    op.sem_num = kSemCount;
    op.sem_op = 1;
    op.sem_flg = SEM_UNDO;
    return semop(semid, &op, 1);
}

// Whether a semaphore call failed because its id no longer names a set (or
// its key no longer names one): removed since it was looked up.
bool IdNamesNoSet(int err)
{
    return err == EIDRM || err == EINVAL || err == ENOENT;
}

// Gives a set its initial count unless someone already did.  Both the raise
// of the count and the mark that it was made are one semop after a zero
// test of the mark, so exactly one caller ever makes them, whoever created
// the set and however long the creator was held up; neither uses SEM_UNDO,
// as both must outlive their process.  0, or -errno.
int InitialiseSet(int semid)
{
    struct sembuf ops[3];
    ops[0].sem_num = kSemReady;
    ops[0].sem_op = 0;
    ops[0].sem_flg = IPC_NOWAIT;
    ops[1].sem_num = kSemReady;
    ops[1].sem_op = 1;
    ops[1].sem_flg = 0;
    ops[2].sem_num = kSemCount;
    ops[2].sem_op = 1;
    ops[2].sem_flg = 0;
    if (semop(semid, ops, 3) == 0 || errno == EAGAIN)
        return 0;
    return -errno;
}

// "owner uid U, creator uid C, mode M, N semaphores", for the log.
void DescribeSet(const struct semid_ds &ds, char *buf, size_t size)
{
    snprintf(buf, size, "owner uid %u, creator uid %u, mode %03o, %lu semaphores",
             static_cast<unsigned>(ds.sem_perm.uid), static_cast<unsigned>(ds.sem_perm.cuid),
             static_cast<unsigned>(ds.sem_perm.mode & 0777),
             static_cast<unsigned long>(ds.sem_nsems));
}

// What one look for the shared set came to.
enum class SetLook {
    kOwn,       // the library's own set, given its count
    kAgain,     // it went away, or a foreign one was removed: look again
    kNoRoom,    // the system's table has no room for a new set
    kUnusable,  // a set under the key this caller may neither use nor remove
    kFailed,    // logged
};

struct SetSearch {
    int id = -1;
    int err = 0;      // errno of the last failed step
    int removed = 0;  // foreign sets removed in this search
    char first_removed[128] = {};
    LockStep failed = LockStep::kNone;  // kFailed: the step, with err
    char foreign[128] = {};             // kUnusable: the set, when it could be read
};

// The set under the library's key, created when there is none.  0600: with
// wider rights any local user could lower the device-wide lock and keep it.
// Asking for read and write on an existing set finds one this caller may not
// use: another user's, which a root caller without CAP_IPC_OWNER may not
// read either.
SetLook FindOrCreateSet(SetSearch *search)
{
    int id = semget(kApiKeyLockSemKey, kSemSetSize, IPC_CREAT | IPC_EXCL | kSemSetMode);
    if (id < 0 && errno == EEXIST)
        id = semget(kApiKeyLockSemKey, 0, kSemSetMode);
    if (id >= 0) {
        search->id = id;
        return SetLook::kOwn;
    }
    search->err = errno;
    if (search->err == ENOENT)
        return SetLook::kAgain;  // removed between the two calls
    if (search->err == ENOSPC)
        return SetLook::kNoRoom;
    if (search->err == EACCES)
        return SetLook::kUnusable;
    search->failed = LockStep::kSemGet;
    return SetLook::kFailed;
}

// Keeps search->id only when it is what the library makes (see
// zavo_lock_set_is_own): a set made by anyone else could be left at 0 or
// raised to admit several holders.  One the caller may remove is removed,
// to be made anew; otherwise it is no set to be had.
SetLook VetSet(SetSearch *search)
{
    struct semid_ds ds;
    memset(&ds, 0, sizeof(ds));
    if (semctl(search->id, 0, IPC_STAT, &ds) != 0) {
        search->err = errno;
        if (IdNamesNoSet(search->err))
            return SetLook::kAgain;
        search->failed = LockStep::kSemGet;
        return SetLook::kFailed;
    }
    if (zavo_lock_set_is_own(&ds, geteuid()))
        return SetLook::kOwn;
    char what[sizeof(search->first_removed)];
    DescribeSet(ds, what, sizeof(what));
    if (semctl(search->id, 0, IPC_RMID) == 0) {
        if (search->removed++ == 0)
            memcpy(search->first_removed, what, sizeof(what));
        search->err = EEXIST;
        return SetLook::kAgain;
    }
    search->err = errno;
    if (IdNamesNoSet(search->err))
        return SetLook::kAgain;
    memcpy(search->foreign, what, sizeof(what));
    return SetLook::kUnusable;
}

SetLook LookForSet(SetSearch *search)
{
    SetLook look = FindOrCreateSet(search);
    if (look == SetLook::kOwn)
        look = VetSet(search);
    if (look != SetLook::kOwn)
        return look;
    int rc = InitialiseSet(search->id);
    if (rc == 0)
        return SetLook::kOwn;
    search->err = -rc;
    if (IdNamesNoSet(search->err))
        return SetLook::kAgain;
    search->failed = LockStep::kSemInit;
    return SetLook::kFailed;
}

// Gets the library's own set, given its count, into lock->semid (-1 there
// otherwise).  0 with the set; 1 when no such set can be had (no room, one
// that keeps going away or coming back, another user's that this caller may
// neither use nor remove), after one log line: the flock alone then
// excludes, as it does for every holder; -errno when it failed (recorded in
// lock->why).  A removal is logged once per lock call: it is no failure,
// and the lock goes on.
int ObtainSemaphore(ApiKeyFileLockState *lock)
{
    lock->semid = -1;
    SetSearch search;
    SetLook look = SetLook::kAgain;
    for (int round = 0; round < kObtainRounds && look == SetLook::kAgain; round++)
        look = LookForSet(&search);
    if (look == SetLook::kFailed)
        return Fail(lock, search.failed, search.err);
    if (look == SetLook::kOwn) {
        if (search.removed > 0 && !lock->removal_logged)
            CS_LOG(LOG_ERR, CS_MSG_SEM_REMOVED, search.first_removed);
        lock->removal_logged |= search.removed > 0;
        lock->semid = search.id;
        return 0;
    }
    if (look == SetLook::kUnusable && search.foreign[0] != '\0')
        CS_LOG(LOG_ERR, CS_MSG_SEM_FOREIGN, search.foreign, search.err);
    else if (look == SetLook::kNoRoom || look == SetLook::kUnusable)
        CS_LOG(LOG_ERR, CS_MSG_SEM_GONE_ON, search.err);
    else if (search.removed > 0)
        CS_LOG(LOG_ERR, CS_MSG_SEM_SQUATTED, search.removed, search.first_removed);
    else
        CS_LOG(LOG_ERR, CS_MSG_SEM_VANISHING, search.err);
    lock->removal_logged |= search.removed > 0;
    return 1;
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
        return Fail(lock, LockStep::kOpenFile, err);
    }
    if (kp.result == ZAVO_KEY_PATH_FAILED)
        return Fail(lock, LockStep::kOpenFile, kp.err);
    return Fail(lock, LockStep::kKeyPath, EACCES);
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
    return Fail(lock, LockStep::kFlock, errno);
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
            return Fail(lock, LockStep::kSemop, errno);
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
            return Fail(lock, LockStep::kFlock, errno);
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
        return Fail(lock, LockStep::kStatFile, errno);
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
            return Fail(lock, LockStep::kStatFile, -same);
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
    bool release_file = lock->file_locked;
    if (lock->semaphore_held) {
        if (RaiseCount(lock->semid) != 0) {
            *semop_err = errno;
            result = -1;
        }
        lock->semaphore_held = false;
    }
    if (release_file && flock(lock->fd, LOCK_UN) != 0) {  // model: GiveFlock
        *flock_err = errno;
        result = -1;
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
