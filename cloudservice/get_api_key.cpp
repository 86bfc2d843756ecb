// The get operation: the stored key, registered first when none is stored
// and the caller allows it.
#include "zavocloudservice.h"

#include <cstring>

#include "api_key_internal.h"
#include "cloudservice_log.h"

namespace {
constexpr char kLogSource[] = "get_api_key";
}

extern "C" int ZAVOCloudServiceGetApiKey(char *key, int allow_register)
{
    if (key == nullptr)
        return -1;
    // Read without the lock: the key file is only ever replaced whole, so a
    // reader sees the old key or the new one.  A key found but empty is
    // taken as the answer, not as a reason to register; so is a key file
    // that could not be read, which may well hold a key.
    if (ReadStoredKey(key) == StoredKey::Absent && allow_register) {
        if (RegisterApiKey(key) < 0)
            CS_LOG(LOG_DEBUG, CS_MSG_GET_REGISTER_FAILED);
    }
    return key[0] != '\0' ? 0 : -1;
}
