// The get operation: the stored key, registered first when none is stored
// and the caller allows it.  Like the other operations it returns 0 or -1;
// what failed on its way was logged once in register_api_key.cpp.
#include "zavocloudservice.h"

#include <syslog.h>
#include <zalib.h>

#include <cerrno>
#include <cstring>

#include "api_key_internal.h"
#include "cancel_points.h"
#include "cloudservice_log.h"

namespace {
constexpr char kLogSource[] = "get_api_key";

int GetApiKey(char *key, int allow_register)
{
    if (key == nullptr)
        return -1;
    // Read without the lock: the key file is only ever replaced whole, so a
    // reader sees the old key or the new one.  A key found but empty is
    // taken as the answer, not as a reason to register; so is a key file
    // that could not be read, which may well hold a key.  What the read
    // saw lets the registration take a key that another caller stored while
    // this one waited for the lock, instead of asking the server again.
    KeyFileSeen seen;
    if (ReadKeyLogged(key, &seen) == -ENOENT && allow_register) {
        if (RegisterApiKey(key, &seen) < 0)
            CS_LOG(LOG_DEBUG, CS_MSG_GET_REGISTER_FAILED);
    }
    return key[0] != '\0' ? 0 : -1;
}

}  // namespace

extern "C" int ZAVOCloudServiceGetApiKey(char *key, int allow_register)
{
    CallerCancelType type;
    return type.Return(GetApiKey(key, allow_register));
}
