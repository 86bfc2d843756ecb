// MaskSent, the one masking of what a call sent, compiled in as the library
// and the tool compile it: a table over the encodings a server may echo a
// secret in, where it is cut, and where in a reply it stands.  No device is
// needed: the function reads nothing but its arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "secret_mask.h"

namespace {

// A token with the three characters a form body escapes, a key, and the
// body a validate sends with them, as the library builds it.
const std::string kToken = "Zm9v+YmFy/dG9rZW4tc2VjcmV0==";
const std::string kKey = "stored-key-5a1f93c0";
const std::string kBody =
    "action=validate&serial=ZV0123456789&token=Zm9v%2BYmFy%2FdG9rZW4tc2VjcmV0%3D%3D"
    "&model=ZV-220j&mac=0A%3A1B%3A2C%3A3D%3A4E%3A5F&key=stored-key-5a1f93c0";

void AddCall(SentTexts *sent)
{
    sent->Add(kBody);
    for (const char *field : {"validate", "ZV0123456789", "ZV-220j", "0A:1B:2C:3D:4E:5F"})
        sent->Add(field);
    sent->Add(kToken);
    sent->Add(kKey);
}

std::string Masked(const std::string &text)
{
    SentTexts sent;
    AddCall(&sent);
    return MaskSent(text, sent);
}

// Every byte of text as %XX, in upper or lower case.
std::string PercentAll(const std::string &text, bool upper)
{
    std::string out;
    char buf[4];
    for (unsigned char c : text) {
        snprintf(buf, sizeof(buf), upper ? "%%%02X" : "%%%02x", c);
        out += buf;
    }
    return out;
}

// What a form encoder makes of text: letters, digits and "-._~" as they are.
std::string FormEncoded(const std::string &text, bool upper)
{
    std::string out;
    for (char c : text) {
        if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~')
            out += c;
        else
            out += PercentAll(std::string(1, c), upper);
    }
    return out;
}

// JSON's escapes as a framework that escapes slashes writes them.
std::string JsonSlashes(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '/' || c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

TEST(SecretMask, TheFormsAServerMayEchoAreMaskedWhole)
{
    struct Case {
        const char *what;
        std::string text;
        std::string shown;
    } cases[] = {
        // Encodings.
        {"the token as it is", "echo [" + kToken + "] end", "echo [***] end"},
        {"percent-encoded, upper hex", "echo [Zm9v%2BYmFy%2FdG9rZW4tc2VjcmV0%3D%3D] end",
         "echo [***] end"},
        {"percent-encoded, lower hex", "echo [Zm9v%2bYmFy%2fdG9rZW4tc2VjcmV0%3d%3d] end",
         "echo [***] end"},
        {"percent-encoded, mixed", "echo [Zm9v%2bYmFy%2FdG9rZW4tc2VjcmV0%3d%3D] end",
         "echo [***] end"},
        {"every byte escaped", "echo [" + PercentAll(kToken.substr(0, 4), true) + "] end",
         "echo [***] end"},
        {"percent-encoded twice", "echo [Zm9v%252BYmFy%252FdG9r] end", "echo [***] end"},
        {"JSON, slashes escaped", "echo [Zm9v+YmFy\\/dG9rZW4] end", "echo [***] end"},
        {"JSON, \\u002F", "echo [Zm9v\\u002BYmFy\\u002FdG9r] end", "echo [***] end"},
        {"JSON, \\u002f", "echo [\\u005am9v\\u002bYm] end", "echo [***] end"},
        {"JSON of the percent form", "echo [c2VjcmV0\\u00253D\\u00253D] end", "echo [***] end"},
        {"another case", "echo [STORED-KEY-5A1F93C0] end", "echo [***] end"},
        {"the body as sent", "you sent: " + kBody, "you sent: ***"},
        {"the body in JSON, & escaped",
         "{\"body\": \"action=validate\\u0026serial=ZV0123456789\\u0026token=Zm9v%2BYmFy\"}",
         "{\"body\": \"***\"}"},
        {"the body percent-encoded again",
         "q=action%3Dvalidate%26serial%3DZV0123456789%26token%3DZm9v%252B", "q=***"},
        // Cut-offs.
        {"the first 8", "echo [Zm9v+YmF] end", "echo [***] end"},
        {"the last 8", "echo [VjcmV0==] end", "echo [***] end"},
        {"7 are shown", "echo [Zm9v+Ym] end", "echo [Zm9v+Ym] end"},
        {"7 of the key are shown", "echo [5a1f93c] end", "echo [5a1f93c] end"},
        {"8 of the percent form", "echo [m9v%2BYm] end", "echo [***] end"},
        {"7 of the percent form are shown", "echo [9v%2BYm] end", "echo [9v%2BYm] end"},
        {"escapes cut at both ends", "echo [2BYmFy%2] end", "echo [***] end"},
        {"7 with cut escapes are shown", "echo [BYmFy%2] end", "echo [BYmFy%2] end"},
        {"8 of the JSON form", "echo [Fy\\/dG9r] end", "echo [***] end"},
        {"7 of the JSON form are shown", "echo [y\\/dG9r] end", "echo [y\\/dG9r] end"},
        {"a cut \\u escape", "echo [u002FdG9r] end", "echo [***] end"},
        {"a cut escape of another character is shown", "echo [2CdG9r] end", "echo [2CdG9r] end"},
        {"across two fields", "echo [j&mac=0A] end", "echo [***] end"},
        {"across two fields, cut escape", "echo [3D&model] end", "echo [***] end"},
        {"the body's own words", "cannot validate now", "cannot *** now"},
        // Positions.
        {"at the start", kKey + " is revoked", "*** is revoked"},
        {"at the end", "revoked: " + kKey, "revoked: ***"},
        {"the whole text", kToken, "***"},
        {"a member name", "{\"keys\": {\"" + kKey + "\": \"active\"}}",
         "{\"keys\": {\"***\": \"active\"}}"},
        {"a string value", "{\"note\": \"key " + kKey + " revoked\"}",
         "{\"note\": \"key *** revoked\"}"},
        {"two secrets side by side are one mask", kToken + kKey + "!", "***!"},
        {"two secrets apart", kToken + " and " + kKey, "*** and ***"},
        {"nothing sent", "{\"errno\": 7, \"error\": \"device blocked\"}",
         "{\"errno\": 7, \"error\": \"device blocked\"}"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Masked(c.text), c.shown) << c.what << ": " << c.text;
}

// Every byte of text in base64, standard or URL-safe, with its padding.
std::string Base64(const std::string &text, bool url_safe)
{
    const char *alphabet = url_safe
                               ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        unsigned long group = 0;
        size_t n = std::min<size_t>(3, text.size() - i);
        for (size_t j = 0; j < 3; j++)
            group = group << 8 | (j < n ? static_cast<unsigned char>(text[i + j]) : 0);
        for (size_t j = 0; j < 4; j++)
            out += j <= n ? alphabet[(group >> (18 - 6 * j)) & 63] : '=';
    }
    return out;
}

// Every byte of text as two hex digits, with sep between bytes.
std::string Hex(const std::string &text, bool upper, const std::string &sep)
{
    std::string out;
    char buf[4];
    for (unsigned char c : text) {
        if (!out.empty())
            out += sep;
        snprintf(buf, sizeof(buf), upper ? "%02X" : "%02x", c);
        out += buf;
    }
    return out;
}

// text with `between` after every `every` characters.
std::string Split(const std::string &text, size_t every, const std::string &between)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (i > 0 && i % every == 0)
            out += between;
        out += text[i];
    }
    return out;
}

// A person reads a secret back from more than the escapes of a form body and
// of JSON: a framework that dumps the request in base64 or hex, an HTML
// error page, a form encoder that writes "+" for a space, a message wrapped
// or hyphenated with invisible characters, a text turned around.  Whatever
// leaves 8 or more of a secret's letters and digits readable in order is
// masked; what reveals fewer is shown.
TEST(SecretMask, WhatAPersonCouldReadBackIsMaskedInAnyForm)
{
    const std::string model = "Zavo Cam Pro 2";
    const std::string body = "action=validate&serial=ZV0123456789&token=" + FormEncoded(kToken, true) +
                             "&model=Zavo%20Cam%20Pro%202&mac=" + FormEncoded("0A:1B:2C:3D:4E:5F", true) +
                             "&key=" + kKey;
    auto masked = [&](const std::string &text) {
        SentTexts sent;
        sent.Add(body);
        for (const std::string &field : {std::string("ZV0123456789"), model, kToken, kKey})
            sent.Add(field);
        return MaskSent(text, sent);
    };
    std::string reversed(kKey.rbegin(), kKey.rend());
    struct Case {
        const char *what;
        std::string text;
        std::string shown;
    } cases[] = {
        // Encodings a framework dumps a request in.
        {"the token in base64", "t " + Base64(kToken, false) + " bad", "t *** bad"},
        {"the token in URL-safe base64", "t " + Base64(kToken, true) + " bad", "t *** bad"},
        {"the body in base64", "req " + Base64(body, false), "req ***"},
        {"the body in base64, cut at 1 in", "req " + Base64(body, false).substr(1, 40) + "!", "req ***!"},
        {"the body in base64, cut at 2 in", "req " + Base64(body, false).substr(2, 40) + "!", "req ***!"},
        {"the body in base64, cut at 3 in", "req " + Base64(body, false).substr(3, 40) + "!", "req ***!"},
        {"the key in base64, wrapped", "k " + Split(Base64(kKey, false), 9, "\r\n") + ".", "k ***."},
        // Only the words around the key are shown.
        {"the key in base64 inside a longer text", "k " + Base64("my key is " + kKey + " ok", false) + ".",
         "k bXkga2V5IGlz***b2s=."},
        {"the key in hex", "k " + Hex(kKey, false, "") + ".", "k ***."},
        {"the key in UTF-16 in base64", "k " + Base64(Split(kKey, 1, std::string(1, '\0')) + '\0', false) + ".",
         "k ***."},
        {"the key in hex, capitals", "k " + Hex(kKey, true, "") + ".", "k ***."},
        {"the key in hex, one digit in", "k " + Hex(kKey, false, "").substr(1) + ".", "k ***."},
        {"the key as a hex dump", "k " + Hex(kKey, false, " ") + ".", "k ***."},
        {"the key in hex with colons", "k " + Hex(kKey, true, ":") + ".", "k ***."},
        {"the key as a C dump", "k {0x" + Hex(kKey, false, ", 0x") + "}.", "k {0x***}."},
        {"the key in C escapes", "k b'\\x" + Hex(kKey, false, "\\x") + "'.", "k b'***'."},
        {"the key in full-width letters", "k \xEF\xBD\x93\xEF\xBD\x94\xEF\xBD\x8F\xEF\xBD\x92\xEF\xBD\x85"
         "\xEF\xBD\x84\xEF\xBC\x8D\xEF\xBD\x8B.", "k ***."},
        // Escapes of other languages.
        {"HTML decimal entities", "k &#115;&#116;&#111;&#114;&#101;&#100;&#45;&#107;&#101;.", "k ***."},
        {"HTML hex entities", "k &#x73;&#x74;&#x6F;&#x72;&#x65;&#x64;&#x2d;&#x6b;.", "k ***."},
        {"HTML named entity inside", "b: validate&amp;serial=ZV01234 x", "b: *** x"},
        {"a plus for each space", "unknown: Zavo+Cam+Pro+2.", "unknown: ***."},
        {"percent escapes of UTF-16", "k %u0073%u0074%u006F%u0072%u0065%u0064%u002d%u006b.", "k ***."},
        {"stacked percent escapes, mixed case inside", "k %2573%2574%256F%256f%2572%2565%2564%252D%256b.",
         "k ***."},
        {"a surrogate pair between", "k stored\\ud83d\\ude00-key-5a.", "k ***."},
        // Characters put between; the padding that is left reveals nothing.
        {"a newline every 7", Split(kToken, 7, "\n"), "***=="},
        {"an escaped newline every 7", Split(kToken, 7, "\\n"), "***=="},
        {"a NUL every 7", Split(kKey, 7, "\\u0000"), "***"},
        {"a soft hyphen every 4", "k " + Split(kKey, 4, "\xC2\xAD") + ".", "k ***."},
        {"an escaped soft hyphen every 4", "k " + Split(kKey, 4, "\\u00ad") + ".", "k ***."},
        {"an HTML soft hyphen every 4", "k " + Split(kKey, 4, "&shy;") + ".", "k ***."},
        {"a zero-width space every 3", "k " + Split(kKey, 3, "\xE2\x80\x8B") + ".", "k ***."},
        {"a blank every 1", "k " + Split(kKey, 1, " ") + ".", "k ***."},
        {"invalid UTF-8 between", "k stored\xFF\xFE-key-5a1f.", "k ***."},
        {"an overlong slash between", "t Zm9v+YmFy\xC0\xAF" "dG9r.", "t ***."},
        {"turned around", "k " + reversed + ".", "k ***."},
        // What reveals fewer than 8 is shown, and so are other words.
        {"5 bytes of the key in base64", "k " + Base64(kKey.substr(0, 5), false) + ".",
         "k " + Base64(kKey.substr(0, 5), false) + "."},
        {"a request id in base64", "id " + Base64("request 4711 of today", false),
         "id " + Base64("request 4711 of today", false)},
        {"a hex digest of something else", "sha 9f86d081884c7d659a2feaa0c55ad015",
         "sha 9f86d081884c7d659a2feaa0c55ad015"},
        {"7 of the key, blanks between", "k " + Split(kKey.substr(0, 7), 1, " ") + ".",
         "k " + Split(kKey.substr(0, 7), 1, " ") + "."},
        {"words", "{\"errno\": 7, \"error\": \"device blocked, try again later\"}",
         "{\"errno\": 7, \"error\": \"device blocked, try again later\"}"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(masked(c.text), c.shown) << c.what << ": " << c.text;
}

TEST(SecretMask, AKeyOfDigitsIsMaskedInANumber)
{
    SentTexts sent;
    sent.Add("12345678901");
    EXPECT_EQ(MaskSent("{\"key\": 12345678901}", sent), "{\"key\": ***}");
    EXPECT_EQ(MaskSent("{\"errno\": -12345678901e3}", sent), "{\"errno\": -***e3}");
    EXPECT_EQ(MaskSent("{\"errno\": 1234567}", sent), "{\"errno\": 1234567}");
}

// Every window of 8 of every form the library's peers write is masked, and
// no window of 7 is: the threshold holds wherever the cut falls.
TEST(SecretMask, EveryWindowOf8IsMaskedAndNoWindowOf7)
{
    SentTexts sent;
    sent.Add(kToken);
    const std::vector<std::string> forms = {kToken, FormEncoded(kToken, true),
                                            FormEncoded(kToken, false), JsonSlashes(kToken),
                                            PercentAll(kToken, true)};
    for (const std::string &form : forms) {
        for (size_t at = 0; at + 8 <= form.size(); at++)
            EXPECT_EQ(MaskSent("<" + form.substr(at, 8) + ">", sent), "<***>")
                << form.substr(at, 8);
        for (size_t at = 0; at + 7 <= form.size(); at++) {
            std::string window = "<" + form.substr(at, 7) + ">";
            EXPECT_EQ(MaskSent(window, sent), window);
        }
    }
}

TEST(SecretMask, EmptyTextsAreLeftOut)
{
    SentTexts sent;
    sent.Add("");
    sent.Add(static_cast<const char *>(nullptr));
    EXPECT_TRUE(sent.texts().empty());
    EXPECT_EQ(MaskSent("anything at all here", sent), "anything at all here");
    // Enough texts to make the list grow: every one still counts.
    for (int i = 0; i < 40; i++)
        sent.Add("sent-text-number-" + std::to_string(i));
    EXPECT_EQ(MaskSent("[sent-text-number-0] [sent-text-number-39]", sent), "[***] [***]");
}

}  // namespace
