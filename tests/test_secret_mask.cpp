// MaskSent, the one masking of what a call sent, compiled in as the library
// and the tool compile it: a table over the encodings a server may echo a
// secret in, where it is cut, and where in a reply it stands.  No device is
// needed: the function reads nothing but its arguments.
#include <gtest/gtest.h>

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
