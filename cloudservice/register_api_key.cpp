// The API key service: the device identity, the exchange with the
// API-authentication server, the key file and its device-wide lock, and the
// validate and register operations.
#include "zavocloudservice.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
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
#include "cloudservice_log.h"
#include "device_facts.h"
#include "https_request_internal.h"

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
        CS_LOG(LOG_ERR, "Cannot get a model name");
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
        CS_LOG(LOG_ERR, "Cannot get a serial number");
        return -1;
    }
    if (zavo_mac_address(mac, kIdentitySize, nullptr) < 0) {
        CS_LOG(LOG_ERR, "Cannot get a mac address");
        return -1;
    }
    if (GetModelName(model, kIdentitySize) < 0) {
        CS_LOG(LOG_ERR, "Cannot get a model name");
        return -1;
    }
    if (x.Set("action", action) != 0 || x.Set("serial", serial) != 0 ||
        x.Set("token", token) != 0 || x.Set("model", model) != 0 || x.Set("mac", mac) != 0 ||
        x.Set("key", key) != 0)
        return -1;

    CloudServiceHttpsRequest request = {API_AUTH_HOST, kApiAuthPath, x.fields, 0};
    if (HttpsRequestSendLimited(&request, &x.response, kExchangeReplyLimit) < 0) {
        CS_LOG(LOG_ERR, "failed to send https request to [%s], err=[0x%04X]", request.host,
               static_cast<unsigned>(ZALIBErrGet()));
        return -1;
    }
    if (x.response.status != 200) {
        CS_LOG(LOG_ERR, "Invalid http status %ld", x.response.status);
        return -1;
    }
    if (x.response.body == nullptr) {
        CS_LOG(LOG_ERR, "Server response empty string");
        return -1;
    }
    return ParseReply(x.response.body, reply);
}

// ---- the key-file lock --------------------------------------------------------
//
// Two layers, taken in this order and given back in the same order:
//
//  1. One System V semaphore, shared by every process on the device, found by
//     a fixed key.  Count 1 is free, 0 is held.  It is lowered and raised with
//     SEM_UNDO, so when a holder dies without unlocking (killed, crashed) the
//     kernel gives its count back instead of leaving every later
//     registration blocked.
//
//  2. An exclusive flock(2) on the key file itself, on a descriptor each lock
//     opens anew, so it also excludes other threads of the same process.  The
//     key may be stored by replacing the file (rename), so after waiting for
//     the flock the lock checks that its descriptor still names the file at
//     the path; a waiter that locked the replaced file opens and locks again.
//
// The semaphore is given back before the flock, in the order both were
// taken: the next caller may pass the semaphore while this one still holds
// the flock, and then waits in flock until it is released a moment later.
//
// The set holds two semaphores: kSemCount is the lock's count, kSemReady
// records that the count has been given its initial 1.  Both the initial
// raise and that record are made in one semop after a zero test of kSemReady,
// so exactly one caller ever completes it, whoever created the set and
// however long the creator was held up; neither is made with SEM_UNDO, as
// they must outlive their process.  The set is used only when it is what the
// library makes (created and owned by the caller's effective user, 0600, two
// semaphores): a set made by anyone else could be left at 0 or raised to
// admit several holders.  One the caller may remove is removed and made
// anew; otherwise the lock fails at once.
//
// The flock alone excludes every holder, since every holder takes it and
// keeps it throughout its exchanges.  The semaphore can be held by a program
// that uses no lock at all: SEM_UNDO adjustments survive execve, so a program
// another thread of a registering process starts keeps the semaphore until
// it exits, while the flock went with the close-on-exec descriptor.  So the
// wait for the semaphore ends every kLockSliceSeconds to try the flock without
// blocking; a flock found free at two tries in a row, while the semaphore
// stayed taken, means the semaphore's holder holds no flock, and the lock
// goes on under the flock alone (and so does not raise the semaphore at its
// unlock).  Two tries, because a holder that has just passed the semaphore
// has its flock a moment later.

constexpr unsigned short kSemCount = ZAVO_LOCK_SEM_COUNT;
constexpr unsigned short kSemReady = ZAVO_LOCK_SEM_READY;
constexpr int kSemSetSize = ZAVO_LOCK_SEM_NSEMS;
constexpr mode_t kSemSetMode = ZAVO_LOCK_SEM_MODE;
constexpr time_t kLockSliceSeconds = 1;
// Rounds of finding the set gone, or removing a foreign one, before giving
// up: only someone who keeps making foreign sets could use them all.
constexpr int kObtainRounds = 100;

struct ApiKeyFileLockState {
    int fd = -1;
    int semid = -1;
    bool semaphore_held = false;
    bool file_locked = false;
};

// One operation on the count, repeated while a signal interrupts it.
int SemOp(int semid, short delta, short flags)
{
    struct sembuf op;
    op.sem_num = kSemCount;
    op.sem_op = delta;
    op.sem_flg = flags;
    int rc;
    do {
        rc = semop(semid, &op, 1);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

int FlockRetry(int fd, int operation)
{
    int rc;
    do {
        rc = flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

bool SetGone(int err)
{
    return err == EIDRM || err == EINVAL || err == ENOENT;
}

// Gives a set its initial count unless someone already did.  0, or -1 with
// errno (EIDRM or EINVAL when the set went away).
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

// Gets the shared set, given its initial count, into lock->semid; -1 there
// and -1 returned after one log line when it cannot be had.
int ObtainSemaphore(ApiKeyFileLockState *lock)
{
    lock->semid = -1;
    int err = 0;
    for (int round = 0; round < kObtainRounds; round++) {
        // 0600: with wider rights any local user could lower the device-wide
        // lock and keep it.  Asking for read and write on an existing set
        // makes a caller that may not use it fail here.
        int id = semget(kApiKeyLockSemKey, kSemSetSize, IPC_CREAT | IPC_EXCL | kSemSetMode);
        if (id < 0 && errno == EEXIST)
            id = semget(kApiKeyLockSemKey, 0, kSemSetMode);
        if (id < 0) {
            err = errno;
            if (err == ENOENT)
                continue;  // removed between the two calls
            CS_LOG(LOG_ERR, "get semaphore failed, errno: %d", err);
            return -1;
        }
        struct semid_ds ds;
        memset(&ds, 0, sizeof(ds));
        if (semctl(id, 0, IPC_STAT, &ds) != 0) {
            err = errno;
            if (SetGone(err))
                continue;
            CS_LOG(LOG_ERR, "get semaphore failed, errno: %d", err);
            return -1;
        }
        if (!zavo_lock_set_is_own(&ds, geteuid())) {
            char what[128];
            DescribeSet(ds, what, sizeof(what));
            if (semctl(id, 0, IPC_RMID) == 0) {
                CS_LOG(LOG_ERR, "removed a semaphore set the library did not make (%s)", what);
                err = EEXIST;
                continue;
            }
            err = errno;
            if (SetGone(err))
                continue;
            CS_LOG(LOG_ERR, "semaphore set not made by the library (%s) cannot be removed, "
                            "errno: %d", what, err);
            return -1;
        }
        if (InitialiseSet(id) != 0) {
            err = errno;
            if (SetGone(err))
                continue;
            CS_LOG(LOG_ERR, "initial sem failed, errno: %d", err);
            return -1;
        }
        lock->semid = id;
        return 0;
    }
    CS_LOG(LOG_ERR, "get semaphore failed, errno: %d", err);
    return -1;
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
        CS_LOG(LOG_ERR, "%s %s failed: %s", what, path, why);
    else
        CS_LOG(LOG_ERR, "%s %s refused: %s", what, path, why);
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
        CS_LOG(LOG_ERR, "open file failed, errno: %d", kp.err);
    else
        LogKeyPath("key file", path, kp);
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

// Tries the key file's flock without waiting, on a descriptor opened for
// this try (the file may have been replaced since the last one).  1 when it
// was free (and is now held, in lock), 0 when someone holds it, -1 after a
// log line.
int TryKeyFileLock(const char *path, ApiKeyFileLockState *lock)
{
    if (OpenKeyFile(path, lock) != 0)
        return -1;
    if (FlockRetry(lock->fd, LOCK_EX | LOCK_NB) == 0) {
        lock->file_locked = true;
        return 1;
    }
    if (errno == EWOULDBLOCK) {
        CloseKeyFile(lock);
        return 0;
    }
    CS_LOG(LOG_ERR, "lock file failed, errno: %d", errno);
    return -1;
}

// Lowers the count, waiting for as long as a holder of the key file's flock
// keeps it; see above for a semaphore held by no one who uses the lock.
// 0 with the semaphore held, or with the flock alone; -1 after a log line.
int WaitForSemaphore(const char *path, ApiKeyFileLockState *lock)
{
    bool was_free = false;
    timespec next_try = Now();
    next_try.tv_sec += kLockSliceSeconds;
    for (;;) {
        // Neither semtimedop nor flock is a cancellation point: a thread
        // cancelled while it waits is cancelled here, between two slices.
        pthread_testcancel();
        struct sembuf op;
        op.sem_num = kSemCount;
        op.sem_op = -1;
        op.sem_flg = SEM_UNDO;
        timespec slice = Until(next_try);
        if (semtimedop(lock->semid, &op, 1, &slice) == 0) {
            lock->semaphore_held = true;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EIDRM || errno == EINVAL) {
            // The set was removed under this waiter: wait on the one that
            // replaces it.
            if (ObtainSemaphore(lock) != 0)
                return -1;
            continue;
        }
        if (errno != EAGAIN) {
            CS_LOG(LOG_ERR, "semop failed, errno: %d", errno);
            return -1;
        }
        if (!Passed(next_try))
            continue;
        next_try = Now();
        next_try.tv_sec += kLockSliceSeconds;
        int free_now = TryKeyFileLock(path, lock);
        if (free_now < 0)
            return -1;
        if (free_now == 1 && was_free) {
            CS_LOG(LOG_ERR,
                   "semaphore held by no process that holds the key file lock (last operation "
                   "by pid %d): going on under the file lock alone",
                   semctl(lock->semid, kSemCount, GETPID));
            return 0;
        }
        was_free = free_now == 1;
        CloseKeyFile(lock);
    }
}

int ApiKeyFileLock(const char *path, ApiKeyFileLockState *lock)
{
    if (ObtainSemaphore(lock) != 0)
        return -1;
    if (WaitForSemaphore(path, lock) != 0)
        return -1;
    for (;;) {
        if (lock->fd < 0 && OpenKeyFile(path, lock) != 0)
            return -1;
        if (!lock->file_locked) {
            if (FlockRetry(lock->fd, LOCK_EX) != 0) {
                CS_LOG(LOG_ERR, "lock file failed, errno: %d", errno);
                return -1;
            }
            lock->file_locked = true;
        }
        int same = NamesFileAtPath(lock->fd, path);
        if (same == 1)
            return 0;
        if (same < 0) {
            CS_LOG(LOG_ERR, "stat key file failed, errno: %d", errno);
            return -1;
        }
        // Replaced while we waited: the lock we hold is on a file nobody
        // opens any more.
        (void)FlockRetry(lock->fd, LOCK_UN);
        CloseKeyFile(lock);
    }
}

int ApiKeyFileUnlock(ApiKeyFileLockState *lock)
{
    int result = 0;
    bool release_file = lock->file_locked;
    if (lock->semaphore_held) {
        if (SemOp(lock->semid, 1, SEM_UNDO) != 0) {
            CS_LOG(LOG_ERR, "semop failed, errno: %d", errno);
            result = -1;
            // Closing the descriptor below ends the file lock all the same.
            release_file = false;
        }
        lock->semaphore_held = false;
    }
    if (release_file && FlockRetry(lock->fd, LOCK_UN) != 0) {
        CS_LOG(LOG_ERR, "lock file failed, errno: %d", errno);
        result = -1;
    }
    CloseKeyFile(lock);
    return result;
}

// Gives the lock back on every way out of the register operation.
class LockGuard {
  public:
    LockGuard() = default;
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;
    ~LockGuard()
    {
        if (ApiKeyFileUnlock(&state_) != 0)
            CS_LOG(LOG_ERR, "unlock failed");
    }
    ApiKeyFileLockState *state() { return &state_; }

  private:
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
    CS_LOG(LOG_ERR, "reading the key file %s failed, err=[0x%04X]", kp.path,
           static_cast<unsigned>(code));
    return StoredKey::Unreadable;
}

// ---- redaction ------------------------------------------------------------------
//
// A reply is shown in a log line with its shape, its member names, numbers,
// true, false and null, and nothing else: every other text (string values,
// comments, anything unrecognised) becomes "***".  Which member a server
// puts a key or a token in does not matter, nor how the text is broken.

// One token of reply text, as jsoncpp's reader splits it.
enum class TokenKind { Space, Punct, String, Comment, Other };

struct ReplyToken {
    TokenKind kind;
    const char *begin;
    const char *end;
    bool terminated;  // a string with its closing quote
};

bool IsJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsPunct(char c)
{
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

bool StartsComment(const char *p, const char *end)
{
    return p[0] == '/' && p + 1 < end && (p[1] == '*' || p[1] == '/');
}

// The token that starts at p (p < end).
ReplyToken NextToken(const char *p, const char *end)
{
    const char *q = p + 1;
    if (IsJsonSpace(*p)) {
        while (q < end && IsJsonSpace(*q))
            q++;
        return {TokenKind::Space, p, q, false};
    }
    if (IsPunct(*p))
        return {TokenKind::Punct, p, q, false};
    if (*p == '"') {
        while (q < end && *q != '"')
            q += (*q == '\\' && q + 1 < end) ? 2 : 1;
        bool closed = q < end;
        return {TokenKind::String, p, closed ? q + 1 : end, closed};
    }
    if (StartsComment(p, end)) {
        q = p + 2;
        if (p[1] == '*') {
            while (q < end && !(q[0] == '*' && q + 1 < end && q[1] == '/'))
                q++;
            q = q < end ? q + 2 : end;
        } else {
            // jsoncpp ends a line comment at either line-end character.
            while (q < end && *q != '\n' && *q != '\r')
                q++;
        }
        return {TokenKind::Comment, p, q, false};
    }
    while (q < end && !IsJsonSpace(*q) && !IsPunct(*q) && *q != '"' && !StartsComment(q, end))
        q++;
    return {TokenKind::Other, p, q, false};
}

// Whether, past white space and comments, the next token is a colon.
bool FollowedByColon(const char *p, const char *end)
{
    while (p < end) {
        ReplyToken t = NextToken(p, end);
        if (t.kind != TokenKind::Space && t.kind != TokenKind::Comment)
            return t.kind == TokenKind::Punct && *t.begin == ':';
        p = t.end;
    }
    return false;
}

// A number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(const char *p, const char *end)
{
    auto digits = [&](const char *&q) {
        const char *from = q;
        while (q < end && *q >= '0' && *q <= '9')
            q++;
        return q > from;
    };
    const char *q = p;
    if (q < end && *q == '-')
        q++;
    if (q < end && *q == '0')
        q++;
    else if (!digits(q))
        return false;
    if (q < end && *q == '.') {
        q++;
        if (!digits(q))
            return false;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
        q++;
        if (q < end && (*q == '+' || *q == '-'))
            q++;
        if (!digits(q))
            return false;
    }
    return q == end;
}

bool IsShownWord(const char *p, const char *end)
{
    std::string word(p, end);
    return word == "true" || word == "false" || word == "null" || IsJsonNumber(p, end);
}

Json::Value Redact(const Json::Value &value, int depth)
{
    // Parsed replies are never deeper than the bound (ParseReply refuses
    // them); the walk keeps to it all the same.
    if ((value.isObject() || value.isArray()) && depth > kMaxReplyDepth)
        return Json::Value("***");
    if (value.isObject()) {
        Json::Value out(Json::objectValue);
        for (const std::string &name : value.getMemberNames())
            out[name] = Redact(value[name], depth + 1);
        return out;
    }
    if (value.isArray()) {
        Json::Value out(Json::arrayValue);
        for (Json::ArrayIndex i = 0; i < value.size(); i++)
            out[i] = Redact(value[i], depth + 1);
        return out;
    }
    if (value.isString())
        return Json::Value("***");
    return value;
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

std::string RedactedReply(const Json::Value &reply)
{
    return Redact(reply, 1).toStyledString();
}

std::string RedactedText(const char *text)
{
    const char *end = text + strlen(text);
    std::string out;
    // The open brackets, innermost last, and the last token that is not
    // white space or a comment: a string is a member name only where a
    // name can stand (in an object, after "{" or ",") and before a colon.
    std::string open;
    char last = '\0';
    for (const char *p = text; p < end;) {
        ReplyToken t = NextToken(p, end);
        switch (t.kind) {
        case TokenKind::Space:
            out.append(t.begin, t.end);
            break;
        case TokenKind::Punct:
            out.push_back(*t.begin);
            if (*t.begin == '{' || *t.begin == '[')
                open.push_back(*t.begin);
            else if ((*t.begin == '}' || *t.begin == ']') && !open.empty())
                open.pop_back();
            last = *t.begin;
            break;
        case TokenKind::String: {
            bool name = t.terminated && !open.empty() && open.back() == '{' &&
                        (last == '{' || last == ',') && FollowedByColon(t.end, end);
            if (name)
                out.append(t.begin, t.end);
            else
                out.append(t.terminated ? "\"***\"" : "\"***");
            last = '"';
            break;
        }
        case TokenKind::Comment:
            out.append("***");
            break;
        case TokenKind::Other:
            if (IsShownWord(t.begin, t.end))
                out.append(t.begin, t.end);
            else
                out.append("***");
            last = 'w';
            break;
        }
        p = t.end;
    }
    return out;
}

bool NestedDeeperThan(const char *text, int bound)
{
    const char *end = text + strlen(text);
    int depth = 0;
    for (const char *p = text; p < end;) {
        ReplyToken t = NextToken(p, end);
        if (t.kind == TokenKind::Punct) {
            if (*t.begin == '{' || *t.begin == '[') {
                if (++depth > bound)
                    return true;
            } else if ((*t.begin == '}' || *t.begin == ']') && depth > 0) {
                depth--;
            }
        }
        p = t.end;
    }
    return false;
}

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
        CS_LOG(LOG_DEBUG, "Cannot parse response: %s", RedactedText(body).c_str());
    } catch (const std::exception &) {
        CS_LOG(LOG_DEBUG, "Cannot parse response: %s", "");
    }
    return -1;
}

int ValidateReplyResult(const Json::Value &reply)
{
    int server_errno = 0;
    if (ReadErrno(reply, &server_errno))
        return server_errno == 0 ? 0 : -1;
    CS_LOG(LOG_DEBUG, "Validate api key failed with response: %s", RedactedReply(reply).c_str());
    return 0;
}

int StoreRegisteredKey(const Json::Value &reply, char *key, const char *path)
{
    if (!reply.isObject() || !reply.isMember("key") || !reply["key"].isString()) {
        CS_LOG(LOG_DEBUG, "Register api key failed with response: %s",
               RedactedReply(reply).c_str());
        return -1;
    }
    const char *begin = nullptr;
    const char *end = nullptr;
    reply["key"].getString(&begin, &end);
    size_t len = static_cast<size_t>(end - begin);
    if (len > static_cast<size_t>(kApiKeySize - 1)) {
        CS_LOG(LOG_ERR, "Register api key refused: the key has %zu characters, at most %d fit",
               len, kApiKeySize - 1);
        return -1;
    }
    // The key file keeps one key per line between quotes: a line break or a
    // NUL would not read back as it was sent.
    for (size_t i = 0; i < len; i++) {
        if (begin[i] == '\0' || begin[i] == '\n' || begin[i] == '\r') {
            CS_LOG(LOG_ERR, "Register api key refused: the key holds a character the key "
                            "file cannot keep");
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
        CS_LOG(LOG_ERR, "Cannot set key");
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
            CS_LOG(LOG_ERR, "lock failed");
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
    return ValidateApiKey(key);
}

extern "C" int ZAVOCloudServiceRegisterApiKey(char *key)
{
    if (key == nullptr)
        return -1;
    return RegisterApiKey(key);
}
