// libFuzzer target: any bytes as the server's 200 body, through the reply
// handling the exchange runs (parse, then validate's and register's reading),
// on a thread with a 256 KiB stack as a service might give it.
// Checks: no crash (a reply nested past the bound would overflow that stack
// inside jsoncpp), no leak; a parsed reply is never nested deeper than the
// bound; a key is only ever stored when the key file reads it back byte for
// byte, otherwise the key file is left as it was; and the masked text of the
// "Cannot parse response" line never shows what jsoncpp itself read as a
// string value or a comment (judged by jsoncpp's own, partial, reading), nor
// any 8 characters of what the call sent, as sent.
#include <pthread.h>
#include <zalib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// What a register call sent, as the exchange hands it to the masking.
const char *const kSent[] = {"action=register&serial=ZV0123456789&token=Zm9v%2BYmFy%2FdG9r&model="
                             "ZV-220j&mac=0A%3A1B&key=fuzz-sent-key-01",
                             "Zm9v+YmFy/dG9r", "fuzz-sent-key-01"};

void AddSent(SentTexts *sent)
{
    for (const char *text : kSent)
        sent->Add(text);
}

std::string Lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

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

int Depth(const Json::Value &value)
{
    int deepest = 0;
    if (value.isArray() || value.isObject()) {
        for (const Json::Value &member : value)
            deepest = std::max(deepest, Depth(member));
        return deepest + 1;
    }
    return 0;
}

// What the exchange does with a body, on the caller's (small) stack.
void *HandleReply(void *arg)
{
    const char *body = static_cast<const char *>(arg);
    Json::Value reply(Json::objectValue);
    SentTexts sent;
    AddSent(&sent);
    bool too_deep = NestedDeeperThan(body, kMaxReplyDepth);
    ExchangeFailure why;
    if (ParseReply(body, reply, sent, &why) == 0) {
        Check(!too_deep);
        Check(Depth(reply) <= kMaxReplyDepth);
        ExchangeFailure noted;
        int validated = ValidateReplyResult(reply, sent, &noted);
        Check(validated == 0 || validated == -EACCES);

        FILE *fp = fopen(KeyPath(), "wb");
        fputs(kOldFile, fp);
        fclose(fp);
        char key[1024];
        memset(key, 0, sizeof(key));
        if (StoreRegisteredKey(reply, key, KeyPath(), sent) == 0) {
            Check(key[0] != '\0');
            char back[1024] = {};
            Check(ZALIBFileGetKeyValue(KeyPath(), "key", back, sizeof(back), 0) > 0);
            Check(strcmp(back, key) == 0);
            Check(reply["key"].asString() == key);
        } else {
            Check(ReadFile(KeyPath()) == kOldFile);
        }
    }
    return nullptr;
}

// The raw text of every string value and every comment jsoncpp read, also
// from a document it then gave up on.
void CollectTexts(const Json::Value &value, const std::string &doc, std::vector<std::string> *out)
{
    for (Json::CommentPlacement p :
         {Json::commentBefore, Json::commentAfterOnSameLine, Json::commentAfter})
        if (value.hasComment(p))
            out->push_back(value.getComment(p));
    if (value.isString()) {
        ptrdiff_t start = value.getOffsetStart(), limit = value.getOffsetLimit();
        if (start >= 0 && start < limit && static_cast<size_t>(limit) <= doc.size())
            out->push_back(doc.substr(start, limit - start));
    } else if (value.isArray() || value.isObject()) {
        for (const Json::Value &member : value)
            CollectTexts(member, doc, out);
    }
}

size_t Occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
        n++;
    return n;
}

// A run of 8 or more letters and digits that occurs once in the body, inside
// a string value or a comment, is a stand-in for a key: the masked text must
// not show it.
void CheckMasking(const std::string &doc)
{
    SentTexts sent;
    AddSent(&sent);
    std::string masked = RedactedText(doc.c_str(), sent);
    // Nothing sent shows as sent, in any case.
    std::string lower = Lower(masked);
    for (const char *text : kSent) {
        std::string s = Lower(text);
        for (size_t at = 0; at + kSharedRunMasked <= s.size(); at++)
            if (lower.find(s.substr(at, kSharedRunMasked)) != std::string::npos)
                abort();
    }
    Json::Value partial(Json::objectValue);
    try {
        Json::Reader reader;
        (void)reader.parse(doc, partial, true);
    } catch (const std::exception &) {
        return;
    }
    std::vector<std::string> texts;
    CollectTexts(partial, doc, &texts);
    if (texts.empty())
        return;
    for (const std::string &text : texts) {
        for (size_t i = 0; i < text.size();) {
            size_t j = i;
            while (j < text.size() && isalnum(static_cast<unsigned char>(text[j])))
                j++;
            if (j - i >= 8) {
                std::string run = text.substr(i, j - i);
                if (Occurrences(doc, run) == 1 && masked.find(run) != std::string::npos)
                    abort();
            }
            i = j > i ? j : i + 1;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // What the client hands over: the text up to the first NUL, trimmed.
    std::string raw(reinterpret_cast<const char *>(data), size);
    char *body = strdup(raw.c_str());
    ZALIBStrTrimSpace(body, 0);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    Check(pthread_create(&thread, &attr, HandleReply, body) == 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);

    CheckMasking(body);
    free(body);
    return 0;
}
