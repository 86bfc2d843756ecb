// Internal to the library: the device-wide lock of the key file, for the
// register operation.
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
#ifndef ZAVO_KEY_LOCK_H
#define ZAVO_KEY_LOCK_H

#include "cancel_points.h"
#include "key_path.h"

// Where taking the lock failed, for the register operation's one line.
enum class LockStep {
    kNone,
    kSemGet,    // the set could not be had or read: err
    kSemInit,   // the set's first count could not be given: err
    kSemop,     // the semaphore wait failed: err
    kOpenFile,  // the key file could not be opened: err
    kKeyPath,   // the key file's path is refused: path
    kFlock,     // the flock failed: err
    kStatFile,  // whether the locked file is the one at the path cannot be told: err
};

struct LockFailure {
    LockStep step = LockStep::kNone;
    int err = 0;
    zavo_key_path path = {};
};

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
    // Where a failure of the lock call in progress is recorded.
    LockFailure *why = nullptr;
};

// Takes the lock for the key file at path: the semaphore (or, when no set
// of the library's own can be had, nothing, after one log line) and then
// the flock of the file at the path, opened first and kept open until the
// unlock.  0, or -errno with the failed step in *why, which the caller
// logs.  What the lock notes on its way and goes on after (a foreign set
// removed, a set that cannot be had, a semaphore held by no registration,
// a flock held by one who is no registration) it logs itself, as it
// happens.
int ApiKeyFileLock(const char *path, ApiKeyFileLockState *lock, LockFailure *why);

// Before a store: the file this registration locked must still be the one
// at the path.  If it was removed, replaced or re-linked meanwhile, another
// caller may hold the flock of the file now there, and a store would write
// beside its lock: the registration fails instead.  0; -ESTALE when the
// path names another file or none; another -errno when that cannot be told.
int CheckLockedFileAtPath(const ApiKeyFileLockState *lock, const char *path);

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
    ~LockGuard();
    ApiKeyFileLockState *state() { return &state_; }
    const ApiKeyFileLockState *state() const { return &state_; }

  private:
    CancelHeld cancel_;  // made first, given back last
    ApiKeyFileLockState state_;
};

#endif
