// Internal to the key file's lock (key_lock.cpp): the System V semaphore
// set under the library's key, which orders the callers before the flock.
// Every call returns 0 or a negative errno, the failed step recorded in the
// lock's LockFailure (see key_lock.h).
#ifndef ZAVO_KEY_LOCK_SET_H
#define ZAVO_KEY_LOCK_SET_H

#include "device_facts.h"
#include "key_lock.h"

// The semaphore of the set that counts the holders (one at a time).
constexpr unsigned short kSemCount = ZAVO_LOCK_SEM_COUNT;

// Records where taking the lock failed, for the operation's line, and
// returns -err.
inline int LockFail(ApiKeyFileLockState *lock, LockStep step, int err)
{
    if (lock->why != nullptr) {
        lock->why->step = step;
        lock->why->err = err;
    }
    return -err;
}

// Whether a semaphore call failed because its id no longer names a set (or
// its key no longer names one): removed since it was looked up.
bool IdNamesNoSet(int err);

// Gives the count back (SEM_UNDO, as it was taken).  0, or -errno.
int RaiseCount(int semid);

// Gets the library's own set, given its count, into lock->semid (-1 there
// otherwise).  0 with the set; 1 when no such set can be had, after one
// log line (the flock alone then excludes); -errno when it failed.
int ObtainSemaphore(ApiKeyFileLockState *lock);

#endif
