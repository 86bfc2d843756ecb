// The base fixture of every test, and the check that it runs in the sandbox.
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/magic.h>

#include "sandbox_test.h"

namespace zt {

bool InSandbox()
{
    const char *flag = getenv("ZAVO_SANDBOX");
    struct statfs fs;
    char host[64] = {};
    // The size passed is one less than the zeroed buffer, so even a truncated host name ends in a
    // NUL for strcmp.
    gethostname(host, sizeof(host) - 1);
    // The && chain stops at the first failure, so fs.f_type is read only after statfs has filled
    // fs.
    return flag != nullptr && strcmp(flag, "1") == 0 && statfs("/etc.defaults", &fs) == 0 &&
           fs.f_type == TMPFS_MAGIC && strcmp(host, "zavo-device") == 0;
}

namespace {

}  // namespace

void ServerEnvironment::SetUp()
{
    StartSyslogCapture();
    server::Start();
}

void ServerEnvironment::TearDown()
{
    server::Stop();
}

void SandboxTest::SetUp()
{
    ResetDevice(id_);
    // A test may have left the server stopped, and Reset needs it running again.
    if (!server::Running())
        server::Start();
    server::Reset();
    secrets_.clear();
    // Discards lines logged during set-up, so a test's first Logs() holds only its own;
    // AllLogMessages still has them.
    TakeLogLines();
}

void SandboxTest::TearDown()
{
    std::vector<std::string> secrets = secrets_;
    secrets.push_back(id_.token);
    for (const auto &k : server::IssuedKeys())
        secrets.push_back(k);
    // Catches keys that a test wrote to the key file without calling Secret, once they were sent
    // in a request.
    for (const auto &r : server::Requests())
        if (r.HasField("key"))
            secrets.push_back(r.Field("key"));
    for (const std::string &message : AllLogMessages()) {
        for (const std::string &s : secrets) {
            // Short secrets would match ordinary text: a key of "=" is found in "err=[0x".
            if (s.size() >= 6) {
                EXPECT_EQ(message.find(s), std::string::npos)
                    << "a log line shows a secret: " << message;
            }
        }
    }
}

void SandboxTest::Secret(const std::string &s)
{
    if (std::find(secrets_.begin(), secrets_.end(), s) == secrets_.end())
        secrets_.push_back(s);
}

std::string SandboxTest::ServerKey() const
{
    // With no entry for the serial, operator[] yields a null value, which asString turns into "".
    return server::Keys()[id_.serial].asString();
}

void SandboxTest::ServerKnows(const std::string &key)
{
    Json::Value keys(Json::objectValue);
    if (!key.empty())
        keys[id_.serial] = key;
    server::SetKeys(keys);
}

void SandboxTest::StoreKey(const std::string &key, bool server_knows)
{
    Secret(key);
    WriteFile(kKeyFile, "key=\"" + key + "\"\n", 0600);
    ServerKnows(server_knows ? key : "");
}

namespace {

std::string Lower(std::string s)
{
    // tolower is undefined for negative values other than EOF, hence the cast for bytes above
    // 0x7f.
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string ShownRunOf(const std::string &text, const std::string &secret)
{
    // Builds both encoded spellings in one pass: "a/b" becomes "a%2Fb" and "a\/b".
    std::string percent, json;
    for (unsigned char c : secret) {
        char escaped[8];
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            percent += static_cast<char>(c);
        } else {
            snprintf(escaped, sizeof(escaped), "%%%02X", c);
            percent += escaped;
        }
        if (c == '/' || c == '"' || c == '\\')
            json += '\\';
        json += static_cast<char>(c);
    }
    // Lower case covers the lower-hex percent form and the key in capitals.
    std::string shown = Lower(text);
    // Lower-casing keeps each form's length, so an offset found in the lowered copy also fits the
    // original. A 10-character form is tried at offsets 0, 1 and 2; one under 8 characters never
    // matches.
    for (const std::string &form : {secret, percent, json}) {
        std::string lower = Lower(form);
        for (size_t at = 0; at + 8 <= lower.size(); at++)
            if (shown.find(lower.substr(at, 8)) != std::string::npos)
                return form.substr(at, 8);
    }
    return "";
}

int CountLines(const std::vector<LogLine> &lines, int severity, const std::string &text)
{
    int n = 0;
    for (const auto &l : lines)
        n += l.severity == severity && l.text == text;
    return n;
}

int CountPrefix(const std::vector<LogLine> &lines, int severity, const std::string &prefix)
{
    int n = 0;
    for (const auto &l : lines)
        n += l.severity == severity && l.text.compare(0, prefix.size(), prefix) == 0;
    return n;
}

}  // namespace zt
