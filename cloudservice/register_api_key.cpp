// The API key service: the device identity, the exchange with the
// API-authentication server, the key file and its device-wide lock, and the
// validate and register operations.
#include "zavocloudservice.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <zalib.h>
#include <zavo_device.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "api_key_internal.h"
#include "cancel_points.h"
#include "cloudservice_log.h"
#include "device_facts.h"
#include "https_request_internal.h"
#include "reply_text.h"

#ifndef API_AUTH_HOST
#error "API_AUTH_HOST must name the API-authentication server"
#endif

namespace {

constexpr char kLogSource[] = "register_api_key";

constexpr int kIdentitySize = 2048;
constexpr const char *kApiAuthPath = "api.php";
// A validate or register reply is a few dozen bytes: anything past this is a
// misbehaving server, and is not kept in a small device's memory.
constexpr size_t kExchangeReplyLimit = 64 * 1024;

// ---- device identity ------------------------------------------------------

int GetModelName(char *buf, int size)
{
    if (ZALIBFileGetKeyValue(ZAVO_DEVICE_INFO_FILE, "upnpmodelname", buf, size, 0) < 0) {
        CS_LOG(LOG_ERR, CS_MSG_NO_MODEL);
        return -1;
    }
    if (buf[0] == '\0')
        return -1;
    return 0;
}

// ---- the exchange -----------------------------------------------------------

// Owns the fields hash and the response for one exchange, released on every
// path.  The hash is held by a pointer that ZALIBSzHashSetValue may move.
struct Exchange {
    ZALIBSzHash *fields = nullptr;
    CloudServiceHttpsResponse response = {0, 0, nullptr};

    Exchange() = default;
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;
    ~Exchange()
    {
        ZALIBSzHashFree(fields);
        ZAVOCloudServiceHttpsResponseFree(&response);
    }

    // An empty value is left out; a value that cannot be put in (no memory)
    // fails the exchange: a request without its "key" would ask another
    // question than the caller's.
    int Set(const char *name, const char *value)
    {
        if (value[0] == '\0')
            return 0;
        if (ZALIBSzHashSetValue(&fields, name, value) < 0) {
            CS_LOG(LOG_ERR, "failed to set %s in https request, err=[0x%04X]", name,
                   static_cast<unsigned>(ZALIBErrGet()));
            return -1;
        }
        return 0;
    }
};

int ApiAuthRequest(Json::Value &reply, const char *key, const char *action)
{
    char serial[kIdentitySize] = {};
    char token[kIdentitySize] = {};
    char model[kIdentitySize] = {};
    char mac[kIdentitySize] = {};
    Exchange x;

    x.fields = ZALIBSzHashAlloc(1024);
    if (x.fields == nullptr) {
        CS_LOG(LOG_ERR, "failed to alloc https request, err=[0x%04X]",
               static_cast<unsigned>(ZALIBErrGet()));
        return -1;
    }
    if (ZAVODevtokenGetToken(serial, kIdentitySize, token, kIdentitySize) < 0) {
        CS_LOG(LOG_ERR, CS_MSG_NO_SERIAL);
        return -1;
    }
    if (zavo_mac_address(mac, kIdentitySize, nullptr) < 0) {
        CS_LOG(LOG_ERR, CS_MSG_NO_MAC);
        return -1;
    }
    if (GetModelName(model, kIdentitySize) < 0) {
        CS_LOG(LOG_ERR, CS_MSG_NO_MODEL);
        return -1;
    }
    if (x.Set("action", action) != 0 || x.Set("serial", serial) != 0 ||
        x.Set("token", token) != 0 || x.Set("model", model) != 0 || x.Set("mac", mac) != 0 ||
        x.Set("key", key) != 0)
        return -1;

    CloudServiceHttpsRequest request = {API_AUTH_HOST, kApiAuthPath, x.fields, 0};
    if (HttpsRequestSendLimited(&request, &x.response, kExchangeReplyLimit) < 0) {
        CS_LOG(LOG_ERR, CS_MSG_NOT_SENT, request.host, static_cast<unsigned>(ZALIBErrGet()));
        return -1;
    }
    if (x.response.status != 200) {
        CS_LOG(LOG_ERR, CS_MSG_HTTP_STATUS, x.response.status);
        return -1;
    }
    if (x.response.body == nullptr) {
        CS_LOG(LOG_ERR, CS_MSG_EMPTY_REPLY);
        return -1;
    }
    return ParseReply(x.response.body, reply);
}

// ---- the key-file lock --------------------------------------------------------
//
// Two layers, taken in this order and given back in the same order: one
// System V semaphore shared by every process on the device, then an
// exclusive flock(2) on the key file itself.  The semaphore orders the
// callers; the flock is what excludes them.  Every holder takes the flock
// on a descriptor of its own (so it also excludes other threads of the same
// process) and keeps it until its store is done, and stores only while that
// descriptor still names the file at the path.  The semaphore is given back
// before the flock: the next caller may pass it while this one still holds
// the flock, and waits in the flock a moment longer.
//
// A thread is cancelled only where nothing is half-done: when the lock is
// about to be taken, between slices of its waits, and after the unlock.
// Everything else, the exchanges and the store included, runs with
// cancellation disabled (LockGuard holds it so).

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

struct ApiKeyFileLockState {
    int fd = -1;
    int semid = -1;
    bool semaphore_held = false;
    bool file_locked = false;
    // The call's cancellation hold, where a pending cancel may act while the
    // lock waits; none, and a cancel waits for the lock.
    const CancelHeld *cancel = nullptr;
    // Whether this call has logged removing a foreign set.
    bool removal_logged = false;
};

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
// as both must outlive their process.  0, or -1 with errno.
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
    return -1;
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
    kOwn,     // the library's own set, given its count
    kAgain,   // it went away, or a foreign one was removed: look again
    kNoRoom,  // the system's table has no room for a new set
    kFailed,  // logged
};

struct SetSearch {
    int id = -1;
    int err = 0;      // errno of the last failed step
    int removed = 0;  // foreign sets removed in this search
    char first_removed[128] = {};
};

// The set under the library's key, created when there is none.  0600: with
// wider rights any local user could lower the device-wide lock and keep it.
// Asking for read and write on an existing set makes a caller that may not
// use it fail here.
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
    CS_LOG(LOG_ERR, CS_MSG_SEM_GET, search->err);
    return SetLook::kFailed;
}

// Keeps search->id only when it is what the library makes (see
// zavo_lock_set_is_own): a set made by anyone else could be left at 0 or
// raised to admit several holders.  One the caller may remove is removed,
// to be made anew; otherwise the lock fails at once.
SetLook VetSet(SetSearch *search)
{
    struct semid_ds ds;
    memset(&ds, 0, sizeof(ds));
    if (semctl(search->id, 0, IPC_STAT, &ds) != 0) {
        search->err = errno;
        if (IdNamesNoSet(search->err))
            return SetLook::kAgain;
        CS_LOG(LOG_ERR, CS_MSG_SEM_GET, search->err);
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
    CS_LOG(LOG_ERR, CS_MSG_SEM_FOREIGN, what, search->err);
    return SetLook::kFailed;
}

SetLook LookForSet(SetSearch *search)
{
    SetLook look = FindOrCreateSet(search);
    if (look == SetLook::kOwn)
        look = VetSet(search);
    if (look != SetLook::kOwn)
        return look;
    if (InitialiseSet(search->id) == 0)
        return SetLook::kOwn;
    search->err = errno;
    if (IdNamesNoSet(search->err))
        return SetLook::kAgain;
    CS_LOG(LOG_ERR, CS_MSG_SEM_INIT, search->err);
    return SetLook::kFailed;
}

// Gets the library's own set, given its count, into lock->semid (-1 there
// otherwise).  0 with the set; 1 when no such set can be had, after one log
// line: the flock alone then excludes, as it does for every holder; -1
// after a log line.  A removal is logged once per lock call.
int ObtainSemaphore(ApiKeyFileLockState *lock)
{
    lock->semid = -1;
    SetSearch search;
    SetLook look = SetLook::kAgain;
    for (int round = 0; round < kObtainRounds && look == SetLook::kAgain; round++)
        look = LookForSet(&search);
    if (look == SetLook::kFailed)
        return -1;
    if (look == SetLook::kOwn) {
        if (search.removed > 0 && !lock->removal_logged)
            CS_LOG(LOG_ERR, CS_MSG_SEM_REMOVED, search.first_removed);
        lock->removal_logged |= search.removed > 0;
        lock->semid = search.id;
        return 0;
    }
    if (look == SetLook::kNoRoom)
        CS_LOG(LOG_ERR, CS_MSG_SEM_GONE_ON, search.err);
    else if (search.removed > 0)
        CS_LOG(LOG_ERR, CS_MSG_SEM_SQUATTED, search.removed, search.first_removed);
    else
        CS_LOG(LOG_ERR, CS_MSG_SEM_VANISHING, search.err);
    lock->removal_logged |= search.removed > 0;
    return 1;
}

// ---- the key file's path ------------------------------------------------------
//
// Every file of the key store is reached through zavo_resolve_key_path
// (device_facts.h): the key file's links are followed one directory at a
// time, and a directory others could change refuses the whole operation.
// The platform's key-value calls are handed the final path the walk found,
// which holds no link and which only root and the caller can change.

// One LOG_ERR line for a key file path that cannot be used: the refusal, or
// the step that failed, and the path it concerns.
void LogKeyPath(const char *what, const char *path, const zavo_key_path &kp)
{
    char why[PATH_MAX + 256];
    zavo_key_path_describe(&kp, geteuid(), why, sizeof(why));
    if (kp.result == ZAVO_KEY_PATH_FAILED)
        CS_LOG(LOG_ERR, CS_MSG_KEY_PATH_FAILED, what, path, why);
    else
        CS_LOG(LOG_ERR, CS_MSG_KEY_PATH_REFUSED, what, path, why);
}

bool Missing(const zavo_key_path &kp)
{
    return kp.result == ZAVO_KEY_PATH_FAILED && kp.err == ENOENT;
}

// 1 when fd names the file at path now, 0 when the path names another file
// or none (or none the key store may use: the open that follows says why),
// -1 with errno when that cannot be told.
int NamesFileAtPath(int fd, const char *path)
{
    struct stat held, current;
    if (fstat(fd, &held) != 0)
        return -1;
    zavo_key_path kp;
    if (zavo_resolve_key_path(path, geteuid(), &kp) != 0) {
        if (kp.result != ZAVO_KEY_PATH_FAILED || kp.err == ENOENT)
            return 0;
        errno = kp.err;
        return -1;
    }
    int rc = fstatat(kp.dir_fd, kp.path + kp.name_at, &current, AT_SYMLINK_NOFOLLOW);
    int err = errno;
    zavo_key_path_close(&kp);
    if (rc != 0) {
        errno = err;
        return err == ENOENT ? 0 : -1;
    }
    return held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

int OpenKeyFile(const char *path, ApiKeyFileLockState *lock)
{
    // Close-on-exec: a program another thread starts must not inherit the
    // descriptor, and with it the file lock.  Only the caller's own regular
    // file: the store that follows writes it.
    zavo_key_path kp;
    lock->fd = -1;
    if (zavo_resolve_key_path(path, geteuid(), &kp) == 0)
        lock->fd = zavo_open_key_file(&kp, O_RDWR | O_CREAT, geteuid());
    zavo_key_path_close(&kp);
    if (lock->fd >= 0)
        return 0;
    if (kp.result == ZAVO_KEY_PATH_FAILED)
        CS_LOG(LOG_ERR, CS_MSG_OPEN_KEY_FILE, kp.err);
    else
        LogKeyPath("locking the key file", path, kp);
    return -1;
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

// Whether process pid has a descriptor open on `file`: 1 yes, 0 no, -1
// when its descriptors cannot be read (another user's, to one not root).
// Read through a live thread of it: a process whose main thread has ended
// shows no descriptor under /proc/PID/fd, while its other threads hold them.
int HasFileOpen(pid_t pid, const struct stat &file)
{
    DIR *dir = zavo_proc_fd_dir(pid);
    if (dir == nullptr)
        return -1;
    int fds = dirfd(dir);
    bool open = false;
    while (!open) {
        const struct dirent *entry = readdir(dir);
        if (entry == nullptr)
            break;
        struct stat st;
        open = entry->d_name[0] != '.' && fstatat(fds, entry->d_name, &st, 0) == 0 &&
               st.st_dev == file.st_dev && st.st_ino == file.st_ino;
    }
    closedir(dir);
    return open ? 1 : 0;
}

// Whether process pid holds an exclusive flock on any file: 1 yes, 0 no,
// -1 when /proc/locks cannot be read whole.  Any flock, not only one on the
// file now at the key path: the file a holder locked may have been
// removed, replaced or re-linked since, and it still registers.
int HoldsExclusiveFlock(pid_t pid)
{
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a blocked waiter's
    // line has "->" before FLOCK, and holds nothing.
    FILE *locks = fopen("/proc/locks", "re");
    if (locks == nullptr)
        return -1;
    bool holds = false;
    char line[256];
    while (!holds && fgets(line, sizeof(line), locks) != nullptr) {
        const char *fields = strchr(line, ':');
        char kind[16], advice[16], mode[16];
        int owner = 0;
        holds = fields != nullptr &&
                sscanf(fields + 1, "%15s %15s %15s %d", kind, advice, mode, &owner) == 4 &&
                strcmp(kind, "FLOCK") == 0 && strcmp(mode, "WRITE") == 0 && owner == pid;
    }
    bool complete = !ferror(locks);
    fclose(locks);
    return holds ? 1 : complete ? 0 : -1;
}

// Whether the process that last lowered the count is shown to hold no
// registration.  Every caller of the lock opens the key file before it
// waits for the semaphore and keeps that descriptor (close-on-exec) until
// it has given the lock back, and holds the flock from a moment after it
// passes the semaphore; so a holder that is running the library has the
// file open or holds a flock.  One that is gone, or that has neither, is
// no registration: typically a program a registering thread's process
// became by execve, which keeps the semaphore (SEM_UNDO survives execve)
// and lost the descriptor.  `file` is the file now at the key path.  A pid
// this namespace cannot see (0), this process itself (a thread of it is
// registering: an execve would have ended this thread too), and a holder
// whose locks cannot be read show nothing.  Where only its descriptors
// cannot be read (another user's, to a caller who is not root), the flock
// alone tells.
bool HoldsNoRegistration(pid_t pid, const struct stat &file)
{
    if (pid <= 0 || pid == getpid())
        return false;
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    if (HoldsExclusiveFlock(pid) != 0)
        return false;
    return HasFileOpen(pid, file) != 1;
}

// Another process that holds an exclusive flock on fd's file, or 0 when none
// can be told.  /proc/locks names the inode by the device of the file system
// that holds it (under an overlay, not the one stat reports), so a holder of
// a lock on that inode number is confirmed by a descriptor of its own on
// the file.  A flock whose taker has ended is not in /proc/locks at all,
// though a process that shares its descriptor (one the taker forked) holds
// it: then the holder is found by its descriptors.
pid_t FlockHolder(int fd)
{
    struct stat file;
    if (fstat(fd, &file) != 0)
        return 0;
    FILE *locks = fopen("/proc/locks", "re");
    if (locks == nullptr)
        return 0;
    pid_t holder = 0;
    char line[256];
    while (holder == 0 && fgets(line, sizeof(line), locks) != nullptr) {
        const char *fields = strchr(line, ':');
        char kind[16], advice[16], mode[16];
        int owner = 0;
        unsigned long inode = 0;
        if (fields != nullptr &&
            sscanf(fields + 1, "%15s %15s %15s %d %*x:%*x:%lu", kind, advice, mode, &owner,
                   &inode) == 5 &&
            strcmp(kind, "FLOCK") == 0 && strcmp(mode, "WRITE") == 0 && owner != getpid() &&
            inode == static_cast<unsigned long>(file.st_ino) && HasFileOpen(owner, file) == 1)
            holder = owner;
    }
    fclose(locks);
    return holder != 0 ? holder : zavo_flock_holder(&file, getpid());
}

// Tries the key file's flock without waiting, on a descriptor opened for
// this try (the file may have been replaced since the last one), which the
// waiter then keeps open.  1 when it was free (and is now held, in lock), 0
// when someone holds it, -1 after a log line.
int TryKeyFileLock(const char *path, ApiKeyFileLockState *lock)
{
    CloseKeyFile(lock);
    if (OpenKeyFile(path, lock) != 0)
        return -1;
    if (flock(lock->fd, LOCK_EX | LOCK_NB) == 0) {
        lock->file_locked = true;
        return 1;
    }
    if (errno == EWOULDBLOCK)
        return 0;
    CS_LOG(LOG_ERR, CS_MSG_FLOCK, errno);
    return -1;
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
// on; -1 after a log line.  *idle_holder keeps the process judged idle at
// the last check (0: none).
int SemaphoreHolderIdle(const char *path, ApiKeyFileLockState *lock, pid_t *idle_holder)
{
    int free_now = TryKeyFileLock(path, lock);
    if (free_now < 0)
        return -1;
    pid_t holder = semctl(lock->semid, kSemCount, GETPID);
    bool held = semctl(lock->semid, kSemCount, GETVAL) == 0;
    struct stat file;
    bool idle =
        free_now == 1 && held && fstat(lock->fd, &file) == 0 && HoldsNoRegistration(holder, file);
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
        if (semtimedop(lock->semid, &op, 1, &slice) == 0) {
            lock->semaphore_held = true;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (IdNamesNoSet(errno)) {
            // Removed under this waiter: wait on the one that replaces it.
            if (ObtainSemaphore(lock) < 0)
                return -1;
            continue;
        }
        if (errno != EAGAIN) {
            CS_LOG(LOG_ERR, CS_MSG_SEMOP, errno);
            return -1;
        }
        if (!Passed(next_check))
            continue;
        next_check = SecondsFromNow(kLockSliceSeconds);
        int idle = SemaphoreHolderIdle(path, lock, &idle_holder);
        if (idle != 0)
            return idle < 0 ? -1 : 0;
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
        if (flock(lock->fd, LOCK_EX | LOCK_NB) == 0) {
            lock->file_locked = true;
            return 0;
        }
        if (errno != EWOULDBLOCK) {
            CS_LOG(LOG_ERR, CS_MSG_FLOCK, errno);
            return -1;
        }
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

// The flock on the file at the path.  The key may be stored by replacing the
// file, so after waiting the lock checks that its descriptor still names the
// file at the path; one that locked a replaced file opens and locks again.
int LockFileAtPath(const char *path, ApiKeyFileLockState *lock)
{
    for (;;) {
        if (lock->fd < 0 && OpenKeyFile(path, lock) != 0)
            return -1;
        if (!lock->file_locked && WaitForFlock(lock) != 0)
            return -1;
        int same = NamesFileAtPath(lock->fd, path);
        if (same == 1)
            return 0;
        if (same < 0) {
            CS_LOG(LOG_ERR, CS_MSG_STAT_KEY_FILE, errno);
            return -1;
        }
        (void)flock(lock->fd, LOCK_UN);
        CloseKeyFile(lock);
    }
}

int ApiKeyFileLock(const char *path, ApiKeyFileLockState *lock)
{
    int obtained = ObtainSemaphore(lock);
    if (obtained < 0)
        return -1;
    // The key file is open from before the wait to the unlock: that
    // descriptor is what shows a holder to run the library (see
    // HoldsNoRegistration).
    if (OpenKeyFile(path, lock) != 0)
        return -1;
    if (obtained == 0 && WaitForSemaphore(path, lock) != 0)
        return -1;
    return LockFileAtPath(path, lock);
}

// Before a store: the file this registration locked must still be the one
// at the path.  If it was removed, replaced or re-linked meanwhile, another
// caller may hold the flock of the file now there, and a store would write
// beside its lock: the registration fails instead.  0, or -1 after one line.
int CheckLockedFileAtPath(const ApiKeyFileLockState *lock, const char *path)
{
    int same = NamesFileAtPath(lock->fd, path);
    if (same == 1)
        return 0;
    if (same == 0)
        CS_LOG(LOG_ERR, CS_MSG_KEY_FILE_CHANGED);
    else
        CS_LOG(LOG_ERR, CS_MSG_STAT_NOT_STORED, errno);
    return -1;
}

int ApiKeyFileUnlock(ApiKeyFileLockState *lock)
{
    int result = 0;
    // The flock is given back explicitly on every path: closing this
    // descriptor would not end it while a process the caller forked
    // meanwhile shares the descriptor.
    bool release_file = lock->file_locked;
    if (lock->semaphore_held) {
        if (RaiseCount(lock->semid) != 0) {
            CS_LOG(LOG_ERR, CS_MSG_SEMOP, errno);
            result = -1;
        }
        lock->semaphore_held = false;
    }
    if (release_file && flock(lock->fd, LOCK_UN) != 0) {
        CS_LOG(LOG_ERR, CS_MSG_FLOCK, errno);
        result = -1;
    }
    CloseKeyFile(lock);
    return result;
}

// Gives the lock back on every way out of the register operation, and holds
// the thread's cancellation disabled from before the lock until after the
// unlock: close() is a cancellation point, and an unwind leaving this
// destructor would abort the process.  A pending cancel may act when the
// guard is made, before anything is taken, and in the lock's waits.
class LockGuard {
  public:
    LockGuard()
    {
        state_.cancel = &cancel_;
        cancel_.Honour();
    }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;
    ~LockGuard()
    {
        if (ApiKeyFileUnlock(&state_) != 0)
            CS_LOG(LOG_ERR, "unlock failed");
    }
    ApiKeyFileLockState *state() { return &state_; }

  private:
    CancelHeld cancel_;  // made first, given back last
    ApiKeyFileLockState state_;
};

// ---- leftovers of earlier stores -------------------------------------------------
//
// A store puts the new key into a temporary file beside the key file, named
// after it with ".tmp." and six characters of mkstemp's, and renames it over
// the key file.  A registration killed in between leaves that file, holding
// a key, for good.  No store runs while the lock is held, so a registration
// that holds it removes such files: only regular files of the caller's own
// of exactly that name, in the directory of the file the key file's path
// ends at, reached the way the lock reached it (a directory others could
// change is never searched), checked and removed by name in that directory
// without following a link.  Whatever cannot be read or removed stays; the
// registration goes on regardless.

void RemoveStoreLeftovers(const char *path)
{
    zavo_key_path kp;
    if (zavo_resolve_key_path(path, geteuid(), &kp) != 0)
        return;
    const char *final_name = kp.path + kp.name_at;
    int dir_fd = openat(kp.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    zavo_key_path_close(&kp);
    if (dir_fd < 0)
        return;
    DIR *dir = fdopendir(dir_fd);
    if (dir == nullptr) {
        close(dir_fd);
        return;
    }
    while (const struct dirent *entry = readdir(dir)) {
        struct stat st;
        if (zavo_is_store_leftover(entry->d_name, final_name) &&
            fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid())
            (void)unlinkat(dir_fd, entry->d_name, 0);
    }
    closedir(dir);
}

// ---- reading the stored key ------------------------------------------------------

StoredKey ReadKeyFile(const char *path, char *key)
{
    // Looked at first, as the platform's getter cannot be relied on to: a
    // regular file of the caller's or root's, not through a link, never
    // waiting on a FIFO.  Nobody but root and the caller can put another
    // file at that name before the getter opens it again.
    zavo_key_path kp;
    int fd = -1;
    if (zavo_resolve_key_path(path, geteuid(), &kp) == 0)
        fd = zavo_open_key_file(&kp, O_RDONLY, geteuid());
    zavo_key_path_close(&kp);
    if (fd < 0) {
        if (Missing(kp))
            return StoredKey::Absent;
        LogKeyPath("reading the key file", path, kp);
        return StoredKey::Unreadable;
    }
    close(fd);
    int rc = ZALIBFileGetKeyValue(kp.path, kApiKeyName, key, kApiKeySize, 0);
    if (rc > 0)
        return StoredKey::Found;
    // Only a file or a key line that is not there means no key is stored.
    int code = ZALIBErrGet();
    if (rc == 0 || code == ZALIB_ERR_NOT_FOUND)
        return StoredKey::Absent;
    CS_LOG(LOG_ERR, CS_MSG_KEY_FILE_UNREADABLE, kp.path, static_cast<unsigned>(code));
    return StoredKey::Unreadable;
}

bool ReadErrno(const Json::Value &reply, int *out)
{
    if (!reply.isObject() || !reply.isMember("errno"))
        return false;
    // asInt throws on a text, an array, an object or a number beyond int:
    // such a reply is read as one without "errno".
    try {
        *out = reply["errno"].asInt();
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

}  // namespace

// ---- reply handling ------------------------------------------------------------

int ParseReply(const char *body, Json::Value &reply)
{
    // jsoncpp's reader recurses once per level, far past what a caller's
    // small thread stack holds: a deeper reply is refused before it runs.
    if (!NestedDeeperThan(body, kMaxReplyDepth)) {
        try {
            Json::Reader reader;
            if (reader.parse(body, body + strlen(body), reply, true))
                return 0;
        } catch (const std::exception &) {
            // Out of memory: not parsed.
        }
    }
    try {
        CS_LOG(LOG_DEBUG, CS_MSG_UNPARSABLE, RedactedText(body).c_str());
    } catch (const std::exception &) {
        CS_LOG(LOG_DEBUG, CS_MSG_UNPARSABLE, "");
    }
    return -1;
}

int ValidateReplyResult(const Json::Value &reply)
{
    int server_errno = 0;
    if (ReadErrno(reply, &server_errno))
        return server_errno == 0 ? 0 : -1;
    CS_LOG(LOG_DEBUG, CS_MSG_VALIDATE_NO_ERRNO, RedactedReply(reply).c_str());
    return 0;
}

int StoreRegisteredKey(const Json::Value &reply, char *key, const char *path)
{
    if (!reply.isObject() || !reply.isMember("key") || !reply["key"].isString()) {
        CS_LOG(LOG_DEBUG, CS_MSG_REGISTER_NO_KEY, RedactedReply(reply).c_str());
        return -1;
    }
    const char *begin = nullptr;
    const char *end = nullptr;
    reply["key"].getString(&begin, &end);
    size_t len = static_cast<size_t>(end - begin);
    if (len > static_cast<size_t>(kApiKeySize - 1)) {
        CS_LOG(LOG_ERR, CS_MSG_KEY_TOO_LONG, len, kApiKeySize - 1);
        return -1;
    }
    // The key file keeps one key per line between quotes: a line break or a
    // NUL would not read back as it was sent.
    for (size_t i = 0; i < len; i++) {
        if (begin[i] == '\0' || begin[i] == '\n' || begin[i] == '\r') {
            CS_LOG(LOG_ERR, CS_MSG_KEY_UNKEEPABLE);
            return -1;
        }
    }
    memset(key, 0, kApiKeySize);
    memcpy(key, begin, len);
    // The file the lock holds, by the path the lock followed to it: the
    // platform is given that path, which holds no link.
    zavo_key_path kp;
    if (zavo_resolve_key_path(path, geteuid(), &kp) != 0) {
        LogKeyPath("storing into the key file", path, kp);
        return -1;
    }
    zavo_key_path_close(&kp);
    if (ZALIBFileSetKeyValue(kp.path, kApiKeyName, key, ZAVO_KEY_LINE_FORMAT) < 0) {
        CS_LOG(LOG_ERR, CS_MSG_SET_KEY);
        return -1;
    }
    return 0;
}

// ---- operations ------------------------------------------------------------------

// Both operations turn every exception their calls throw (all of them
// std::exception: bad_alloc, jsoncpp's) into a result.  The forced unwind of
// a thread cancellation is no std::exception and is deliberately not caught:
// it must go on up the caller's stack (swallowing it aborts the process),
// releasing on its way whatever the call holds, the lock included.

StoredKey ReadStoredKey(char *key)
{
    memset(key, 0, kApiKeySize);
    // The read opens, reads and closes in the platform's C code, where a
    // cancel would leave its descriptors open: a pending cancel acts before
    // it, none inside it.
    CancelHeld cancel;
    cancel.Honour();
    return ReadKeyFile(kApiKeyFile, key);
}

namespace {

// Validate, also telling the caller what reading the key file found.
int ValidateStoredKey(char *key, StoredKey *read)
{
    *read = StoredKey::Unreadable;
    try {
        *read = ReadStoredKey(key);
        if (*read != StoredKey::Found)
            return -1;
        Json::Value reply(Json::objectValue);
        // A server that cannot be asked does not take the stored key away.
        if (ApiAuthRequest(reply, key, "validate") < 0)
            return 0;
        return ValidateReplyResult(reply);
    } catch (const std::exception &) {
        // Out of memory once the key was read: the server could not be
        // asked, so the stored key stays in force.
        CS_LOG(LOG_ERR, "validate stopped by an exception");
        return *read == StoredKey::Found ? 0 : -1;
    }
}

}  // namespace

int ValidateApiKey(char *key)
{
    StoredKey read;
    return ValidateStoredKey(key, &read);
}

int RegisterApiKey(char *key)
{
    memset(key, 0, kApiKeySize);
    try {
        Json::Value reply(Json::objectValue);
        // A first exchange in a fresh process pays libcurl's global set-up;
        // paid here, it is not paid while every other caller waits.
        PrepareTransferClient();
        LockGuard lock;
        if (ApiKeyFileLock(kApiKeyFile, lock.state()) != 0) {
            CS_LOG(LOG_ERR, CS_MSG_LOCK);
            return -1;
        }
        RemoveStoreLeftovers(kApiKeyFile);
        // Another caller may have stored a key while this one waited.
        StoredKey read;
        if (ValidateStoredKey(key, &read) == 0)
            return 0;
        // A key file that could not be read may hold a key the server
        // accepts: a new one would revoke it.  Only a key that is not there,
        // or one the server rejected, is replaced.
        if (read == StoredKey::Unreadable)
            return -1;
        if (ApiAuthRequest(reply, key, "register") < 0)
            return -1;
        if (CheckLockedFileAtPath(lock.state(), kApiKeyFile) != 0)
            return -1;
        return StoreRegisteredKey(reply, key, kApiKeyFile);
    } catch (const std::exception &) {
        CS_LOG(LOG_ERR, "register stopped by an exception");
        return -1;
    }
}

extern "C" int ZAVOCloudServiceValidateApiKey(char *key)
{
    if (key == nullptr)
        return -1;
    // The device identity is read in the platform's C code before the
    // transfer: the whole call runs uncancelled, a pending cancel acting
    // before it starts (a transfer bounds the wait).
    CancelHeld cancel;
    cancel.Honour();
    return ValidateApiKey(key);
}

extern "C" int ZAVOCloudServiceRegisterApiKey(char *key)
{
    if (key == nullptr)
        return -1;
    int rc = RegisterApiKey(key);
    // After the unlock nothing is half-done: a cancel that came while the
    // lock was held acts now.
    pthread_testcancel();
    return rc;
}
