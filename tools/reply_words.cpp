// The words of a reply that was not what the operation expected (a 401, a
// 403 "device blocked", a plain-text "not provisioned"): the library's client
// keeps no text of a non-200 reply, so the tool reads the body it saw
// arrive (apikey_transfer.c) and shows what it can without showing a secret.
//
// A JSON object shows its "errno" and its message members "error",
// "message", "msg" and "reason", in that order, top level only; any other
// member (a "key" among them) is never shown.  A text that looks like JSON
// but does not parse (cut off, say) shows as the library's log lines show a
// reply: its shape, every text masked.  Plain text shows its first line.
// Wherever a message or line, or the words together, share a run with what
// the call sent (the device's token, a key, the body), that run shows as
// "***" (secret_mask.h): the server may echo what it was sent.
#include "reply_words.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "reply_text.h"
#include "secret_mask.h"

namespace {

const char *const kMessageMembers[] = {"error", "message", "msg", "reason"};

// text on one line of at most REPLY_WORDS_TEXT characters: each run of
// white space or control characters one blank.
std::string OneLine(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (out.size() >= REPLY_WORDS_TEXT)
            break;
        bool blank = static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ';
        if (blank && (out.empty() || out.back() == ' '))
            continue;
        out.push_back(blank ? ' ' : c);
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// Masked before it is cut, so a secret split by the cut is still found.
std::string Shown(const std::string &text, const SentTexts &sent)
{
    return OneLine(MaskSent(text, sent));
}

void Append(std::string *words, const std::string &part)
{
    if (!words->empty())
        *words += ", ";
    *words += part;
}

std::string ObjectWords(const Json::Value &reply, const SentTexts &sent)
{
    std::string words;
    const Json::Value &number = reply["errno"];
    if (number.isInt64())
        Append(&words, "errno " + std::to_string(number.asInt64()));
    else if (number.isString())
        Append(&words, "errno \"" + Shown(number.asString(), sent) + "\"");
    for (const char *name : kMessageMembers) {
        const Json::Value &m = reply[name];
        if (m.isString())
            Append(&words, "\"" + Shown(m.asString(), sent) + "\"");
    }
    // And the words together: a server may spread a secret over its
    // members, each too short to be masked alone.
    return MaskSent(words, sent);
}

bool ParseObject(const std::string &text, Json::Value *reply)
{
    if (NestedDeeperThan(text.c_str(), kMaxReplyDepth))
        return false;
    Json::Reader reader;
    return reader.parse(text.data(), text.data() + text.size(), *reply, false) && reply->isObject();
}

std::string Words(const std::string &text, const SentTexts &sent)
{
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return "";
    Json::Value reply;
    if (ParseObject(text, &reply))
        return ObjectWords(reply, sent);
    if (text[start] == '{' || text[start] == '[')
        return "its reply, texts masked: " + OneLine(RedactedText(text.c_str(), sent));
    size_t end = text.find_first_of("\r\n", start);
    return "\"" + Shown(text.substr(start, end - start), sent) + "\"";
}

}  // namespace

extern "C" int reply_words(const char *body, size_t len, const char *const *secrets, char *out,
                           size_t size)
{
    if (size == 0)
        return -1;
    out[0] = '\0';
    try {
        // The body as received may hold a NUL: the text ends there.
        std::string text(body, strnlen(body, len));
        SentTexts sent;
        for (const char *const *s = secrets; *s != nullptr; s++)
            sent.Add(*s);
        std::string words = Words(text, sent);
        if (words.empty())
            return -1;
        snprintf(out, size, "%s", words.c_str());
        return 0;
    } catch (...) {
        // Out of memory, or jsoncpp's own refusal: no words.
        out[0] = '\0';
        return -1;
    }
}
