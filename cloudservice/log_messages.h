/* The library's log messages that the zavo-apikey tool explains: the
 * library's CS_LOG calls and the tool's table of meanings both name them
 * from here, so a message reworded here changes both, and one taken away
 * breaks the build of whichever still uses it.  Each is the format after
 * the "%s:%d " that CS_LOG puts in front. */
#ifndef ZAVO_LOG_MESSAGES_H
#define ZAVO_LOG_MESSAGES_H

#define CS_LOG_PREFIX "%s:%d "

/* The device's identity (register_api_key). */
#define CS_MSG_NO_SERIAL "Cannot get a serial number"
#define CS_MSG_NO_MAC "Cannot get a mac address"
#define CS_MSG_NO_MODEL "Cannot get a model name"
#define CS_MSG_NOT_SENT "failed to send https request to [%s], err=[0x%04X]"
/* The transfer (https_request). */
#define CS_MSG_SET_AGENT "failed to set agent=%s, return value=%d"
#define CS_MSG_TRANSFER_FAILED "curl_easy_perform. res: %d"
#define CS_MSG_REPLY_TOO_LARGE "reply over the limit of %zu bytes, transfer ended"
/* The exchange's answer (register_api_key). */
#define CS_MSG_HTTP_STATUS "Invalid http status %ld"
#define CS_MSG_EMPTY_REPLY "Server response empty string"
#define CS_MSG_UNPARSABLE "Cannot parse response: %s"
#define CS_MSG_VALIDATE_NO_ERRNO "Validate api key failed with response: %s"
#define CS_MSG_REGISTER_NO_KEY "Register api key failed with response: %s"
#define CS_MSG_KEY_EMPTY "Register api key refused: the server issued an empty key"
#define CS_MSG_KEY_TOO_LONG "Register api key refused: the key has %zu characters, at most %d fit"
#define CS_MSG_KEY_UNKEEPABLE \
    "Register api key refused: the key holds a character the key file cannot keep"
/* The key file and its lock (register_api_key). */
#define CS_MSG_SET_KEY "Cannot set key"
#define CS_MSG_SEM_GET "get semaphore failed, errno: %d"
#define CS_MSG_SEM_INIT "initial sem failed, errno: %d"
#define CS_MSG_SEM_REMOVED "removed a semaphore set the library did not make (%s)"
#define CS_MSG_SEM_FOREIGN \
    "semaphore set not made by the library (%s) cannot be removed, errno: %d: going on under " \
    "the file lock alone"
#define CS_MSG_SEMOP "semop failed, errno: %d"
#define CS_MSG_SEM_WEDGED \
    "semaphore held by no process that holds the key file lock (last operation by pid %d): " \
    "going on under the file lock alone"
#define CS_MSG_SEM_GONE_ON "get semaphore failed, errno: %d: going on under the file lock alone"
#define CS_MSG_SEM_SQUATTED \
    "semaphore sets the library did not make keep coming back (%d removed, the first: %s): " \
    "going on under the file lock alone"
#define CS_MSG_SEM_VANISHING \
    "semaphore set keeps going away, errno: %d: going on under the file lock alone"
#define CS_MSG_FLOCK_FOREIGN \
    "key file lock held by pid %d, which is no registration under the semaphore: waiting for it"
#define CS_MSG_FLOCK_OTHER_FILE \
    "key file lock: pid %d holds the lock of the key file it locked before the path changed: " \
    "waiting for it"
/* The key file's path: what the path was used for, the path, and why. */
#define CS_MSG_KEY_PATH_FAILED "%s %s failed: %s"
#define CS_MSG_KEY_PATH_REFUSED "%s %s refused: %s"
#define CS_MSG_KEY_FILE_UNREADABLE "reading the key file %s failed, err=[0x%04X]"
#define CS_MSG_KEY_FILE_UNUSABLE \
    "the key in the key file %s is no key a registration would store (%s): read as none"
#define CS_MSG_KEY_FILE_CHANGED "key file changed while locked: the new key is not stored"
#define CS_MSG_STAT_NOT_STORED "stat key file failed, errno: %d: the new key is not stored"
#define CS_MSG_OPEN_KEY_FILE "open file failed, errno: %d"
#define CS_MSG_FLOCK "lock file failed, errno: %d"
#define CS_MSG_STAT_KEY_FILE "stat key file failed, errno: %d"
#define CS_MSG_LOCK "lock failed"
/* The get operation (get_api_key). */
#define CS_MSG_GET_REGISTER_FAILED "register api key failed"

#endif
