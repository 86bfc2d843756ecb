// The validate and register operations and their exports: what they ask
// of the key file (key_file.h), the lock (key_lock.h) and the exchange
// (exchange.h), in which order, what each outcome means, and the one log
// line each failure writes.  The rooms below hand a failure up as a
// negative errno and a record of its step; the operations decide what it
// means, log it here, and return 0 or -1, as their exports do.
#include "zavocloudservice.h"

#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>

#include "api_key_internal.h"
#include "cancel_points.h"
#include "cloudservice_log.h"
#include "exchange.h"
#include "https_request_internal.h"
#include "key_file.h"
#include "key_lock.h"

namespace {

constexpr char kLogSource[] = "register_api_key";

// ---- the lines a failure logs -------------------------------------------------

// One LOG_ERR line for a key file path that cannot be used for `what`: the
// refusal, or the step that failed, and the path it concerns.
void LogKeyPath(const char *what, const char *path, const zavo_key_path &kp)
{
    char why[PATH_MAX + 256];
    zavo_key_path_describe(&kp, geteuid(), why, sizeof(why));
    if (kp.result == ZAVO_KEY_PATH_FAILED)
        CS_LOG(LOG_ERR, CS_MSG_KEY_PATH_FAILED, what, path, why);
    else
        CS_LOG(LOG_ERR, CS_MSG_KEY_PATH_REFUSED, what, path, why);
}

void LogKeyFileFailure(const char *what, const char *path, const KeyFileFailure &why)
{
    switch (why.step) {
    case KeyFileStep::kKeyPath:
        LogKeyPath(what, path, why.path);
        break;
    case KeyFileStep::kRead:
        CS_LOG(LOG_ERR, CS_MSG_KEY_FILE_UNREADABLE, why.path.path, why.code);
        break;
    case KeyFileStep::kSetKey:
        CS_LOG(LOG_ERR, CS_MSG_SET_KEY);
        break;
    case KeyFileStep::kUnusable:
        CS_LOG(LOG_ERR, CS_MSG_KEY_FILE_UNUSABLE, path, zavo_key_unfit_words(why.unusable));
        break;
    case KeyFileStep::kNone:
        break;
    }
}

// The exchange's line: LOG_ERR for what kept the question from being asked
// or answered, LOG_DEBUG (with the reply masked) for an answer that could
// not be read as one.
void LogExchangeFailure(const ExchangeFailure &why)
{
    switch (why.step) {
    case ExchangeStep::kNoMemory:
        CS_LOG(LOG_ERR, "failed to alloc https request, err=[0x%04X]", why.code);
        break;
    case ExchangeStep::kSetField:
        CS_LOG(LOG_ERR, "failed to set %s in https request, err=[0x%04X]", why.field, why.code);
        break;
    case ExchangeStep::kNoSerial:
        CS_LOG(LOG_ERR, CS_MSG_NO_SERIAL);
        break;
    case ExchangeStep::kNoMac:
        CS_LOG(LOG_ERR, CS_MSG_NO_MAC);
        break;
    case ExchangeStep::kNoModel:
        // Twice when the device-information file itself cannot be read,
        // once when it lacks the model name: the library has always logged
        // so (the getter's line, then the exchange's), and what reads these
        // logs may count on it.
        if (why.model_file_unread)
            CS_LOG(LOG_ERR, CS_MSG_NO_MODEL);
        CS_LOG(LOG_ERR, CS_MSG_NO_MODEL);
        break;
    case ExchangeStep::kNotSent:
        CS_LOG(LOG_ERR, CS_MSG_NOT_SENT, why.host, why.code);
        break;
    case ExchangeStep::kHttpStatus:
        CS_LOG(LOG_ERR, CS_MSG_HTTP_STATUS, why.status);
        break;
    case ExchangeStep::kEmptyReply:
        CS_LOG(LOG_ERR, CS_MSG_EMPTY_REPLY);
        break;
    case ExchangeStep::kUnparsable:
        CS_LOG(LOG_DEBUG, CS_MSG_UNPARSABLE, why.shown.c_str());
        break;
    case ExchangeStep::kNoErrno:
        CS_LOG(LOG_DEBUG, CS_MSG_VALIDATE_NO_ERRNO, why.shown.c_str());
        break;
    case ExchangeStep::kNoKey:
        CS_LOG(LOG_DEBUG, CS_MSG_REGISTER_NO_KEY, why.shown.c_str());
        break;
    case ExchangeStep::kKeyEmpty:
        CS_LOG(LOG_ERR, CS_MSG_KEY_EMPTY);
        break;
    case ExchangeStep::kKeyTooLong:
        CS_LOG(LOG_ERR, CS_MSG_KEY_TOO_LONG, why.length, kApiKeySize - 1);
        break;
    case ExchangeStep::kKeyUnkeepable:
        CS_LOG(LOG_ERR, CS_MSG_KEY_UNKEEPABLE);
        break;
    case ExchangeStep::kNone:
        break;
    }
}

// Takes the lock, or logs why it could not be taken: the step's line, then
// "lock failed".  Apart from the exchange, so the failure's record is off
// the stack while the exchange runs.
__attribute__((noinline)) int TakeLock(LockGuard &lock)
{
    LockFailure why;
    if (ApiKeyFileLock(kApiKeyFile, lock.state(), &why) == 0)
        return 0;
    switch (why.step) {
    case LockStep::kSemGet:
        CS_LOG(LOG_ERR, CS_MSG_SEM_GET, why.err);
        break;
    case LockStep::kSemInit:
        CS_LOG(LOG_ERR, CS_MSG_SEM_INIT, why.err);
        break;
    case LockStep::kSemop:
        CS_LOG(LOG_ERR, CS_MSG_SEMOP, why.err);
        break;
    case LockStep::kOpenFile:
        CS_LOG(LOG_ERR, CS_MSG_OPEN_KEY_FILE, why.err);
        break;
    case LockStep::kKeyPath:
        LogKeyPath("locking the key file", kApiKeyFile, why.path);
        break;
    case LockStep::kFlock:
        CS_LOG(LOG_ERR, CS_MSG_FLOCK, why.err);
        break;
    case LockStep::kStatFile:
        CS_LOG(LOG_ERR, CS_MSG_STAT_KEY_FILE, why.err);
        break;
    case LockStep::kNone:
        break;
    }
    CS_LOG(LOG_ERR, CS_MSG_LOCK);
    return -1;
}

// Before the store: the locked file must still be the one at the path.
int StillLocked(const LockGuard &lock)
{
    int rc = CheckLockedFileAtPath(lock.state(), kApiKeyFile);
    if (rc == -ESTALE)
        CS_LOG(LOG_ERR, CS_MSG_KEY_FILE_CHANGED);
    else if (rc < 0)
        CS_LOG(LOG_ERR, CS_MSG_STAT_NOT_STORED, -rc);
    return rc == 0 ? 0 : -1;
}

}  // namespace

// Apart from the exchange, so the store's record is off the stack while the
// exchange runs.
__attribute__((noinline)) int StoreRegisteredKey(const Json::Value &reply, char *key,
                                                 const char *path, const SentTexts &sent)
{
    ExchangeFailure refused;
    if (KeyFromReply(reply, key, sent, &refused) != 0) {
        LogExchangeFailure(refused);
        return -1;
    }
    KeyFileFailure why;
    if (StoreKey(key, path, &why) != 0) {
        LogKeyFileFailure("storing into the key file", path, why);
        return -1;
    }
    return 0;
}

// A read that failed is logged here, once; one that found no key is no
// failure, but one that found a key nobody is handed says so, unless the
// caller's own read said it already.  Apart from the exchange, as the store.
__attribute__((noinline)) int ReadKeyLogged(char *key, KeyFileSeen *seen, bool tell_unusable)
{
    KeyFileFailure why;
    int rc = ReadStoredKey(key, &why, seen);
    if ((rc < 0 && rc != -ENOENT) || (tell_unusable && why.step == KeyFileStep::kUnusable))
        LogKeyFileFailure("reading the key file", kApiKeyFile, why);
    return rc;
}

// ---- operations ------------------------------------------------------------------

// Both operations turn every exception their calls throw (all of them
// std::exception: bad_alloc, jsoncpp's) into a result.  The forced unwind of
// a thread cancellation is no std::exception and is deliberately not caught:
// it must go on up the caller's stack (swallowing it aborts the process),
// releasing on its way whatever the call holds, the lock included.
namespace {

// Validate, also telling the caller what reading the key file found (as
// ReadStoredKey returns it).  A get that registers has told of an unusable
// key already.
int ValidateStoredKey(char *key, int *read, bool tell_unusable = true)
{
    *read = -EIO;
    try {
        *read = ReadKeyLogged(key, nullptr, tell_unusable);
        if (*read != 0)
            return -1;
        Json::Value reply(Json::objectValue);
        SentTexts sent;
        ExchangeFailure why;
        // A server that cannot be asked does not take the stored key away.
        if (ApiAuthRequest(reply, key, "validate", &sent, &why) < 0) {
            LogExchangeFailure(why);
            return 0;
        }
        int verdict = ValidateReplyResult(reply, sent, &why);
        LogExchangeFailure(why);  // a reply without a verdict, noted
        return verdict == 0 ? 0 : -1;
    } catch (const std::exception &) {
        // Out of memory once the key was read: the server could not be
        // asked, so the stored key stays in force.
        CS_LOG(LOG_ERR, "validate stopped by an exception");
        return *read == 0 ? 0 : -1;
    }
}

// A get that found no key before it waited for the lock; with the lock
// held, the key file may now hold one that another caller's registration
// stored meanwhile.  Taken as it is, without asking the server, when the
// file is no longer the one the caller saw (another file, or the same one
// written since) and now holds a non-empty key; else the buffer is left
// empty and the registration goes on as ever.
//
// Taking it unasked is sound: a key found here was not there when this
// caller looked, so it is the fresh key of the registration the caller
// waited for, or one that someone who may write the key file put there
// meanwhile.  Had the caller's unlocked read come a moment later, get would
// have handed out the latter unasked as well, as it does any stored key; so
// nothing is taken here that get would not take.  A key that was there when
// the caller looked is never taken this way: get registers only when it
// found none, and ZAVOCloudServiceRegisterApiKey, called by those who doubt
// the stored key, passes nothing seen and validates.
//
// A read that fails here is not logged: the registration goes on, and the
// validate's read just after logs it.  Apart from the exchange, as the store.
__attribute__((noinline)) bool TakeKeyStoredMeanwhile(const ApiKeyFileLockState *lock,
                                                      const KeyFileSeen &seen, char *key)
{
    if (seen.what == KeyFileSeen::kUnknown || KeyFileUnchangedSince(seen, lock->fd))
        return false;
    KeyFileFailure why;
    if (ReadStoredKey(key, &why) == 0 && key[0] != '\0')
        return true;
    memset(key, 0, kApiKeySize);
    return false;
}

}  // namespace

int ValidateApiKey(char *key)
{
    int read;
    return ValidateStoredKey(key, &read);
}

int RegisterApiKey(char *key, const KeyFileSeen *seen)
{
    memset(key, 0, kApiKeySize);
    try {
        Json::Value reply(Json::objectValue);
        // A first exchange in a fresh process pays libcurl's global set-up;
        // paid here, it is not paid while every other caller waits.
        PrepareTransferClient();
        LockGuard lock;
        if (TakeLock(lock) != 0)
            return -1;
        RemoveStoreLeftovers(kApiKeyFile);
        if (seen != nullptr && TakeKeyStoredMeanwhile(lock.state(), *seen, key))
            return 0;
        // Another caller may have stored a key while this one waited.
        int read;
        if (ValidateStoredKey(key, &read, seen == nullptr) == 0)
            return 0;
        // A key file that could not be read may hold a key the server
        // accepts: a new one would revoke it.  Only a key that is not there,
        // or one the server rejected, is replaced.
        if (read != 0 && read != -ENOENT)
            return -1;
        SentTexts sent;
        ExchangeFailure why;
        if (ApiAuthRequest(reply, key, "register", &sent, &why) < 0) {
            LogExchangeFailure(why);
            return -1;
        }
        if (StillLocked(lock) != 0)
            return -1;
        return StoreRegisteredKey(reply, key, kApiKeyFile, sent);
    } catch (const std::exception &) {
        CS_LOG(LOG_ERR, "register stopped by an exception");
        return -1;
    }
}

extern "C" int ZAVOCloudServiceValidateApiKey(char *key)
{
    CallerCancelType type;
    if (key == nullptr)
        return type.Return(-1);
    // The device identity is read in the platform's C code before the
    // transfer: the whole call runs uncancelled, a pending cancel acting
    // before it starts (a transfer bounds the wait).
    int rc;
    {
        CancelHeld cancel;
        cancel.Honour();
        rc = ValidateApiKey(key);
    }
    return type.Return(rc);
}

extern "C" int ZAVOCloudServiceRegisterApiKey(char *key)
{
    CallerCancelType type;
    if (key == nullptr)
        return type.Return(-1);
    int rc = RegisterApiKey(key);
    // After the unlock nothing is half-done: a cancel that came while the
    // lock was held acts now.
    pthread_testcancel();
    return type.Return(rc);
}
