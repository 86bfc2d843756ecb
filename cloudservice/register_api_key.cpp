// The API key service: the device identity, the exchange with the
// API-authentication server, the key file and its device-wide lock, and the
// validate and register operations.
#include "zavocloudservice.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zalib.h>
#include <zavo_device.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "api_key_internal.h"
#include "cloudservice_log.h"
#include "https_request_internal.h"

#ifndef API_AUTH_HOST
#error "API_AUTH_HOST must name the API-authentication server"
#endif

namespace {

constexpr char kLogSource[] = "register_api_key";

constexpr int kIdentitySize = 2048;
constexpr const char *kApiAuthPath = "api.php";
constexpr const char *kDeviceInfoFile = "/etc.defaults/zavoinfo.conf";
constexpr const char *kKernelMacFile = "/proc/sys/kernel/zavo_mac_address1";
constexpr const char *kKeyLineFormat = "%s=\"%s\"\n";

// ---- device identity ------------------------------------------------------

int GetMacAddress(char *buf, int size)
{
    // While the cluster runs, the server knows the device by the cluster's
    // address, whatever the service writes.
    if (ZAVOHAIsRunning()) {
        (void)ZAVOHAGetMacDL(0, buf, size);
        return 0;
    }
    ZAVONetIFInfo info;
    memset(&info, 0, sizeof(info));
    if (ZAVONetIFGetInfo("eth0", &info, 0) >= 0) {
        const unsigned char *a = info.hwaddr;
        return snprintf(buf, static_cast<size_t>(size), "%02X:%02X:%02X:%02X:%02X:%02X", a[0],
                        a[1], a[2], a[3], a[4], a[5]);
    }
    FILE *fp = fopen(kKernelMacFile, "re");
    if (fp == nullptr)
        return -1;
    // Used as read, line end included: the server has always seen it so.
    (void)fgets(buf, size, fp);
    fclose(fp);
    return 0;
}

int GetModelName(char *buf, int size)
{
    if (ZALIBFileGetKeyValue(kDeviceInfoFile, "upnpmodelname", buf, size, 0) < 0) {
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

    void Set(const char *name, const char *value)
    {
        if (value[0] != '\0')
            (void)ZALIBSzHashSetValue(&fields, name, value);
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
    if (GetMacAddress(mac, kIdentitySize) < 0) {
        CS_LOG(LOG_ERR, "Cannot get a mac address");
        return -1;
    }
    if (GetModelName(model, kIdentitySize) < 0) {
        CS_LOG(LOG_ERR, "Cannot get a model name");
        return -1;
    }
    x.Set("action", action);
    x.Set("serial", serial);
    x.Set("token", token);
    x.Set("model", model);
    x.Set("mac", mac);
    x.Set("key", key);

    CloudServiceHttpsRequest request = {API_AUTH_HOST, kApiAuthPath, x.fields, 0};
    if (ZAVOCloudServiceHttpsRequestSend(&request, &x.response) < 0) {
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
//     registration blocked.  Only the first raise of a new set, which makes
//     the count 1, is made without SEM_UNDO: it must outlive its process.
//
//  2. An exclusive flock(2) on the key file itself, on a descriptor each lock
//     opens anew, so it also excludes other threads of the same process.  The
//     key is stored by replacing the file (rename), so after waiting for the
//     flock the lock checks that its descriptor still names the file at the
//     path; a waiter that locked the replaced file opens and locks again.
//
// The semaphore is given back before the flock, in the order both were
// taken: the next caller may pass the semaphore while this one still holds
// the flock, and then waits in flock until it is released a moment later.

struct ApiKeyFileLockState {
    int fd = -1;
    int semid = -1;
    bool semaphore_held = false;
    bool file_locked = false;
};

// One operation on semaphore 0, repeated while a signal interrupts it.
int SemOp(int semid, short delta, short flags)
{
    struct sembuf op;
    op.sem_num = 0;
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

time_t LastSemOpTime(int semid)
{
    struct semid_ds ds;
    memset(&ds, 0, sizeof(ds));
    // A failed query leaves the record zero: it counts as a set never used.
    (void)semctl(semid, 0, IPC_STAT, &ds);
    return ds.sem_otime;
}

// Gets the shared set, making sure it has been given its initial count of 1
// exactly once.  Only the process that created the set gives that raise.
// One that finds a set never operated on is most likely racing its creator,
// which is about to raise it: it waits up to a second for that raise, and
// only if it never comes (the creator died first) raises the set itself.
// Two first users raising alike would leave a lock that admits two.
int ObtainSemaphore(ApiKeyFileLockState *lock)
{
    // 0600: with wider rights any local user could lower the device-wide
    // lock and keep it; only root can use the key file anyway.
    bool created = true;
    lock->semid = semget(kApiKeyLockSemKey, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (lock->semid < 0 && errno == EEXIST) {
        created = false;
        lock->semid = semget(kApiKeyLockSemKey, 1, 0);
    }
    if (lock->semid < 0) {
        CS_LOG(LOG_ERR, "get semaphore failed, errno: %d", errno);
        lock->semid = -1;
        return -1;
    }
    if (!created) {
        for (int waited = 0; waited < 100 && LastSemOpTime(lock->semid) == 0; waited++)
            usleep(10 * 1000);
        if (LastSemOpTime(lock->semid) != 0)
            return 0;
    }
    if (SemOp(lock->semid, 1, 0) != 0) {
        CS_LOG(LOG_ERR, "initial sem failed, errno: %d", errno);
        return -1;
    }
    return 0;
}

// 1 when fd names the file at path now, 0 when the path names another file
// or none, -1 when that cannot be told.
int NamesFileAtPath(int fd, const char *path)
{
    struct stat held, current;
    if (fstat(fd, &held) != 0)
        return -1;
    if (stat(path, &current) != 0)
        return errno == ENOENT ? 0 : -1;
    return held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

int ApiKeyFileLock(const char *path, ApiKeyFileLockState *lock)
{
    if (ObtainSemaphore(lock) != 0)
        return -1;
    if (SemOp(lock->semid, -1, SEM_UNDO) != 0) {
        CS_LOG(LOG_ERR, "semop failed, errno: %d", errno);
        return -1;
    }
    lock->semaphore_held = true;
    for (;;) {
        // Close-on-exec: a program another thread starts must not inherit
        // the descriptor, and with it the file lock.
        lock->fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock->fd < 0) {
            CS_LOG(LOG_ERR, "open file failed, errno: %d", errno);
            lock->fd = -1;
            return -1;
        }
        if (FlockRetry(lock->fd, LOCK_EX) != 0) {
            CS_LOG(LOG_ERR, "lock file failed, errno: %d", errno);
            return -1;
        }
        lock->file_locked = true;
        int same = NamesFileAtPath(lock->fd, path);
        if (same == 1)
            return 0;
        if (same < 0) {
            CS_LOG(LOG_ERR, "lock file failed, errno: %d", errno);
            return -1;
        }
        // Replaced while we waited: the lock we hold is on a file nobody
        // opens any more.
        (void)FlockRetry(lock->fd, LOCK_UN);
        lock->file_locked = false;
        close(lock->fd);
        lock->fd = -1;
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
    lock->file_locked = false;
    if (lock->fd >= 0) {
        (void)close(lock->fd);
        lock->fd = -1;
    }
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

// ---- redaction ------------------------------------------------------------------

bool IsSecretMember(const std::string &name)
{
    return name == "key" || name == "token";
}

Json::Value Redact(const Json::Value &value)
{
    if (value.isObject()) {
        Json::Value out(Json::objectValue);
        for (const std::string &name : value.getMemberNames())
            out[name] = IsSecretMember(name) ? Json::Value("***") : Redact(value[name]);
        return out;
    }
    if (value.isArray()) {
        Json::Value out(Json::arrayValue);
        for (Json::ArrayIndex i = 0; i < value.size(); i++)
            out[i] = Redact(value[i]);
        return out;
    }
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
    return Redact(reply).toStyledString();
}

std::string RedactedText(const char *text)
{
    std::string out(text);
    for (const char *name : {"\"key\"", "\"token\""}) {
        size_t pos = 0;
        while ((pos = out.find(name, pos)) != std::string::npos) {
            size_t i = pos + strlen(name);
            while (i < out.size() && isspace(static_cast<unsigned char>(out[i])))
                i++;
            if (i >= out.size() || out[i] != ':') {
                pos = i;
                continue;
            }
            i++;
            while (i < out.size() && isspace(static_cast<unsigned char>(out[i])))
                i++;
            if (i >= out.size() || out[i] != '"') {
                pos = i;
                continue;
            }
            size_t start = ++i;
            while (i < out.size() && out[i] != '"')
                i += out[i] == '\\' ? 2 : 1;
            size_t end = i < out.size() ? i : out.size();
            out.replace(start, end - start, "***");
            pos = start + 3;
        }
    }
    return out;
}

int ParseReply(const char *body, Json::Value &reply)
{
    try {
        Json::Reader reader;
        if (reader.parse(std::string(body), reply, true))
            return 0;
    } catch (const std::exception &) {
        // Past the parser's nesting limit, or out of memory: not parsed.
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
    if (ZALIBFileSetKeyValue(path, kApiKeyName, key, kKeyLineFormat) < 0) {
        CS_LOG(LOG_ERR, "Cannot set key");
        return -1;
    }
    return 0;
}

// ---- operations ------------------------------------------------------------------

int ValidateApiKey(char *key) noexcept
{
    memset(key, 0, kApiKeySize);
    try {
        Json::Value reply(Json::objectValue);
        if (ZALIBFileGetKeyValue(kApiKeyFile, kApiKeyName, key, kApiKeySize, 0) <= 0)
            return -1;
        // A server that cannot be asked does not take the stored key away.
        if (ApiAuthRequest(reply, key, "validate") < 0)
            return 0;
        return ValidateReplyResult(reply);
    } catch (...) {
        return -1;
    }
}

int RegisterApiKey(char *key) noexcept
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
        // Another caller may have stored a key while this one waited.
        if (ValidateApiKey(key) == 0)
            return 0;
        if (ApiAuthRequest(reply, key, "register") < 0)
            return -1;
        return StoreRegisteredKey(reply, key, kApiKeyFile);
    } catch (...) {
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
