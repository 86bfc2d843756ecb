// The reply's text as the library reads and shows it: a tokenizer that splits
// a reply as jsoncpp's reader does, the depth bound checked before a reply is
// parsed, and the masking of a reply for the debug log lines.  It writes no
// log line itself; register_api_key.cpp logs what it returns.
//
// A reply is shown in a log line with its shape, the names of the members
// the library reads or the tool shows, numbers, true, false and null, and
// nothing else: every other text (string values, other names, comments,
// anything unrecognised) becomes "***".  Which member a server puts a key or
// a token in does not matter, nor how the text is broken: a server may name
// a member after the key it lists.  What is left is masked again wherever it
// shares a run with what the call sent (secret_mask.cpp), as a number may be
// the key sent back.
#include "reply_text.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One token of reply text, as jsoncpp's reader splits it.
enum class TokenKind { Space, Punct, String, Comment, Other };

struct ReplyToken {
    TokenKind kind;
    const char *begin;
    const char *end;
    bool terminated;  // a string with its closing quote
};

bool IsJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsPunct(char c)
{
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

bool StartsComment(const char *p, const char *end)
{
    return p[0] == '/' && p + 1 < end && (p[1] == '*' || p[1] == '/');
}

// The token that starts at p (p < end).
ReplyToken NextToken(const char *p, const char *end)
{
    const char *q = p + 1;
    if (IsJsonSpace(*p)) {
        while (q < end && IsJsonSpace(*q))
            q++;
        return {TokenKind::Space, p, q, false};
    }
    if (IsPunct(*p))
        return {TokenKind::Punct, p, q, false};
    if (*p == '"') {
        while (q < end && *q != '"')
            q += (*q == '\\' && q + 1 < end) ? 2 : 1;
        bool closed = q < end;
        return {TokenKind::String, p, closed ? q + 1 : end, closed};
    }
    if (StartsComment(p, end)) {
        q = p + 2;
        if (p[1] == '*') {
            while (q < end && !(q[0] == '*' && q + 1 < end && q[1] == '/'))
                q++;
            q = q < end ? q + 2 : end;
        } else {
            // jsoncpp ends a line comment at either line-end character.
            while (q < end && *q != '\n' && *q != '\r')
                q++;
        }
        return {TokenKind::Comment, p, q, false};
    }
    while (q < end && !IsJsonSpace(*q) && !IsPunct(*q) && *q != '"' && !StartsComment(q, end))
        q++;
    return {TokenKind::Other, p, q, false};
}

// Whether, past white space and comments, the next token is a colon.
bool FollowedByColon(const char *p, const char *end)
{
    while (p < end) {
        ReplyToken t = NextToken(p, end);
        if (t.kind != TokenKind::Space && t.kind != TokenKind::Comment)
            return t.kind == TokenKind::Punct && *t.begin == ':';
        p = t.end;
    }
    return false;
}

// A number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(const char *p, const char *end)
{
    auto digits = [&](const char *&q) {
        const char *from = q;
        while (q < end && *q >= '0' && *q <= '9')
            q++;
        return q > from;
    };
    const char *q = p;
    if (q < end && *q == '-')
        q++;
    if (q < end && *q == '0')
        q++;
    else if (!digits(q))
        return false;
    if (q < end && *q == '.') {
        q++;
        if (!digits(q))
            return false;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
        q++;
        if (q < end && (*q == '+' || *q == '-'))
            q++;
        if (!digits(q))
            return false;
    }
    return q == end;
}

bool IsShownWord(const char *p, const char *end)
{
    std::string word(p, end);
    return word == "true" || word == "false" || word == "null" || IsJsonNumber(p, end);
}

// The names the library reads ("errno", "key") and the tool shows (the
// message members of tools/reply_words.cpp).
const char *const kShownMemberNames[] = {"errno", "key", "error", "message", "msg", "reason"};

// The text between a string's quotes with JSON's escapes read, as far as
// they are ASCII; false for anything else, which no shown name holds.
bool UnescapedAscii(const char *p, const char *end, std::string *out)
{
    while (p < end) {
        if (*p != '\\') {
            out->push_back(*p++);
            continue;
        }
        if (p + 1 >= end)
            return false;
        char c = p[1];
        if (c == 'u') {
            unsigned code = 0;
            for (int i = 2; i < 6; i++) {
                if (p + i >= end || !isxdigit(static_cast<unsigned char>(p[i])))
                    return false;
                code = code * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(p[i]))
                                                             ? p[i] - '0'
                                                             : (p[i] | 0x20) - 'a' + 10);
            }
            if (code >= 0x80)
                return false;
            out->push_back(static_cast<char>(code));
            p += 6;
        } else if (c == '"' || c == '\\' || c == '/') {
            out->push_back(c);
            p += 2;
        } else {
            return false;
        }
    }
    return true;
}

// A name's text with its escapes read, or "" when it holds other than ASCII.
std::string UnescapedName(const char *begin, const char *end)
{
    std::string name;
    return UnescapedAscii(begin, end, &name) ? name : std::string();
}

Json::Value Redact(const Json::Value &value, int depth)
{
    // Parsed replies are never deeper than the bound (ParseReply refuses
    // them); the walk keeps to it all the same.
    if ((value.isObject() || value.isArray()) && depth > kMaxReplyDepth)
        return Json::Value("***");
    if (value.isObject()) {
        // Names stay for now (two names masked alike would become one
        // member); RedactedText masks them in the rendered text.
        Json::Value out(Json::objectValue);
        for (const std::string &name : value.getMemberNames())
            out[name] = Redact(value[name], depth + 1);
        return out;
    }
    if (value.isArray()) {
        Json::Value out(Json::arrayValue);
        for (Json::ArrayIndex i = 0; i < value.size(); i++)
            out[i] = Redact(value[i], depth + 1);
        return out;
    }
    if (value.isString())
        return Json::Value("***");
    return value;
}
}  // namespace

bool IsShownMemberName(const char *begin, const char *end)
{
    std::string name;
    if (!UnescapedAscii(begin, end, &name))
        return false;
    for (const char *shown : kShownMemberNames)
        if (name == shown)
            return true;
    return false;
}

std::string RedactedReply(const Json::Value &reply, const SentTexts &sent)
{
    // The rendered text is JSON as jsoncpp writes it, which RedactedText
    // reads exactly as the parser does.
    return RedactedText(Redact(reply, 1).toStyledString().c_str(), sent);
}

std::string RedactedText(const char *text, const SentTexts &sent)
{
    const char *end = text + strlen(text);
    std::string out;
    // The open brackets, innermost last, and the last token that is not
    // white space or a comment: a string is a member name only where a
    // name can stand (in an object, after "{" or ",") and before a colon.
    std::string open;
    char last = '\0';
    // The value after the name "key" and its colon: a number there is a key
    // the server sent back, or one we sent.
    bool key_value = false;
    for (const char *p = text; p < end;) {
        ReplyToken t = NextToken(p, end);
        switch (t.kind) {
        case TokenKind::Space:
            out.append(t.begin, t.end);
            break;
        case TokenKind::Punct:
            out.push_back(*t.begin);
            key_value = key_value && *t.begin == ':' && last == '"';
            if (*t.begin == '{' || *t.begin == '[')
                open.push_back(*t.begin);
            else if ((*t.begin == '}' || *t.begin == ']') && !open.empty())
                open.pop_back();
            last = *t.begin;
            break;
        case TokenKind::String: {
            bool name = t.terminated && !open.empty() && open.back() == '{' &&
                        (last == '{' || last == ',') && FollowedByColon(t.end, end);
            if (name && IsShownMemberName(t.begin + 1, t.end - 1))
                out.append(t.begin, t.end);
            else
                out.append(t.terminated ? "\"***\"" : "\"***");
            key_value = name && UnescapedName(t.begin + 1, t.end - 1) == "key";
            last = '"';
            break;
        }
        case TokenKind::Comment:
            out.append("***");
            break;
        case TokenKind::Other:
            if (IsShownWord(t.begin, t.end) && !(key_value && IsJsonNumber(t.begin, t.end)))
                out.append(t.begin, t.end);
            else
                out.append("***");
            key_value = false;
            last = 'w';
            break;
        }
        p = t.end;
    }
    return MaskSent(out, sent);
}

bool NestedDeeperThan(const char *text, int bound)
{
    const char *end = text + strlen(text);
    int depth = 0;
    for (const char *p = text; p < end;) {
        ReplyToken t = NextToken(p, end);
        if (t.kind == TokenKind::Punct) {
            if (*t.begin == '{' || *t.begin == '[') {
                if (++depth > bound)
                    return true;
            } else if ((*t.begin == '}' || *t.begin == ']') && depth > 0) {
                depth--;
            }
        }
        p = t.end;
    }
    return false;
}
