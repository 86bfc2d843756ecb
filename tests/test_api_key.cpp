// The three key operations on a sandboxed device against the reference
// server: the identity on the wire, every failure and its log line, hostile
// replies, and what the key file holds afterwards.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "process.h"
#include "sandbox_test.h"
#include "zavocloudservice.h"

namespace zt {
namespace {

const std::string kHost = ZAVO_TEST_API_HOST;
const std::string kUnkeepable =
    "Register api key refused: the key holds a character the key file cannot keep";

// A key file's bytes as a failure message can show them.
std::string Printable(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes.substr(0, 80)) {
        char hex[8];
        snprintf(hex, sizeof(hex), "\\x%02x", c);
        out += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return bytes.size() > 80 ? out + "..." : out;
}

struct Outcome {
    int rc;
    std::string key;
};

class ApiKeyTest : public SandboxTest {
  protected:
    Outcome Get(int allow_register)
    {
        char key[1024];
        memset(key, 'X', sizeof(key));
        int rc = ZAVOCloudServiceGetApiKey(key, allow_register);
        return {rc, Terminated(key)};
    }
    Outcome Validate()
    {
        char key[1024];
        memset(key, 'X', sizeof(key));
        int rc = ZAVOCloudServiceValidateApiKey(key);
        return {rc, Terminated(key)};
    }
    Outcome Register()
    {
        char key[1024];
        memset(key, 'X', sizeof(key));
        int rc = ZAVOCloudServiceRegisterApiKey(key);
        return {rc, Terminated(key)};
    }

  private:
    static std::string Terminated(const char *key)
    {
        // Every operation zeroes the whole buffer: the key is NUL-terminated
        // within it, whatever the caller left there.
        const void *nul = memchr(key, '\0', 1024);
        return nul ? std::string(key) : std::string("(not terminated)");
    }
};

// ---- the happy path and the identity on the wire ------------------------------

TEST_F(ApiKeyTest, GetRegistersOnceThenReadsTheStoredKey)
{
    Outcome first = Get(1);
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(first.key, ServerKey());
    EXPECT_EQ(first.key.size(), 32u);
    EXPECT_EQ(ReadFile(kKeyFile), "key=\"" + first.key + "\"\n");
    struct stat st;
    ASSERT_EQ(stat(kKeyFile, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(LockSemaphoreCount(), 1);

    auto requests = server::Requests();
    ASSERT_EQ(requests.size(), 1u) << "no validate exchange without a stored key";
    const Request &r = requests[0];
    EXPECT_EQ(r.path, "/api.php");
    EXPECT_EQ(r.Field("action"), "register");
    EXPECT_EQ(r.Field("serial"), id_.serial);
    EXPECT_EQ(r.Field("token"), id_.token);
    EXPECT_EQ(r.Field("model"), id_.model);
    EXPECT_EQ(r.Field("mac"), "0A:1B:2C:3D:4E:5F");
    EXPECT_FALSE(r.HasField("key"));
    EXPECT_EQ(r.Header("User-Agent"), "Zavolith-" + id_.model + "-" + id_.build);
    EXPECT_EQ(r.Header("Host"), kHost);
    EXPECT_TRUE(Logs().empty());

    // A stored key comes back at once: nothing sent, no lock taken.
    RemoveLockSemaphore();
    Outcome second = Get(1);
    EXPECT_EQ(second.rc, 0);
    EXPECT_EQ(second.key, first.key);
    EXPECT_EQ(server::Requests().size(), 1u);
    EXPECT_EQ(LockSemaphoreCount(), -1);
    EXPECT_TRUE(Logs().empty());
}

TEST_F(ApiKeyTest, TheMacAddressComesFromTheClusterTheInterfaceOrTheKernelFile)
{
    struct Case {
        const char *name;
        std::array<unsigned char, 6> eth0;  // all zero: no eth0
        std::string ha_mac;                 // non-empty: the cluster runs
        std::string kernel;                 // the kernel file, "-" for none
        std::string sent;
    } cases[] = {
        {"interface, leading zeros and upper case", {0x04, 0x0a, 0xbc, 0x00, 0xef, 0x01}, "", "-",
         "04:0A:BC:00:EF:01"},
        {"cluster before the interface", {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F},
         "00:11:22:33:44:55\n", "-", "00:11:22:33:44:55"},
        {"kernel file, line end kept", {}, "", "AA:BB:CC:DD:EE:FF\nsecond\n", "AA:BB:CC:DD:EE:FF\n"},
        {"kernel file without line end", {}, "", "aa-bb", "aa-bb"},
    };
    for (const Case &c : cases) {
        ResetDevice(id_);
        server::Reset();
        if (c.eth0 == std::array<unsigned char, 6>{})
            RemoveEth0();
        else
            SetInterfaceMac("eth0", c.eth0);
        if (!c.ha_mac.empty())
            StartHaCluster(c.ha_mac);
        if (c.kernel != "-")
            SetKernelMacFile(c.kernel);
        ASSERT_EQ(Register().rc, 0) << c.name;
        auto requests = server::Requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].Field("mac"), c.sent) << c.name;
        EXPECT_TRUE(Logs().empty()) << c.name;
    }
}

TEST_F(ApiKeyTest, IdentityFailuresAreLoggedAndSendNothing)
{
    struct Case {
        const char *name;
        void (*breakit)();
        std::vector<std::string> errors;  // LOG_ERR texts, in order
    } cases[] = {
        {"no device token file", [] { RemoveFile("/etc/zavo/devtoken.conf"); },
         {"Cannot get a serial number"}},
        {"token key missing", [] { WriteFile("/etc/zavo/devtoken.conf", "serial=\"S\"\n"); },
         {"Cannot get a serial number"}},
        {"no mac anywhere", [] { RemoveEth0(); }, {"Cannot get a mac address"}},
        {"model key missing",
         [] { WriteFile("/etc.defaults/zavoinfo.conf", "company=\"Zavolith\"\n"); },
         {"Cannot get a model name"}},
        {"model empty", [] { WriteFile("/etc.defaults/zavoinfo.conf", "upnpmodelname=\"\"\n"); },
         {"Cannot get a model name"}},
        {"device information file missing", [] { RemoveFile("/etc.defaults/zavoinfo.conf"); },
         {"Cannot get a model name", "Cannot get a model name"}},
        // Empty values are left out of the form, which the client then refuses.
        {"empty token",
         [] { WriteFile("/etc/zavo/devtoken.conf", "serial=\"S\"\ntoken=\"\"\n"); },
         {"failed to send https request to [" + kHost + "]"}},
        {"empty kernel mac file", [] { RemoveEth0(); SetKernelMacFile(""); },
         {"failed to send https request to [" + kHost + "]"}},
        {"cluster without an address", [] { StartHaCluster(""); },
         {"failed to send https request to [" + kHost + "]"}},
    };
    for (const Case &c : cases) {
        ResetDevice(id_);
        c.breakit();
        ZALIBErrSet(0);
        Outcome got = Get(1);
        EXPECT_EQ(got.rc, -1) << c.name;
        EXPECT_EQ(got.key, "") << c.name;
        auto lines = Logs();
        // The send failure carries whatever code the platform last set.
        std::vector<std::string> errors;
        for (const auto &l : lines)
            if (l.severity == LOG_ERR)
                errors.push_back(l.text.substr(0, l.text.find(", err=[0x")));
        EXPECT_EQ(errors, c.errors) << c.name << "\n" << Describe(lines);
        EXPECT_EQ(CountLines(lines, LOG_DEBUG, "register api key failed"), 1) << c.name;
        for (const auto &l : lines)
            EXPECT_EQ(l.source, l.text == "register api key failed" ? "get_api_key"
                                                                     : "register_api_key");
        // The key file is made by the lock, for root only, and left empty.
        EXPECT_EQ(ReadFile(kKeyFile), "") << c.name;
        struct stat st;
        ASSERT_EQ(stat(kKeyFile, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    }
    EXPECT_TRUE(server::Requests().empty());
}

// ---- the exchange's failures -----------------------------------------------

TEST_F(ApiKeyTest, ExchangeFailuresFailTheRegistrationWithTheirLine)
{
    struct Case {
        Json::Value answer;
        int severity;
        std::string text;
    } cases[] = {
        {server::Reply(404, "{\"key\":\"x\"}"), LOG_ERR, "Invalid http status 404"},
        {server::Reply(500, ""), LOG_ERR, "Invalid http status 500"},
        {server::Answer("drop"), LOG_ERR, "Invalid http status 0"},
        {server::Reply(200, ""), LOG_ERR, "Server response empty string"},
        {server::Reply(200, " \n\t "), LOG_DEBUG, "Cannot parse response: "},
        {server::Reply(200, "key=abc"), LOG_DEBUG, "Cannot parse response: ***"},
        {server::Reply(200, "{\"key\": \"abc\""), LOG_DEBUG,
         "Cannot parse response: {\"key\": \"***\""},
        {server::Reply(200, std::string(5000, '[') + std::string(5000, ']')), LOG_DEBUG,
         "Cannot parse response: " + std::string(5000, '[') + std::string(5000, ']')},
    };
    for (const Case &c : cases) {
        ResetDevice(id_);
        server::Reset();
        server::Push(c.answer);
        Outcome got = Register();
        EXPECT_EQ(got.rc, -1) << c.text;
        EXPECT_EQ(got.key, "") << c.text;
        auto lines = Logs();
        EXPECT_EQ(CountLines(lines, c.severity, c.text), 1) << Describe(lines);
        EXPECT_EQ(lines.size(), 1u) << Describe(lines);
        EXPECT_EQ(ReadFile(kKeyFile), "");
        EXPECT_EQ(LockSemaphoreCount(), 1);
    }
}

TEST_F(ApiKeyTest, ValidateAsksAboutTheStoredKeyOnly)
{
    // No key stored: -1 at once, nothing sent, nothing logged.
    Outcome none = Validate();
    EXPECT_EQ(none.rc, -1);
    EXPECT_EQ(none.key, "");
    EXPECT_TRUE(server::Requests().empty());
    EXPECT_TRUE(Logs().empty());

    StoreKey("stored-key-0001");
    Outcome ok = Validate();
    EXPECT_EQ(ok.rc, 0);
    EXPECT_EQ(ok.key, "stored-key-0001");
    auto requests = server::Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Field("action"), "validate");
    EXPECT_EQ(requests[0].Field("key"), "stored-key-0001");
    EXPECT_EQ(requests[0].Field("token"), id_.token);

    // Rejected: -1, and the rejected key stays in the buffer.
    ServerKnows("");
    Outcome rejected = Validate();
    EXPECT_EQ(rejected.rc, -1);
    EXPECT_EQ(rejected.key, "stored-key-0001");

    // A server that cannot be asked does not take the key away.
    server::Push(server::Answer("drop"));
    Outcome unreachable = Validate();
    EXPECT_EQ(unreachable.rc, 0);
    EXPECT_EQ(unreachable.key, "stored-key-0001");
    auto lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_ERR, "Invalid http status 0"), 1) << Describe(lines);
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(ApiKeyTest, ValidateReadsErrnoAsAnIntOrNotAtAll)
{
    StoreKey("stored-key-0002");
    struct Case {
        std::string body;
        int rc;
        bool debug_line;  // read as a reply without "errno"
    } cases[] = {
        {"{\"errno\":0}", 0, false},
        {"{\"errno\":1}", -1, false},
        {"{\"errno\":-7,\"key\":\"x\"}", -1, false},
        {"/* server */ {\"errno\":0} // trailing", 0, false},
        {"{\"errno\":true}", -1, false},
        {"{\"errno\":null}", 0, false},
        {"{\"errno\":0.5}", 0, false},
        {"{\"errno\":-0.5e1}", -1, false},
        {"{\"errno\":\"0\"}", 0, true},
        {"{\"errno\":\"1\"}", 0, true},
        {"{\"errno\":[1]}", 0, true},
        {"{\"errno\":{\"code\":1}}", 0, true},
        {"{\"errno\":1e12}", 0, true},
        {"{\"errno\":4294967296}", 0, true},
        {"{}", 0, true},
        {"{\"error\":\"gone\"}", 0, true},
        {"[{\"errno\":1}]", 0, true},
        {"1", 0, true},
        {"\"text\"", 0, true},
        {"null", 0, true},
    };
    for (const Case &c : cases) {
        server::Push(server::Reply(200, c.body));
        Outcome got = Validate();
        EXPECT_EQ(got.rc, c.rc) << c.body;
        EXPECT_EQ(got.key, "stored-key-0002") << c.body;
        auto lines = Logs();
        EXPECT_EQ(CountPrefix(lines, LOG_DEBUG, "Validate api key failed with response: "),
                  c.debug_line ? 1 : 0)
            << c.body << "\n" << Describe(lines);
        EXPECT_EQ(lines.size(), c.debug_line ? 1u : 0u) << c.body << "\n" << Describe(lines);
    }
}

TEST_F(ApiKeyTest, RepliesInLogLinesNeverShowKeysOrTokens)
{
    StoreKey("stored-key-0003");
    Secret("echoed-secret-1");
    Secret("echoed-secret-2");
    server::Push(server::Reply(200, "{\"key\":\"stored-key-0003\",\"token\":\"" + id_.token +
                                        "\",\"nested\":[{\"key\":\"echoed-secret-1\"}],"
                                        "\"note\":\"key echoed-secret-2 revoked\",\"count\":3}"));
    EXPECT_EQ(Validate().rc, 0);
    auto lines = Logs();
    ASSERT_EQ(lines.size(), 1u);
    const std::string &text = lines[0].text;
    EXPECT_EQ(text.find("stored-key-0003"), std::string::npos) << text;
    EXPECT_EQ(text.find(id_.token), std::string::npos) << text;
    EXPECT_EQ(text.find("echoed-secret-1"), std::string::npos) << text;
    EXPECT_NE(text.find("\"key\" : \"***\""), std::string::npos) << text;
    // Every text is masked, whatever its member is called, and so is every
    // name the library does not read (a server may name a member after a
    // key); numbers and the shape stay.
    EXPECT_EQ(text.find("token"), std::string::npos) << text;
    EXPECT_EQ(text.find("note"), std::string::npos) << text;
    EXPECT_NE(text.find("\"***\" : \"***\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"***\" : 3"), std::string::npos) << text;

    // The register line alike: the reply has no usable key, but a token.
    ServerKnows("");
    server::Push(server::For(
        "register",
        server::Reply(200, "{\"errno\":0,\"key\":null,\"token\":\"" + id_.token + "\"}")));
    EXPECT_EQ(Register().rc, -1);
    lines = Logs();
    EXPECT_EQ(CountPrefix(lines, LOG_DEBUG, "Register api key failed with response: "), 1)
        << Describe(lines);
}

// ---- register -------------------------------------------------------------

TEST_F(ApiKeyTest, RegisterKeepsAKeyTheServerAccepts)
{
    StoreKey("stored-key-0004");
    WriteFile(kKeyFile, "other=\"1\"\nkey=\"stored-key-0004\"\n", 0600);
    struct stat before, after;
    ASSERT_EQ(stat(kKeyFile, &before), 0);
    Outcome got = Register();
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.key, "stored-key-0004");
    EXPECT_TRUE(server::RequestsFor("register").empty());
    ASSERT_EQ(stat(kKeyFile, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(ReadFile(kKeyFile), "other=\"1\"\nkey=\"stored-key-0004\"\n");
    EXPECT_TRUE(Logs().empty());
}

TEST_F(ApiKeyTest, RegisterReplacesARejectedKeyAndSendsItAlong)
{
    StoreKey("revoked-key-0005", false);
    WriteFile(kKeyFile, "other=\"1\"\nkey=\"revoked-key-0005\"\n", 0640);
    Outcome got = Register();
    ASSERT_EQ(got.rc, 0);
    EXPECT_EQ(got.key, ServerKey());
    auto regs = server::RequestsFor("register");
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].Field("key"), "revoked-key-0005");
    EXPECT_EQ(ReadFile(kKeyFile), "other=\"1\"\nkey=\"" + got.key + "\"\n");
    struct stat st;
    ASSERT_EQ(stat(kKeyFile, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(Logs().empty());
}

TEST_F(ApiKeyTest, RegisterRefusesRepliesWithoutAUsableKey)
{
    // A key the library could not store or hand back whole is no key: the
    // registration fails with one line naming why (never the key's text),
    // stores nothing, and the buffer stays as validate left it.
    struct Case {
        std::string body;
        std::string error;  // the LOG_ERR line; "" for the LOG_DEBUG line of a reply without "key"
    } cases[] = {
        {"{\"errno\":0}", ""},
        {"{\"key\":123}", ""},
        {"{\"key\":null}", ""},
        {"{\"key\":[\"a\"]}", ""},
        {"{\"key\":{\"v\":\"a\"}}", ""},
        {"[\"key\"]", ""},
        {"42", ""},
        {"{\"errno\":0,\"key\":\"\"}", "Register api key refused: the server issued an empty key"},
        {"{\"key\":\"" + std::string(1024, 'k') + "\"}",
         "Register api key refused: the key has 1024 characters, at most 1023 fit"},
        {"{\"key\":\"kkkkkkkk\\nbreak\"}", kUnkeepable},
        {"{\"key\":\"kkkkkkkk\\rreturn\"}", kUnkeepable},
        {"{\"key\":\"kkkkkkkk\\u0000inside\"}", kUnkeepable},
        {"{\"key\":\"kkkkkkkk\\\"quoted\\\"\"}", kUnkeepable},
        {"{\"key\":\"kkkkkkkk\\ttab\"}", kUnkeepable},
        {"{\"key\":\"kkkkkkkk\\u0001control\"}", kUnkeepable},
        {"{\"key\":\"kkkkkkkk\\u001funit\"}", kUnkeepable},
        {"{\"key\":\"kkkkkkkk\\u001b[2Jescape\"}", kUnkeepable},
        {"{\"key\":\"kkkkkkkk\\u007fdelete\"}", kUnkeepable},
    };
    for (const Case &c : cases) {
        ResetDevice(id_);
        StoreKey("revoked-key-0006", false);
        std::string before = ReadFile(kKeyFile);
        server::Reset();
        server::Push(server::For("register", server::Reply(200, c.body)));
        Outcome got = Register();
        EXPECT_EQ(got.rc, -1) << c.body;
        EXPECT_EQ(got.key, "revoked-key-0006") << "buffer as validate left it: " << c.body;
        EXPECT_EQ(ReadFile(kKeyFile), before) << c.body;
        auto lines = Logs();
        EXPECT_EQ(CountPrefix(lines, LOG_DEBUG, "Register api key failed with response: "),
                  c.error.empty() ? 1 : 0)
            << c.body << "\n"
            << Describe(lines);
        if (!c.error.empty()) {
            EXPECT_EQ(CountLines(lines, LOG_ERR, c.error), 1) << c.body << "\n" << Describe(lines);
        }
        EXPECT_EQ(lines.size(), 1u) << c.body << "\n" << Describe(lines);
        for (const auto &l : lines)
            EXPECT_EQ(l.text.find("kkkkkkkk"), std::string::npos) << "the key shows in the log";
        EXPECT_EQ(LockSemaphoreCount(), 1);
    }
}

TEST_F(ApiKeyTest, WhatRegisterStoresGetReadsBackByteForByte)
{
    for (std::string key :
         {std::string(1023, 'k'), std::string("back\\slash 'single' and spaces "),
          std::string("\xc3\xa9t\xc3\xa9 key = \xe2\x82\xac"), std::string("=")}) {
        ResetDevice(id_);
        server::Reset();
        Secret(key);
        Json::Value reply(Json::objectValue);
        reply["key"] = key;
        Json::StreamWriterBuilder w;
        server::Push(server::Reply(200, Json::writeString(w, reply)));
        Outcome reg = Register();
        ASSERT_EQ(reg.rc, 0) << key;
        EXPECT_EQ(reg.key, key);
        Outcome got = Get(0);
        EXPECT_EQ(got.rc, 0) << key;
        EXPECT_EQ(got.key, key);
    }
}

// Bytes a server may send as they are or escaped, whatever the JSON text's
// encoding: a key register takes is the key get hands out, byte for byte,
// and one it refuses leaves nothing stored.
TEST_F(ApiKeyTest, KeysInEveryEncodingAreStoredAsGetReadsThemOrNotAtAll)
{
    const std::string bodies[] = {
        "{\"key\":\"raw-\x80\xff\xfe-not-utf-8\"}",
        "{\"key\":\"lone-low-surrogate-\\udc00\"}",
        "{\"key\":\"lone-high-surrogate-\\ud800\"}",
        "{\"key\":\"c1-control-\\u0085\"}",
        "{\"key\":\"overlong-\xc0\xaf\"}",
        "{\"key\":\"back\\\\slash-\\/-and-\\u003d\"}",
        "{\"key\":\"kkkkkkkk\",\"key\":\"second\\u0000\"}",
    };
    for (const std::string &body : bodies) {
        ResetDevice(id_);
        server::Reset();
        server::Push(server::For("register", server::Reply(200, body)));
        Outcome reg = Register();
        Outcome got = Get(0);
        if (reg.rc == 0) {
            EXPECT_EQ(got.rc, 0) << Printable(body);
            EXPECT_EQ(got.key, reg.key) << Printable(body);
        } else {
            EXPECT_EQ(got.rc, -1) << Printable(body);
            EXPECT_EQ(ReadFile(kKeyFile), "") << Printable(body);
        }
        Logs();
    }
}

// An empty key from the server ends nothing: get fails this time, the key
// file stays as it was (the lock made it, empty), and the next call
// registers again.  (A key file that holds key="" written by someone else
// is another matter: get takes it as the answer and does not register; see
// GetWithoutLeaveToRegisterOnlyReads.)
TEST_F(ApiKeyTest, AnEmptyKeyFailsTheRegistrationAndTheNextCallRegistersAgain)
{
    server::Push(server::For("register", server::Reply(200, "{\"errno\":0,\"key\":\"\"}")));
    Outcome first = Get(1);
    EXPECT_EQ(first.rc, -1);
    EXPECT_EQ(first.key, "");
    EXPECT_EQ(ReadFile(kKeyFile), "");
    auto lines = Logs();
    EXPECT_EQ(
        CountLines(lines, LOG_ERR, "Register api key refused: the server issued an empty key"), 1)
        << Describe(lines);
    EXPECT_EQ(CountLines(lines, LOG_DEBUG, "register api key failed"), 1) << Describe(lines);
    EXPECT_EQ(lines.size(), 2u) << Describe(lines);

    Outcome second = Get(1);
    ASSERT_EQ(second.rc, 0);
    EXPECT_EQ(second.key, ServerKey());
    EXPECT_EQ(ReadFile(kKeyFile), "key=\"" + second.key + "\"\n");
    EXPECT_EQ(server::CountRequests("register"), 2u);
    EXPECT_TRUE(Logs().empty());
}

TEST_F(ApiKeyTest, AKeyTheFileCannotTakeIsStillHandedToGet)
{
    FillEtc();
    Outcome got = Get(1);
    UnfillEtc();
    // The registration could not store the key: register fails, yet the
    // caller of get has the new key for now.
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.key, ServerKey());
    auto lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_ERR, "Cannot set key"), 1) << Describe(lines);
    EXPECT_EQ(CountLines(lines, LOG_DEBUG, "register api key failed"), 1) << Describe(lines);
    EXPECT_EQ(ReadFile(kKeyFile), "") << "made empty by the lock";
    EXPECT_EQ(Shell("ls -a /etc | grep -q application_key.conf.tmp"), 1);

    // With an old key in place, a failed store leaves the old key whole.
    StoreKey("revoked-key-0008", false);
    std::string before = ReadFile(kKeyFile);
    FillEtc();
    Outcome reg = Register();
    UnfillEtc();
    EXPECT_EQ(reg.rc, -1);
    EXPECT_EQ(reg.key, ServerKey());
    EXPECT_EQ(ReadFile(kKeyFile), before);
}

// A key file written by someone else may hold a key line that register
// would never have stored: get hands out only a key the store could keep
// (and keeps whole), so a line with a control byte, a quote, a NUL or more
// than 1023 characters is no key to hand out, however the file's reader
// cuts it.  It reads as no key, with one line saying so (never its text),
// and a get that may register replaces it.  Everything the store keeps is
// handed out as the file holds it.
TEST_F(ApiKeyTest, GetHandsOutOnlyAKeyTheStoreWouldKeep)
{
    const std::string refused[] = {
        std::string("key=\"kkkkkkkk\x1f" "unit\"\n"),
        std::string("key=\"kkkkkkkk\x7f" "delete\"\n"),
        std::string("key=\"kkkkkkkk\ttab\"\n"),
        std::string("key=\"kkkkkkkk\x1b[2Jescape\"\n"),
        std::string("key=\"kkkkkkkk\rreturn\"\n"),
        std::string("key=\"kkkkkkkk\"quoted\"\n"),
        std::string("key=kkkkkkkk\"unquoted\n"),
        std::string("key=\"kkkkkkkk\0inside\"\n", 22),
        "key=\"" + std::string(1024, 'k') + "\"\n",
        "key=\"" + std::string(5000, 'k') + "\"\nother=\"1\"\n",
    };
    for (const std::string &content : refused) {
        ResetDevice(id_);
        server::Reset();
        WriteFile(kKeyFile, content, 0600);
        Outcome got = Get(0);
        EXPECT_EQ(got.rc, -1) << Printable(content);
        EXPECT_EQ(got.key, "") << Printable(content);
        auto lines = Logs();
        EXPECT_EQ(CountPrefix(lines, LOG_ERR, "the key in the key file /etc/application_key.conf"),
                  1)
            << Printable(content) << "\n"
            << Describe(lines);
        EXPECT_EQ(lines.size(), 1u) << Printable(content) << "\n" << Describe(lines);
        for (const auto &l : lines)
            EXPECT_EQ(l.text.find("kkkkkkkk"), std::string::npos) << "the key shows in the log";
        EXPECT_EQ(ReadFile(kKeyFile), content);
        // Nor is it sent to the server to be validated.
        Outcome asked = Validate();
        EXPECT_EQ(asked.rc, -1);
        EXPECT_EQ(asked.key, "");
        EXPECT_EQ(Logs().size(), 1u) << Printable(content);
        EXPECT_TRUE(server::Requests().empty());

        // A get that may register replaces that line with a fresh key, once.
        Outcome reg = Get(1);
        ASSERT_EQ(reg.rc, 0) << Printable(content) << "\n" << Describe(Logs());
        EXPECT_EQ(reg.key, ServerKey());
        EXPECT_EQ(server::CountRequests("register"), 1u);
        EXPECT_EQ(Get(0).key, reg.key) << Printable(content);
        EXPECT_EQ(CountPrefix(Logs(), LOG_ERR, "the key in the key file"), 1)
            << "the get and its registration say it once";
    }

    struct Kept {
        std::string content;
        std::string key;
    } kept[] = {
        {"key=\"crlf-kkkkkkkk\"\r\n", "crlf-kkkkkkkk"},
        {"key=unquoted-kkkkkkkk\n", "unquoted-kkkkkkkk"},
        {"key=\"first-kkkkkkkk\"\nkey=\"second\"\n", "first-kkkkkkkk"},
        {"key=\"" + std::string(1023, 'k') + "\"\n", std::string(1023, 'k')},
        {"key=\"\x80\xff\xfe not utf-8 \xc3\"\n", "\x80\xff\xfe not utf-8 \xc3"},
        {"key=\"back\\slash = and 'single'\"\n", "back\\slash = and 'single'"},
    };
    for (const Kept &c : kept) {
        ResetDevice(id_);
        server::Reset();
        WriteFile(kKeyFile, c.content, 0600);
        Outcome got = Get(0);
        EXPECT_EQ(got.rc, 0) << Printable(c.content);
        EXPECT_EQ(got.key, c.key);
        EXPECT_TRUE(Logs().empty()) << Printable(c.content);
    }
}

TEST_F(ApiKeyTest, ALockThatCannotBeTakenSendsNothing)
{
    ASSERT_EQ(Shell("mount -o remount,bind,ro /etc"), 0);
    Outcome got = Get(1);
    Shell("mount -o remount,bind,rw /etc");
    EXPECT_EQ(got.rc, -1);
    EXPECT_EQ(got.key, "");
    auto lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_ERR, "open file failed, errno: 30"), 1) << Describe(lines);
    EXPECT_EQ(CountLines(lines, LOG_ERR, "lock failed"), 1) << Describe(lines);
    EXPECT_EQ(CountLines(lines, LOG_DEBUG, "register api key failed"), 1) << Describe(lines);
    EXPECT_EQ(lines.size(), 3u) << Describe(lines);
    EXPECT_TRUE(server::Requests().empty());
    // The unlock ran: the semaphore is free again.
    EXPECT_EQ(LockSemaphoreCount(), 1);
    EXPECT_FALSE(FileExists(kKeyFile));
}

TEST_F(ApiKeyTest, GetWithoutLeaveToRegisterOnlyReads)
{
    EXPECT_EQ(Get(0).rc, -1);
    EXPECT_FALSE(FileExists(kKeyFile));
    EXPECT_EQ(LockSemaphoreCount(), -1);

    WriteFile(kKeyFile, "key=\"\"\n", 0600);
    EXPECT_EQ(Get(1).rc, -1);
    EXPECT_TRUE(server::Requests().empty());
    EXPECT_TRUE(Logs().empty());

    // An unreachable server leaves a keyless device keyless.
    RemoveFile(kKeyFile);
    server::Push(server::Answer("drop"));
    EXPECT_EQ(Get(1).rc, -1);
    EXPECT_EQ(ReadFile(kKeyFile), "");
}

TEST_F(ApiKeyTest, AServerThatIsGoneLeavesTheStoredKeyInForce)
{
    StoreKey("stored-key-0009");
    server::Stop();
    Outcome v = Validate();
    Outcome r = Register();
    server::Start();
    EXPECT_EQ(v.rc, 0);
    EXPECT_EQ(v.key, "stored-key-0009");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.key, "stored-key-0009");
    auto lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_ERR, "Invalid http status 0"), 2) << Describe(lines);
}

// ---- a caller out of descriptors ------------------------------------------------

// A registration in a process that may open no descriptor, then one, two,
// ... until it succeeds: each step that opens one (the key path's walk, the
// lock's key file, the leftovers' directory, the exchange) fails in turn;
// the store's own steps are swept in test_key_file.  Every run
// returns -1 after a log line, or succeeds with the server's key (or, where
// the validate exchange could not be made, with the stored key, after a
// line); none leaves a descriptor open, nor a key the server did not send.
TEST_F(ApiKeyTest, ACallerOutOfDescriptorsFailsWithALineAndLeavesNoneOpen)
{
    struct Case {
        const char *name;
        std::function<void()> setup;
    } cases[] = {
        {"no key yet",
         [&] {
             RemoveFile(kKeyFile);
             ServerKnows("");
         }},
        {"a rejected key", [&] { StoreKey("rejected-key-0013", false); }},
    };
    // A caller that logs has its log connection open: the lines of a call
    // out of descriptors still reach the log.
    openlog(nullptr, LOG_NDELAY, 0);
    // The first transfer of the process does libcurl's and the TLS
    // library's set-up, which they keep.
    ASSERT_EQ(Register().rc, 0);
    for (const Case &c : cases) {
        for (int n = 0;; n++) {
            c.setup();
            Logs();
            const auto before = Descriptors(getpid());
            Outcome r;
            {
                DescriptorLimit limit(n);
                r = Register();
            }
            const auto after = Descriptors(getpid());
            EXPECT_EQ(after, before) << c.name << ", " << n << " descriptors free";
            auto lines = Logs();
            if (r.rc == 0 && r.key == ServerKey()) {
                EXPECT_EQ(ReadFile(kKeyFile), "key=\"" + r.key + "\"\n") << c.name;
                printf("  %s: %d runs\n", c.name, n + 1);
                break;
            }
            // A stored key that could not be validated, the exchange having
            // no descriptor, stays in force, as with a server that is gone.
            if (r.rc == 0)
                EXPECT_EQ(r.key, "rejected-key-0013") << c.name << ", " << n;
            else
                EXPECT_EQ(r.rc, -1) << c.name << ", " << n;
            EXPECT_FALSE(lines.empty()) << c.name << ", " << n << " descriptors free: no line";
            const std::string file = FileExists(kKeyFile) ? ReadFile(kKeyFile) : "";
            const std::string server_key = ServerKey();
            EXPECT_TRUE(file.empty() || file == "key=\"rejected-key-0013\"\n" ||
                        (!server_key.empty() && file == "key=\"" + server_key + "\"\n"))
                << c.name << ", " << n << " descriptors free: " << file;
            if (::testing::Test::HasFailure())
                FAIL() << c.name << ": stopped at " << n << " descriptors free" << Describe(lines);
            ASSERT_LT(n, 64) << c.name << ": never succeeds";
        }
    }
}

TEST_F(ApiKeyTest, NullBuffersAreRefused)
{
    EXPECT_EQ(ZAVOCloudServiceGetApiKey(nullptr, 1), -1);
    EXPECT_EQ(ZAVOCloudServiceValidateApiKey(nullptr), -1);
    EXPECT_EQ(ZAVOCloudServiceRegisterApiKey(nullptr), -1);
    EXPECT_TRUE(server::Requests().empty());
}

}  // namespace
}  // namespace zt
