// The key file lock's semaphore set: found under the library's key, made
// when there is none, vetted (a set the library did not make is removed or
// refused) and given its first count, and the count given back.  Every call
// returns 0 or a negative errno (ObtainSemaphore also 1: no set to be had),
// the failed step recorded in the lock's LockFailure; what it notes and goes
// on after (a foreign set removed, no set to be had), it logs.  See
// key_lock_set.h.
#include "key_lock_set.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cloudservice_log.h"
#include "device_facts.h"

namespace {

// The register and validate operations log under one name, whichever room
// the line comes from: the man pages and the tool's table know them so.
constexpr char kLogSource[] = "register_api_key";
constexpr key_t kApiKeyLockSemKey = ZAVO_LOCK_SEM_KEY;
constexpr unsigned short kSemReady = ZAVO_LOCK_SEM_READY;
constexpr int kSemSetSize = ZAVO_LOCK_SEM_NSEMS;
constexpr mode_t kSemSetMode = ZAVO_LOCK_SEM_MODE;
// Rounds of finding the set gone, or removing a foreign one, before the
// lock goes on without a set: only someone who keeps making sets under the
// library's key could use them all.
constexpr int kObtainRounds = 100;

}  // namespace

// Raising never waits, so no signal interrupts it (nor any of the lock's
// flock calls, each LOCK_NB or LOCK_UN).
int RaiseCount(int semid)
{
    struct sembuf op;
    op.sem_num = kSemCount;
    op.sem_op = 1;
    op.sem_flg = SEM_UNDO;
    return semop(semid, &op, 1) == 0 ? 0 : -errno;
}

bool IdNamesNoSet(int err)
{
    return err == EIDRM || err == EINVAL || err == ENOENT;
}

namespace {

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

}  // namespace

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
        return LockFail(lock, search.failed, search.err);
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
