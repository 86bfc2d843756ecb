// The reply's text as the library reads and shows it: a tokenizer that splits
// a reply as jsoncpp's reader does, the depth bound checked before a reply is
// parsed, and the masking of a reply for the debug log lines.  It writes no
// log line itself; register_api_key.cpp logs what it returns.
//
// A reply is shown in a log line with its shape, its member names, numbers,
// true, false and null, and nothing else: every other text (string values,
// comments, anything unrecognised) becomes "***".  Which member a server
// puts a key or a token in does not matter, nor how the text is broken.
#include "reply_text.h"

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

Json::Value Redact(const Json::Value &value, int depth)
{
    // Parsed replies are never deeper than the bound (ParseReply refuses
    // them); the walk keeps to it all the same.
    if ((value.isObject() || value.isArray()) && depth > kMaxReplyDepth)
        return Json::Value("***");
    if (value.isObject()) {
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

std::string RedactedReply(const Json::Value &reply)
{
    return Redact(reply, 1).toStyledString();
}

std::string RedactedText(const char *text)
{
    const char *end = text + strlen(text);
    std::string out;
    // The open brackets, innermost last, and the last token that is not
    // white space or a comment: a string is a member name only where a
    // name can stand (in an object, after "{" or ",") and before a colon.
    std::string open;
    char last = '\0';
    for (const char *p = text; p < end;) {
        ReplyToken t = NextToken(p, end);
        switch (t.kind) {
        case TokenKind::Space:
            out.append(t.begin, t.end);
            break;
        case TokenKind::Punct:
            out.push_back(*t.begin);
            if (*t.begin == '{' || *t.begin == '[')
                open.push_back(*t.begin);
            else if ((*t.begin == '}' || *t.begin == ']') && !open.empty())
                open.pop_back();
            last = *t.begin;
            break;
        case TokenKind::String: {
            bool name = t.terminated && !open.empty() && open.back() == '{' &&
                        (last == '{' || last == ',') && FollowedByColon(t.end, end);
            if (name)
                out.append(t.begin, t.end);
            else
                out.append(t.terminated ? "\"***\"" : "\"***");
            last = '"';
            break;
        }
        case TokenKind::Comment:
            out.append("***");
            break;
        case TokenKind::Other:
            if (IsShownWord(t.begin, t.end))
                out.append(t.begin, t.end);
            else
                out.append("***");
            last = 'w';
            break;
        }
        p = t.end;
    }
    return out;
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
