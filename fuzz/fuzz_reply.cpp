// libFuzzer target: any bytes as the server's 200 body, through the reply
// handling the exchange runs (parse, then validate's and register's reading).
// Checks: no crash, no leak, and a key is only ever stored when the key file
// reads it back byte for byte; otherwise the key file is left as it was.
#include <zalib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api_key_internal.h"

namespace {

const char *KeyPath()
{
    static std::string path = [] {
        const char *dir = getenv("TMPDIR");
        return std::string(dir ? dir : "/tmp") + "/fuzz-reply-key.conf";
    }();
    return path.c_str();
}

const char kOldFile[] = "key=\"old-key\"\n";

void Check(bool ok)
{
    if (!ok)
        abort();
}

std::string ReadFile(const char *path)
{
    std::string out;
    FILE *fp = fopen(path, "rb");
    if (fp == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        out.append(buf, n);
    fclose(fp);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // What the client hands over: the text up to the first NUL, trimmed.
    std::string raw(reinterpret_cast<const char *>(data), size);
    char *body = strdup(raw.c_str());
    ZALIBStrTrimSpace(body, 0);

    Json::Value reply(Json::objectValue);
    if (ParseReply(body, reply) == 0) {
        int validated = ValidateReplyResult(reply);
        Check(validated == 0 || validated == -1);

        FILE *fp = fopen(KeyPath(), "wb");
        fputs(kOldFile, fp);
        fclose(fp);
        char key[1024];
        memset(key, 0, sizeof(key));
        if (StoreRegisteredKey(reply, key, KeyPath()) == 0) {
            char back[1024] = {};
            Check(ZALIBFileGetKeyValue(KeyPath(), "key", back, sizeof(back), 0) > 0);
            Check(strcmp(back, key) == 0);
            Check(reply["key"].asString() == key);
        } else {
            Check(ReadFile(KeyPath()) == kOldFile);
        }
    }
    free(body);
    return 0;
}
