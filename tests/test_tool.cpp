// The zavo-apikey tool: what it prints where, its exit codes, the failures
// it explains, its status checks and get --register --wait.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "sandbox_test.h"
#include "try_record.h"

namespace zt {
namespace {

const std::string kHost = ZAVO_TEST_API_HOST;
const std::string kHosts = "/run/zavo-test/hosts";  // bound over /etc/hosts
const std::string kCaFile = "/etc/ssl/certs/ca-certificates.crt";
constexpr uid_t kOtherUid = 65534;

// Whether this build's libcurl names no CA file but the CA directory
// (Debian's GnuTLS flavour): the trust store's facts differ, not its rules.
bool CurlNamesOnlyCaDirectory()
{
    CURL *curl = curl_easy_init();
    char *file = nullptr, *dir = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CAINFO, &file);
    curl_easy_getinfo(curl, CURLINFO_CAPATH, &dir);
    bool only_dir = file == nullptr && dir != nullptr;
    curl_easy_cleanup(curl);
    return only_dir;
}

// Every output of every run of the tool in the test, for the check that
// none of them ever shows a secret: standard error always, standard output
// but for the key commands', which is the key.
std::vector<std::string> &Outputs()
{
    static std::vector<std::string> outputs;
    return outputs;
}

Process::Result Run(std::vector<std::string> args)
{
    Process::Result r = Process(args, true).Finish();
    auto cmd = std::find_if(args.begin() + 1, args.end(), [](const std::string &a) {
        return a.compare(0, 2, "--") != 0 && a.find('=') == std::string::npos &&
               a != ZAVO_TEST_TOOL;
    });
    bool prints_key = cmd != args.end() && (*cmd == "get" || *cmd == "validate" || *cmd == "register");
    Outputs().push_back((prints_key ? "" : r.out) + r.err);
    return r;
}

Process::Result Tool(std::vector<std::string> args)
{
    args.insert(args.begin(), ZAVO_TEST_TOOL);
    return Run(args);
}

// The tool run as another user (where CanRunAs says the sandbox can), as a
// copy that user can load (see ForOtherUsers).
Process::Result ToolAsOtherUser(std::vector<std::string> args)
{
    std::vector<std::string> command = ForOtherUsers(ZAVO_TEST_TOOL, "/tmp/tool-for-others");
    command.insert(command.end(), args.begin(), args.end());
    return Run(AsUser(kOtherUid, command));
}

std::string Sha256Hex(const std::string &text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < len; i++) {
        snprintf(byte, sizeof(byte), "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

std::string Upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

Json::Value ParseJson(const std::string &text)
{
    Json::CharReaderBuilder b;
    b["failIfExtra"] = true;
    b["strictRoot"] = true;
    Json::Value v;
    std::string errs;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errs)) << errs << "\n" << text;
    return v;
}

// The lock's semaphore set as the test makes it: `nsems` semaphores, `mode`,
// semaphore 0 at `count`, semaphore 1 (when there is one) at `initialised`.
void MakeLockSet(int nsems, int mode, int count, int initialised = 1)
{
    RemoveLockSemaphore();
    int id = semget(kLockSemKey, nsems, IPC_CREAT | IPC_EXCL | mode);
    ASSERT_GE(id, 0) << strerror(errno);
    ASSERT_EQ(semctl(id, 0, SETVAL, count), 0);
    if (nsems > 1) {
        ASSERT_EQ(semctl(id, 1, SETVAL, initialised), 0);
    }
}

class ToolTest : public SandboxTest {
  public:
    void SetUp() override
    {
        SandboxTest::SetUp();
        hosts_ = ReadFile(kHosts);
        ca_ = ReadFile(kCaFile);
        Outputs().clear();
    }

    // The name server and the trust store as the sandbox made them.
    void RestoreNetwork()
    {
        WriteFile(kHosts, hosts_);
        WriteFile(kCaFile, ca_);
    }

    void TearDown() override
    {
        RestoreNetwork();
        std::vector<std::string> secrets = {id_.token};
        for (const auto &k : server::IssuedKeys()) {
            secrets.push_back(k);
            secrets.push_back(Upper(k));
            secrets.push_back(Sha256Hex(k));
        }
        for (const auto &s : extra_secrets_)
            secrets.push_back(s);
        for (const auto &out : Outputs())
            for (const auto &s : secrets)
                EXPECT_EQ(out.find(s), std::string::npos) << "the tool showed a secret: " << out;
        SandboxTest::TearDown();
    }

    // A key of the test's own, stored and known to the server; neither it
    // nor its whole hash may show in the tool's output.
    std::string StoreKnownKey()
    {
        const std::string key = "tool-known-key-0123456789abcdef";
        StoreKey(key);
        extra_secrets_.push_back(key);
        extra_secrets_.push_back(Sha256Hex(key));
        return key;
    }

    // Points the API host at `address`, or takes it out of /etc/hosts.
    void HostAt(const std::string &address)
    {
        std::string hosts = "127.0.0.1 localhost\n";
        if (!address.empty())
            hosts += address + " " + kHost + "\n";
        WriteFile(kHosts, hosts);
    }

    std::vector<std::string> extra_secrets_;
    // Identity as the sandbox's device has it, for the table cases.
    const Identity &Id() const { return id_; }

  private:
    std::string hosts_, ca_;
};

// The pauses that get --register --wait announced: (pause, cap) in seconds.
std::vector<std::pair<double, double>> Pauses(const std::string &err)
{
    static const std::regex line(
        "zavo-apikey: registration failed: [^\n]*; trying again in ([0-9.]+) s \\(at most ([0-9.]+) s\\)");
    std::vector<std::pair<double, double>> out;
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
        out.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
    return out;
}

// How many lines of `text` hold `words`.
int LinesWith(const std::string &text, const std::string &words)
{
    std::istringstream in(text);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(words) != std::string::npos;
    return n;
}

// The server turns the first `n` registrations away.
void FailRegistrations(int n)
{
    for (int i = 0; i < n; i++)
        server::Push(server::For("register", server::Reply(503, "busy")));
}

int RegisterRequests()
{
    return static_cast<int>(server::CountRequests("register"));
}

TEST_F(ToolTest, UsageErrorsExitTwoAndHelpAndVersionExitZero)
{
    // Each usage error is one line that names what is wrong.
    struct Bad {
        std::vector<std::string> args;
        std::string named;
    };
    for (const Bad &bad : std::vector<Bad>{
             {{}, "no command given"},
             {{"bogus"}, "no such command: bogus"},
             {{"get", "--now"}, "not --now"},
             {{"get", "--register", "--wait"}, "--wait needs a number of seconds"},
             {{"get", "--register", "--wait", "1s"}, "not 1s"},
             {{"validate", "x"}, "validate takes no arguments, not x"},
             {{"register", "x"}, "register takes no arguments, not x"},
             {{"post"}, "post needs a HOST and a PATH"},
             {{"post", kHost}, "post needs a HOST and a PATH"},
             {{"post", kHost, "api.php", "notafield"}, "not a NAME=VALUE field: notafield"},
             {{"--log-stderr"}, "no command given"}}) {
        Process::Result r = Tool(bad.args);
        EXPECT_TRUE(r.Exited(2)) << bad.named;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("zavo-apikey: ", 0), 0u) << r.err;
        const std::string tail = " (zavo-apikey --help shows the usage)\n";
        EXPECT_GT(r.err.size(), tail.size());
        EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), tail.size())), tail) << r.err;
        EXPECT_NE(r.err.find(bad.named), std::string::npos) << r.err;
    }
    // --help, also after a command, shows the usage and runs nothing.
    for (auto args : std::vector<std::vector<std::string>>{
             {"--help"}, {"get", "--help"}, {"get", "--register", "--help"}, {"--log-stderr", "status", "-h"}}) {
        Process::Result help = Tool(args);
        EXPECT_TRUE(help.Exited(0)) << args.back();
        EXPECT_EQ(help.out.rfind("usage: zavo-apikey", 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");
    }
    EXPECT_FALSE(FileExists(kKeyFile));
    Process::Result version = Tool({"--version"});
    EXPECT_TRUE(version.Exited(0));
    EXPECT_EQ(version.out, std::string("zavo-apikey ") + ZAVO_TEST_VERSION + "\n");
    EXPECT_TRUE(server::Requests().empty());
}

TEST_F(ToolTest, KeyCommandsPrintTheKeyAndNothingElse)
{
    Process::Result none = Tool({"get"});
    EXPECT_TRUE(none.Exited(1));
    EXPECT_EQ(none.out, "");

    Process::Result reg = Tool({"get", "--register"});
    ASSERT_TRUE(reg.Exited(0)) << reg.err;
    EXPECT_EQ(reg.out, ServerKey() + "\n");
    EXPECT_EQ(reg.err, "");
    EXPECT_EQ(Tool({"get"}).out, reg.out);
    Process::Result valid = Tool({"validate"});
    EXPECT_TRUE(valid.Exited(0));
    EXPECT_EQ(valid.out, reg.out);

    server::SetKeys(Json::Value(Json::objectValue));
    Process::Result rejected = Tool({"validate"});
    EXPECT_TRUE(rejected.Exited(1));
    EXPECT_EQ(rejected.out, "");
    Process::Result renewed = Tool({"register"});
    ASSERT_TRUE(renewed.Exited(0));
    EXPECT_EQ(renewed.out, ServerKey() + "\n");
    EXPECT_NE(renewed.out, reg.out);
}

TEST_F(ToolTest, WaitRetriesWithGrowingJitteredPausesUntilAKeyIsStored)
{
    FailRegistrations(3);
    Process::Result r = Tool({"get", "--register", "--wait", "120"});
    ASSERT_TRUE(r.Exited(0)) << r.err;
    EXPECT_EQ(r.out, ServerKey() + "\n");
    EXPECT_EQ(RegisterRequests(), 4);
    auto pauses = Pauses(r.err);
    ASSERT_EQ(pauses.size(), 3u) << r.err;
    // Every retry line carries the cause, and the success is said once,
    // with the key's fingerprint.
    EXPECT_EQ(LinesWith(r.err, "registration failed: the server answered with HTTP status 503: \"busy\"; "
                               "trying again in "),
              3)
        << r.err;
    EXPECT_EQ(LinesWith(r.err, "zavo-apikey: the device has its API key (fingerprint " +
                                   Sha256Hex(ServerKey()).substr(0, 8) + ") after 4 tries"),
              1)
        << r.err;
    bool all_at_cap = true;
    for (size_t i = 0; i < pauses.size(); i++) {
        EXPECT_EQ(pauses[i].second, 1 << i) << r.err;  // 1, 2, 4: the cap doubles
        EXPECT_GE(pauses[i].first, 0);
        EXPECT_LE(pauses[i].first, pauses[i].second);
        all_at_cap = all_at_cap && pauses[i].first == pauses[i].second;
    }
    // Full jitter: drawn below the cap, not the cap itself every time.
    EXPECT_FALSE(all_at_cap) << r.err;
}

TEST_F(ToolTest, WaitWithoutJitterPausesForTheCapAndGivesUpWhenTheTimeIsUp)
{
    FailRegistrations(2);
    Process::Result exact = Tool({"get", "--register", "--wait", "120", "--no-jitter"});
    ASSERT_TRUE(exact.Exited(0)) << exact.err;
    auto pauses = Pauses(exact.err);
    ASSERT_EQ(pauses.size(), 2u) << exact.err;
    EXPECT_EQ(pauses[0], std::make_pair(1.0, 1.0));
    EXPECT_EQ(pauses[1], std::make_pair(2.0, 2.0));

    // A server that never answers: after the last pause, which ends at the
    // deadline, one more try, and then the failure of get --register.
    RemoveFile(kKeyFile);
    server::Reset();
    for (int i = 0; i < 20; i++)
        server::Push(server::Answer("drop"));
    Process::Result late = Tool({"get", "--register", "--wait", "2", "--no-jitter"});
    EXPECT_TRUE(late.Exited(1));
    EXPECT_EQ(late.out, "");
    pauses = Pauses(late.err);
    ASSERT_GE(pauses.size(), 1u) << late.err;
    EXPECT_EQ(RegisterRequests(), static_cast<int>(pauses.size()) + 1);
    // The pauses end at the deadline: together never longer than the wait
    // (each is printed rounded to a tenth).
    double total = 0;
    for (const auto &p : pauses)
        total += p.first;
    EXPECT_LE(total, 2.0 + 0.05 * static_cast<double>(pauses.size())) << late.err;
    EXPECT_NE(late.err.find("registration failed: gave up after 2 s: the server closed the connection "
                            "without an answer"),
              std::string::npos)
        << late.err;

    // --wait 0 is get --register; --wait needs --register and a number.
    Process::Result once = Tool({"get", "--register", "--wait", "0"});
    EXPECT_TRUE(once.Exited(1));
    EXPECT_TRUE(Pauses(once.err).empty());
    for (auto args : std::vector<std::vector<std::string>>{
             {"get", "--wait", "5"}, {"get", "--register", "--wait"},
             {"get", "--register", "--wait", "-1"}, {"get", "--register", "--wait", "1s"}}) {
        Process::Result bad = Tool(args);
        EXPECT_TRUE(bad.Exited(2)) << args.back();
        EXPECT_EQ(bad.out, "");
        EXPECT_NE(bad.err, "");
    }
}

// Standard error holds exactly one line of the tool's, and standard output
// nothing: what failed, in words.
void ExpectOneLineSaying(const Process::Result &r, const std::string &words)
{
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("zavo-apikey: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(words), std::string::npos) << "wanted: " << words << "\n got: " << r.err;
}

Json::Value RegisterAnswer(const Json::Value &entry)
{
    return server::For("register", entry);
}

// One failing command: the device as `setup` leaves it, the command, and
// the words its one line must hold.
struct FailingCase {
    const char *what;
    std::function<void(ToolTest &)> setup;
    std::vector<std::string> args;
    std::string words;
};

const std::string kIgnoredKey = "key-of-no-use-0123456789";

std::vector<FailingCase> FailingCases()
{
    // Reached, so not "could not be reached": the TLS check's own words.
    const std::string tls = "registration failed: the server's ";
    return {
        {"no key file", [](ToolTest &) {}, {"get"},
         "no key is stored (there is no /etc/application_key.conf); zavo-apikey get --register obtains one"},
        {"a key file without a key", [](ToolTest &) { WriteFile(kKeyFile, "other=\"x\"\n", 0600); }, {"get"},
         "no key is stored in /etc/application_key.conf"},
        {"the key file is a directory", [](ToolTest &) { Shell("mkdir /etc/application_key.conf"); }, {"get"},
         "/etc/application_key.conf is not a regular file"},
        {"no key to validate", [](ToolTest &) {}, {"validate"}, "no key is stored"},
        {"a rejected key",
         [](ToolTest &t) {
             WriteFile(kKeyFile, "key=\"" + kIgnoredKey + "\"\n", 0600);
             t.extra_secrets_.push_back(kIgnoredKey);
         },
         {"validate"}, "the server rejects the stored key; zavo-apikey register obtains a new one"},
        // How the connection ended, from libcurl's own code and errno.
        {"a connection closed without an answer",
         [](ToolTest &) { server::Push(RegisterAnswer(server::Answer("drop"))); }, {"get", "--register"},
         "registration failed: the server closed the connection without an answer"},
        {"a connection reset", [](ToolTest &) { server::Push(RegisterAnswer(server::Answer("reset"))); },
         {"register"}, "registration failed: the server reset the connection after "},
        {"a post without an answer", [](ToolTest &) { server::Push(server::Answer("reset")); },
         {"post", kHost, "api.php", "action=validate", "serial=s", "token=t", "model=m", "mac=a"},
         "no answer from " + kHost + ": the server reset the connection after "},
        {"a name that does not resolve", [](ToolTest &t) { t.HostAt(""); }, {"get", "--register"},
         "registration failed: the server could not be reached: " + kHost + " does not resolve"},
        {"nobody listening", [](ToolTest &t) { t.HostAt("127.0.0.9"); }, {"register"},
         "registration failed: the server could not be reached: TCP port 443 of 127.0.0.9 does not "
         "answer: connection refused"},
        {"a certificate for another name", [](ToolTest &t) { t.HostAt("127.0.0.2"); },
         {"get", "--register"}, tls + "certificate is for another name (name mismatch): subject "},
        {"a certificate from an unknown CA", [](ToolTest &t) { t.HostAt("127.0.0.3"); },
         {"get", "--register"}, tls + "certificate is from an issuer this device does not trust: subject "},
        {"an expired certificate", [](ToolTest &t) { t.HostAt("127.0.0.4"); }, {"get", "--register"},
         tls + "certificate has expired, by the device's clock ("},
        {"a certificate not valid yet", [](ToolTest &t) { t.HostAt("127.0.0.5"); }, {"register"},
         tls + "certificate is not yet valid: the device's clock ("},
        {"a server error", [](ToolTest &) { server::Push(RegisterAnswer(server::Reply(503, "busy"))); },
         {"register"}, "registration failed: the server answered with HTTP status 503"},
        // What the server said when it refused: its errno and messages, or
        // its first line of plain text, and never a secret it echoes.
        {"a refusal with a message",
         [](ToolTest &) {
             server::Push(
                 RegisterAnswer(server::Reply(401, "{\"errno\": 2, \"message\": \"token not accepted\"}")));
         },
         {"register"},
         "registration failed: the server answered with HTTP status 401: errno 2, \"token not accepted\""},
        {"a blocked device",
         [](ToolTest &) {
             server::Push(RegisterAnswer(
                 server::Reply(403, "{\"errno\":7,\"error\":\"device blocked\",\"key\":\"k-9\"}")));
         },
         {"get", "--register"},
         "registration failed: the server answered with HTTP status 403: errno 7, \"device blocked\""},
        {"a refusal in plain text",
         [](ToolTest &) {
             server::Push(RegisterAnswer(server::Reply(403, "not  provisioned\t \r\nsee the fleet console\n")));
         },
         {"register"}, "registration failed: the server answered with HTTP status 403: \"not provisioned\";"},
        {"a refusal in chunks",
         [](ToolTest &) {
             Json::Value reply = server::Reply(403, "4\r\nnot \r\nb\r\nprovisioned\r\n0\r\n\r\n");
             reply["headers"]["Transfer-Encoding"] = "chunked";
             server::Push(RegisterAnswer(reply));
         },
         {"register"}, "registration failed: the server answered with HTTP status 403: \"not provisioned\";"},
        {"a refusal of 300 characters",
         [](ToolTest &) { server::Push(RegisterAnswer(server::Reply(403, std::string(300, 'w')))); },
         {"register"},
         "registration failed: the server answered with HTTP status 403: \"" + std::string(200, 'w') + "\";"},
        {"a refusal that echoes the token and the key",
         [](ToolTest &t) {
             // A stored key the server no longer knows: register sends it.
             const std::string key = "tool-stale-key-0123456789";
             WriteFile(kKeyFile, "key=\"" + key + "\"\n", 0600);
             t.extra_secrets_.push_back(key);
             std::string upper = key;
             for (char &ch : upper)
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             t.extra_secrets_.push_back(upper);
             server::Push(RegisterAnswer(server::Reply(
                 403, "{\"errno\": \"" + t.Id().token + "\", \"error\": \"" + t.Id().token +
                          "\", \"message\": \"key " + key + " is blocked\", \"reason\": \"" + upper + "\"}")));
         },
         {"register"},
         "registration failed: the server answered with HTTP status 403: errno \"***\", \"***\", \"key *** is "
         "blocked\", \"***\";"},
        {"a refusal cut off after 4 KiB",
         [](ToolTest &t) {
             t.extra_secrets_.push_back("fresh-key-0123456789");
             server::Push(RegisterAnswer(server::Reply(
                 403, "{\"errno\": 7, \"key\": \"fresh-key-0123456789\", \"pad\": \"" +
                          std::string(5000, 'p') + "\"}")));
         },
         {"register"},
         "registration failed: the server answered with HTTP status 403: its reply, texts masked: "
         "{\"errno\": 7, \"key\": \"***\", \"***\": \"***"},
        {"an answer that is not JSON",
         [](ToolTest &) { server::Push(RegisterAnswer(server::Reply(200, "<html>"))); }, {"register"},
         "registration failed: the server's answer is not JSON"},
        {"an answer without a key",
         [](ToolTest &) {
             server::Push(RegisterAnswer(server::Reply(200, "{\"errno\": 7, \"error\": \"device blocked\"}")));
         },
         {"get", "--register"},
         "registration failed: the server's answer holds no key (its reply, texts masked: { \"errno\" : 7, "
         "\"error\" : \"***\" })"},
        {"an empty key",
         [](ToolTest &) { server::Push(RegisterAnswer(server::Reply(200, "{\"errno\":0,\"key\":\"\"}"))); },
         {"register"}, "registration failed: the server issued an empty key"},
        {"an empty key someone stored",
         [](ToolTest &) { WriteFile(kKeyFile, "key=\"\"\n", 0600); },
         {"get", "--register"},
         "no registration tried: /etc/application_key.conf holds an empty key, which get takes as the answer; "
         "zavo-apikey register replaces it"},
        {"a key with a quote",
         [](ToolTest &t) {
             t.extra_secrets_.push_back("quoted-key-0123");
             server::Push(RegisterAnswer(server::Reply(200, "{\"key\":\"quoted-key-0123\\\"\"}")));
         },
         {"get", "--register"}, "registration failed: the server issued a key with a character the key file cannot keep"},
        {"no model name",
         [](ToolTest &) { WriteFile("/etc.defaults/zavoinfo.conf", "company=\"Zavolith\"\n"); },
         {"get", "--register"},
         "registration failed: the device's identity is incomplete: /etc.defaults/zavoinfo.conf holds "
         "no upnpmodelname"},
        {"no device token", [](ToolTest &) { RemoveFile("/etc/zavo/devtoken.conf"); }, {"register"},
         "registration failed: the device's identity is incomplete: the device-token service gives no "
         "serial number or no device token"},
        {"no MAC address", [](ToolTest &) { RemoveEth0(); }, {"register"},
         "registration failed: the device's identity is incomplete: no MAC address: no cluster runs, "
         "there is no eth0"},
        {"a key file that cannot be opened", [](ToolTest &) { Shell("mkdir /etc/application_key.conf"); },
         {"register"},
         "registration failed: the key-file lock could not be taken: /etc/application_key.conf is not "
         "a regular file"},
        {"a key file path the library refuses",
         [](ToolTest &) {
             Shell("mkdir -p -m 1777 /run/zavo-data/open && "
                   "ln -s /run/zavo-data/open/key.conf /etc/application_key.conf");
         },
         {"register"},
         "registration failed: the key-file lock could not be taken: the library refuses the key "
         "file's path: directory /run/zavo-data/open (owner uid 0, mode 1777) on the way may be "
         "changed by others"},
        {"a full disk", [](ToolTest &) { FillEtc(); }, {"register"},
         "registration failed: the server issued a key, but it could not be stored: "
         "/etc/application_key.conf: the file system of /etc is full (no free block)"},
        // The library's get hands back the key it was issued though the
        // store failed: no key is stored, and the command says so.
        {"a full disk under get", [](ToolTest &) { FillEtc(); }, {"get", "--register"},
         "registration failed: the server issued a key, but it could not be stored: "
         "/etc/application_key.conf: the file system of /etc is full (no free block)"},
        {"a form without its fields", [](ToolTest &) {}, {"post", kHost, "api.php", "action=validate"},
         "the request was not sent ("},
    };
}

void PrintTo(const FailingCase &c, std::ostream *os)
{
    *os << c.what;
}

class FailingCommandTest : public ToolTest, public ::testing::WithParamInterface<FailingCase> {
  protected:
    void TearDown() override
    {
        UnfillEtc();
        Shell("rmdir /etc/application_key.conf 2>/dev/null; rm -rf /run/zavo-data "
              "/etc/application_key.conf");
        ToolTest::TearDown();
    }
};

TEST_P(FailingCommandTest, SaysWhatFailedInOneLine)
{
    const FailingCase &c = GetParam();
    c.setup(*this);
    Process::Result r = Tool(c.args);
    UnfillEtc();
    EXPECT_TRUE(r.Exited(1));
    if (c.args[0] == "post") {
        EXPECT_TRUE(r.out == "result: -1\nstatus: 0\nbody: (none)\n" ||
                    r.out == "result: 0\nstatus: 0\nbody: badnetwork\n")
            << r.out;
        r.out = "";
    }
    ExpectOneLineSaying(r, c.words);
}

std::string CaseName(const std::string &what)
{
    std::string name;
    for (char ch : what)
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Tool, FailingCommandTest, ::testing::ValuesIn(FailingCases()),
                         [](const ::testing::TestParamInfo<FailingCase> &p) {
                             return CaseName(p.param.what);
                         });

// Nothing a call sent shows back, in the tool's words or in the library's
// lines, however the server echoes it: the whole request body quoted in a
// 400, the token cut short, the stored key as a member name, in capitals and
// escaped, or sent back as a number.  The token holds the three characters
// a form body escapes, so the body carries it percent-encoded.
TEST_F(ToolTest, NothingACallSentShowsBackInTheToolsWordsOrTheLibrarysLines)
{
    const std::string key = "tool-stale-key-5a1f93c0e7";
    const std::string digits = "12345678901234";
    auto echo = [](int status, const std::string &body) {
        Json::Value e = server::Reply(status, body);
        e["echo"] = true;
        return e;
    };
    struct Case {
        const char *what;
        std::string stored;
        const char *command;
        Json::Value answer;
        std::string said;    // what the tool's line ends with
        std::string logged;  // the start of the library's LOG_DEBUG line, if any
    } cases[] = {
        {"a 400 that quotes the body in JSON", key, "register",
         RegisterAnswer(echo(400, "{\"errno\": 400, \"error\": \"bad request: @BODY@\"}")),
         "HTTP status 400: errno 400, \"bad request: ***\"", ""},
        {"a 400 that quotes the body as text", key, "register",
         RegisterAnswer(echo(400, "bad request: @BODY@\n")),
         "HTTP status 400: \"bad request: ***\"", ""},
        {"a 403 that quotes the token cut short", "", "register",
         RegisterAnswer(server::Reply(403,
                                      "{\"errno\": 5, \"error\": \"token Zm9v+YmFy/dG9rZW4tc2... "
                                      "not accepted\"}")),
         "HTTP status 403: errno 5, \"token ***... not accepted\"", ""},
        {"a 403 with the key in capitals, escaped", key, "register",
         RegisterAnswer(
             server::Reply(403, "{\"errno\": 6, \"reason\": \"key TOOL\\u002dSTALE-KEY-5A1F93C0E7 "
                                "blocked\"}")),
         "HTTP status 403: errno 6, \"key *** blocked\"", ""},
        {"a 403 cut off inside the quoted body", key, "register",
         RegisterAnswer(echo(403, "{\"errno\": 7, \"request\": \"@BODY@")),
         "HTTP status 403: its reply, texts masked: {\"errno\": 7, \"***\": \"***", ""},
        {"a validate reply that names the key", key, "validate",
         server::Reply(200, "{\"keys\": {\"" + key + "\": \"active\"}}"), "",
         "Validate api key failed with response: {\n\t\"***\" : \n\t{\n\t\t\"***\" : "
         "\"***\"\n\t}\n}"},
        {"a register reply that quotes the body", key, "register",
         RegisterAnswer(echo(200, "{\"errno\": 0, \"@BODY@\": 1}")),
         "the server's answer holds no key (its reply, texts masked: { \"***\" : 1, \"errno\" : 0 "
         "})",
         "Register api key failed with response: {\n\t\"***\" : 1,\n\t\"errno\" : 0\n}"},
        {"a 400 that dumps the body in base64", key, "register",
         RegisterAnswer(echo(400, "bad request, body @BODY64@\n")), "HTTP status 400: \"bad request, body ***\"",
         ""},
        {"a 403 that wraps the token every 7 characters", "", "register",
         RegisterAnswer(server::Reply(
             403, "{\"errno\": 5, \"error\": \"token Zm9v+Ym\\nFy/dG9r\\nZW4tc2V\\njcmV0LX was refused\"}")),
         "HTTP status 403: errno 5, \"token *** was refused\"", ""},
        {"a 403 that spreads the token over its members", "", "register",
         RegisterAnswer(server::Reply(403, "{\"errno\": \"Zm9v+Ym\", \"error\": \"Fy/dG9r\", \"message\": "
                                           "\"ZW4tc2V\", \"msg\": \"jcmV0LX\", \"reason\": \"Rva2Vu==\"}")),
         "HTTP status 403: errno \"***\", \"***\"", ""},
        {"a 403 whose errno is the key", digits, "register",
         RegisterAnswer(server::Reply(403, "{\"errno\": " + digits + ", \"error\": \"blocked\"}")),
         "HTTP status 403: errno ***, \"blocked\"", ""},
        {"a 403 with the key in hex", key, "register",
         RegisterAnswer(server::Reply(403, "key 746f6f6c2d7374616c652d6b65792d35613166393363306537 is blocked\n")),
         "HTTP status 403: \"key *** is blocked\"", ""},
        {"a 403 with the key in HTML entities", key, "register",
         RegisterAnswer(
             server::Reply(403, "<p>key &#116;&#111;&#111;&#108;&#45;&#115;&#116;&#97;&#108;&#101; blocked</p>\n")),
         "HTTP status 403: \"<p>key *** blocked</p>\"", ""},
        {"a key sent back as a number", digits, "register",
         RegisterAnswer(server::Reply(200, "{\"errno\": 0, \"key\": " + digits + "}")),
         "the server's answer holds no key (its reply, texts masked: { \"errno\" : 0, \"key\" : "
         "*** })",
         "Register api key failed with response: {\n\t\"errno\" : 0,\n\t\"key\" : ***\n}"},
    };
    for (const Case &c : cases) {
        id_.token = "Zm9v+YmFy/dG9rZW4tc2VjcmV0LXRva2Vu==";
        ResetDevice(id_);
        server::Reset();
        Logs();
        if (!c.stored.empty()) {
            // A key the server does not know: register sends it, having
            // had it rejected.
            WriteFile(kKeyFile, "key=\"" + c.stored + "\"\n", 0600);
            extra_secrets_.push_back(c.stored);
        }
        server::Push(c.answer);
        Process::Result r = Tool({c.command});
        auto lines = Logs();
        if (!c.said.empty()) {
            EXPECT_TRUE(r.Exited(1)) << c.what;
            EXPECT_NE(r.err.find(c.said), std::string::npos) << c.what << ": " << r.err;
        }
        if (!c.logged.empty()) {
            EXPECT_EQ(CountPrefix(lines, LOG_DEBUG, c.logged), 1) << c.what << Describe(lines);
        }
        std::vector<std::string> sent = {id_.token, id_.serial, c.stored};
        for (const auto &request : server::Requests())
            sent.push_back(request.body);
        // Of the library's lines, what follows their own words ("Register api
        // key failed with response: "), which share "register" with the body.
        std::string shown = (c.said.empty() ? "" : r.out) + r.err;
        for (const auto &l : lines)
            shown += l.text.substr(l.text.find(": ") == std::string::npos ? 0 : l.text.find(": ")) +
                     "\n";
        for (const std::string &secret : sent)
            EXPECT_EQ(ShownRunOf(shown, secret), "") << c.what << ": " << shown;
    }
}

// The line points at the library's lines only where there are some and
// where they can be seen: after --log-stderr above it, in the journal beside
// it, else with a hint; a failure the library logged nothing about has none.
TEST_F(ToolTest, TheFailureLinePointsAtTheLibrarysLinesWhereTheyHelp)
{
    Process::Result none = Tool({"get"});
    EXPECT_TRUE(none.Exited(1));
    EXPECT_EQ(none.err, "zavo-apikey: no key is stored (there is no /etc/application_key.conf); "
                        "zavo-apikey get --register obtains one\n");

    server::Push(RegisterAnswer(server::Reply(503, "busy")));
    Process::Result hinted = Tool({"register"});
    EXPECT_TRUE(hinted.Exited(1));
    EXPECT_EQ(hinted.err, "zavo-apikey: registration failed: the server answered with HTTP status "
                          "503: \"busy\"; run with --log-stderr for the library's log lines\n");

    server::Push(RegisterAnswer(server::Reply(503, "busy")));
    Process::Result logged = Tool({"--log-stderr", "register"});
    EXPECT_TRUE(logged.Exited(1));
    EXPECT_NE(logged.err.find("Invalid http status 503\n"), std::string::npos) << logged.err;
    EXPECT_NE(logged.err.find("zavo-apikey: registration failed: the server answered with HTTP status "
                              "503: \"busy\" (the library's log lines are above)\n"),
              std::string::npos)
        << logged.err;

    // Under systemd: standard error is the journal's stream, each line has
    // its priority, and the library's lines are in the journal already.
    server::Push(RegisterAnswer(server::Reply(503, "busy")));
    Process::Result journal = zt::Run({"/bin/sh", "-c",
                                   "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" register",
                                   ZAVO_TEST_TOOL});
    EXPECT_TRUE(journal.Exited(1));
    EXPECT_EQ(journal.err, "<3>zavo-apikey: registration failed: the server answered with HTTP status 503: "
                           "\"busy\"\n");

    // A stream that is not standard error is not the journal.
    server::Push(RegisterAnswer(server::Reply(503, "busy")));
    Process::Result elsewhere = zt::Run({"/usr/bin/env", "JOURNAL_STREAM=1:1", ZAVO_TEST_TOOL, "register"});
    EXPECT_EQ(elsewhere.err.rfind("zavo-apikey: registration failed", 0), 0u) << elsewhere.err;
}

// Under systemd every retry goes to the journal as a warning with its
// cause, and the key's arrival as a notice.
TEST_F(ToolTest, RetriesUnderSystemdCarryTheirPriorities)
{
    FailRegistrations(1);
    Process::Result r = zt::Run({"/bin/sh", "-c",
                             "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" get "
                             "--register --wait 30 --no-jitter >/dev/null",
                             ZAVO_TEST_TOOL});
    ASSERT_TRUE(r.Exited(0)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "<4>zavo-apikey: registration failed: the server answered with HTTP status 503: "
                     "\"busy\"; trying again in 1.0 s (at most 1 s)\n"
                     "<5>zavo-apikey: the device has its API key (fingerprint " +
                         Sha256Hex(ServerKey()).substr(0, 8) + ") after 2 tries\n");
}

// A scripted register answer with these headers.
Json::Value AnswerWith(int status, const std::vector<std::pair<std::string, std::string>> &headers)
{
    Json::Value e = server::For("register", server::Reply(status, "busy"));
    for (const auto &h : headers)
        e["headers"][h.first] = h.second;
    return e;
}

// What the server asked for, as each paced retry line says it, and the
// pause taken: (pause, asked) in seconds; a backoff line is (pause, -cap).
std::vector<std::pair<double, double>> PacedPauses(const std::string &err)
{
    static const std::regex line("trying again in ([0-9.]+) s \\((at most|the server asked for) "
                                 "([0-9.]+) s\\)");
    std::vector<std::pair<double, double>> out;
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
        out.emplace_back(std::stod((*it)[1]),
                         ((*it)[2] == "at most" ? -1 : 1) * std::stod((*it)[3]));
    return out;
}

// Retry-After on a 503 or a 429, as seconds or as any of the three date
// forms, each date measured against the answer's own Date (its clock, not
// the device's: these servers live in 1994 and 2038), is waited for
// exactly without jitter; on another status, or unreadable, it is no
// pacing, and the backoff goes on.
TEST_F(ToolTest, RetryAfterIsWaitedForInSecondsAndInEachDateForm)
{
    const std::string imf = "Sun, 06 Nov 1994 08:49:37 GMT";
    struct Case {
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        double asked;  // seconds, or -cap: a backoff
    } cases[] = {
        {503, {{"Retry-After", "1"}}, 1},
        {500, {{"Retry-After", "1"}}, -1},
        {429, {{"Date", imf}, {"Retry-After", "Sun, 06 Nov 1994 08:49:38 GMT"}}, 1},
        {503, {{"Date", imf}, {"Retry-After", "Sunday, 06-Nov-94 08:49:37 GMT"}}, 0},
        {503, {{"Date", imf}, {"Retry-After", "Sun Nov  6 08:49:37 1994"}}, 0},
        {503, {{"Date", "Tue, 19 Jan 2038 03:14:07 GMT"}, {"Retry-After", "Tue, 19 Jan 2038 03:14:08 GMT"}}, 1},
        {503, {{"Date", imf}, {"Retry-After", "Sat, 05 Nov 1994 08:49:37 GMT"}}, 0},
        {503, {{"Retry-After", "soon"}}, -2},
    };
    for (const Case &c : cases)
        server::Push(AnswerWith(c.status, c.headers));
    Process::Result r = Tool({"get", "--register", "--wait", "60", "--no-jitter"});
    ASSERT_TRUE(r.Exited(0)) << r.err;
    auto pauses = PacedPauses(r.err);
    ASSERT_EQ(pauses.size(), std::size(cases)) << r.err;
    for (size_t i = 0; i < pauses.size(); i++) {
        EXPECT_EQ(pauses[i].second, cases[i].asked) << i << "\n" << r.err;
        EXPECT_EQ(pauses[i].first, std::abs(cases[i].asked)) << i << "\n" << r.err;
    }
    EXPECT_EQ(RegisterRequests(), static_cast<int>(std::size(cases)) + 1);

    // With jitter: what was asked and less than a second more.  A wait
    // asked for beyond the deadline (cut at 300 s) ends the command at once:
    // no try goes out before the time the server named.
    RemoveFile(kKeyFile);
    server::Reset();
    server::Push(AnswerWith(503, {{"Retry-After", "1"}}));
    server::Push(AnswerWith(429, {{"Retry-After", "99999999999999999999"}}));
    Process::Result jittered = Tool({"get", "--register", "--wait", "3"});
    ASSERT_TRUE(jittered.Exited(1)) << jittered.err;
    pauses = PacedPauses(jittered.err);
    ASSERT_EQ(pauses.size(), 1u) << jittered.err;
    EXPECT_EQ(pauses[0].second, 1) << jittered.err;
    EXPECT_GE(pauses[0].first, 1.0);
    EXPECT_LE(pauses[0].first, 2.0);
    EXPECT_EQ(LinesWith(jittered.err, "the server asked to be asked again in 300 s: "), 1)
        << jittered.err;
    EXPECT_EQ(RegisterRequests(), 2) << jittered.err;
}

// The last try's record, as status reads it, holds these lines.
void ExpectTheRecordHolds(const std::string &lines)
{
    const std::string record = ReadFile("/run/zavo-apikey/last-try");
    EXPECT_NE(record.find(lines), std::string::npos) << record;
}

// The server refusing this device is no outage: one err line that names
// the refusal with the server's words and that a person must act, then the
// long pace (cut by the deadline, where the give-up is the err line that
// ends the command); the record says so for status.
TEST_F(ToolTest, ARefusedDeviceIsOneErrLineThatNeedsAPersonAndASlowPace)
{
    for (int i = 0; i < 3; i++)
        server::Push(server::For("register",
                                 server::Reply(403, "{\"errno\":7,\"error\":\"device blocked\"}")));
    Process::Result r = zt::Run({"/bin/sh", "-c",
                                 "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" get "
                                 "--register --wait 2 --no-jitter",
                                 ZAVO_TEST_TOOL});
    EXPECT_TRUE(r.Exited(1));
    const std::string said = "registration failed: the server answered with HTTP status 403: errno "
                             "7, \"device blocked\"";
    EXPECT_EQ(r.err, "<3>zavo-apikey: " + said +
                         "; the server refuses this device: that needs a person (the server's "
                         "operator, or zavo-apikey status --online for what it is told); trying "
                         "again in 2 s\n<3>zavo-apikey: registration failed: gave up after 2 s: " +
                         said.substr(std::string("registration failed: ").size()) + "\n");
    EXPECT_EQ(RegisterRequests(), 2);

    // Given the time, the long pace, and the record says what it waits for.
    server::Reset();
    for (int i = 0; i < 3; i++)
        server::Push(server::For("register",
                                 server::Reply(403, "{\"errno\":7,\"error\":\"device blocked\"}")));
    Process p({ZAVO_TEST_TOOL, "get", "--register", "--wait", "400", "--no-jitter"}, true);
    ASSERT_TRUE(WaitFor([] { return RegisterRequests() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(p.pid(), SIGTERM);
    Process::Result slow = p.Finish();
    Outputs().push_back(slow.err);
    EXPECT_EQ(LinesWith(slow.err, "; trying again in 300 s"), 1) << slow.err;
    EXPECT_EQ(RegisterRequests(), 1);
    ExpectTheRecordHolds("\noutcome=refused\nstatus=403\nnext=300\ncause=the server answered with "
                         "HTTP status 403: errno 7, \"device blocked\"\n");
}

// The tool run as the journal's stream runs it (its lines with their
// priorities), with `args` after the tool's name as the shell splits them.
Process::Result ToolUnderTheJournal(const std::string &args)
{
    return zt::Run({"/bin/sh", "-c",
                    "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" " + args,
                    ZAVO_TEST_TOOL});
}

// A key the server issued but the device could not store is no key at the
// boot unit's command either: the tries go on at the pace of what needs
// mending, with its one err line, and the command fails, so the unit does
// not stay active on a device without a key; the record says so.
TEST_F(ToolTest, AKeyIssuedButNotStoredIsNoSuccessOfTheWait)
{
    FillEtc();
    Process::Result r = ToolUnderTheJournal("get --register --wait 1 --no-jitter");
    UnfillEtc();
    EXPECT_TRUE(r.Exited(1)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(LinesWith(r.err, "<3>zavo-apikey: registration failed: the server issued a key, but "
                               "it could not be stored: /etc/application_key.conf: the file "
                               "system of /etc is full (no free block)"),
              1)
        << r.err;
    EXPECT_EQ(LinesWith(r.err, "the device cannot register until this is mended"), 1) << r.err;
    EXPECT_EQ(LinesWith(r.err, "the device has its API key"), 0) << r.err;
    ExpectTheRecordHolds("\noutcome=failed\n");
}

// A key the server issues that the device cannot keep (empty, too long,
// with a quote) is an answer without a key, as one with no key member is:
// the server's matter, so one err line that a person is needed, and the
// long pace; never a backoff that asks again within seconds for ever, nor
// "mend the device" when nothing on it is wrong.
TEST_F(ToolTest, AKeyTheDeviceCannotKeepIsARefusalNotAnOutage)
{
    for (const std::string &key : {std::string(""), std::string(1024, 'k'), std::string("a\\\"b")}) {
        RemoveFile(kKeyFile);
        server::Reset();
        for (int i = 0; i < 2; i++)
            server::Push(server::For(
                "register", server::Reply(200, "{\"errno\":0,\"key\":\"" + key + "\"}")));
        Process::Result r = ToolUnderTheJournal("get --register --wait 1 --no-jitter");
        EXPECT_TRUE(r.Exited(1)) << r.err;
        EXPECT_EQ(LinesWith(r.err, "<3>zavo-apikey: registration failed: the server issued "), 1)
            << r.err;
        EXPECT_EQ(LinesWith(r.err, "; the server refuses this device: that needs a person"), 1)
            << r.err;
        EXPECT_EQ(LinesWith(r.err, "<3>zavo-apikey: registration failed: gave up after 1 s: "), 1)
            << r.err;
        EXPECT_EQ(RegisterRequests(), 2) << r.err;
        ExpectTheRecordHolds("\noutcome=failed\nstatus=200\n");
    }
}

// A long pause between tries (the server's Retry-After, up to 300 s, or
// the pace of a refusal) is said again at every interval, as a wait for
// the lock is, so the command is never silent for longer; the repeats are
// notices, never err.  The interval is shortened here to 1 s.
TEST_F(ToolTest, ALongPauseBetweenTriesIsSaidAgainAtEveryInterval)
{
    const std::vector<Json::Value> answers = {
        AnswerWith(503, {{"Retry-After", "3"}}),
        server::For("register", server::Reply(403, "{\"errno\":7,\"error\":\"device blocked\"}")),
    };
    for (const Json::Value &answer : answers) {
        RemoveFile(kKeyFile);
        server::Reset();
        server::Push(answer);
        server::Push(answer);
        Process::Result r = ToolUnderTheJournal("get --register --wait 4 --no-jitter --notice-every 1");
        EXPECT_TRUE(r.Exited(1)) << r.err;
        EXPECT_GE(LinesWith(r.err, "<5>zavo-apikey: still without a key: trying again in "), 2)
            << r.err;
        EXPECT_EQ(LinesWith(r.err, "<3>"), answer["status"].asInt() == 403 ? 2 : 1)
            << r.err;
        // The second try: after the server's 3 s, or at the deadline that
        // cuts the refusal's pace; the server's 3 s again then lie past it.
        EXPECT_EQ(RegisterRequests(), 2) << r.err;
    }
}

// While the tool retries, no line reaches syslog at err: the library's own
// lines of each try come at warning; without retries they keep their
// priority.
TEST_F(ToolTest, WhileRetryingTheLibrarysLinesAreWarnings)
{
    FailRegistrations(1);
    Process::Result r = Tool({"get", "--register", "--wait", "30", "--no-jitter"});
    ASSERT_TRUE(r.Exited(0)) << r.err;
    std::vector<LogLine> lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_WARNING, "Invalid http status 503"), 1) << Describe(lines);
    for (const LogLine &l : lines)
        EXPECT_GT(l.severity, LOG_ERR) << Describe(lines);

    FailRegistrations(1);
    RemoveFile(kKeyFile);
    EXPECT_TRUE(Tool({"get", "--register"}).Exited(1));
    lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_ERR, "Invalid http status 503"), 1) << Describe(lines);
}

// A datagram socket where the tool is told to notify (NOTIFY_SOCKET), as
// systemd makes one: a path, or an abstract name written with '@'.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string &name) : name_(name)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        memcpy(sa.sun_path, name.data(), name.size());
        if (name[0] == '@')
            sa.sun_path[0] = '\0';
        EXPECT_EQ(bind(fd_, reinterpret_cast<struct sockaddr *>(&sa),
                       static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size())),
                  0);
    }
    ~NotifySocket()
    {
        close(fd_);
        if (name_[0] == '/')
            unlink(name_.c_str());
    }
    // Every message sent so far.
    std::vector<std::string> Messages()
    {
        std::vector<std::string> out;
        char buf[4096];
        for (ssize_t n; (n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT)) > 0;)
            out.emplace_back(buf, static_cast<size_t>(n));
        return out;
    }

  private:
    std::string name_;
    int fd_ = -1;
};

// Each try is recorded where status reads it, whole, 0644 in root's 0755
// directory whatever the caller's umask (status run by anyone reads it),
// with its outcome and cause and no secret; the service manager hears the
// same as STATUS=, through either kind of socket name.
TEST_F(ToolTest, EachTryIsRecordedUnderRunAndToldToTheServiceManager)
{
    for (const std::string name : {"/run/zavo-test-notify", "@zavo-test-notify"}) {
        RemoveFile(kKeyFile);
        server::Reset();
        Shell("rm -rf /run/zavo-apikey");
        NotifySocket notify(name);
        server::Push(AnswerWith(503, {{"Retry-After", "1"}}));
        mode_t umask_was = umask(077);  // the tool's, which it inherits
        Process::Result r = zt::Run({"/usr/bin/env", "NOTIFY_SOCKET=" + name, ZAVO_TEST_TOOL, "get",
                                     "--register", "--wait", "30", "--no-jitter"});
        umask(umask_was);
        ASSERT_TRUE(r.Exited(0)) << r.err;
        EXPECT_EQ(notify.Messages(),
                  (std::vector<std::string>{
                      "STATUS=trying again in 1 s: the server answered with HTTP status 503: \"busy\"",
                      "STATUS=the device has its API key"}))
            << name;
        struct stat dir, file;
        ASSERT_EQ(lstat("/run/zavo-apikey", &dir), 0);
        ASSERT_EQ(lstat("/run/zavo-apikey/last-try", &file), 0);
        EXPECT_TRUE(S_ISDIR(dir.st_mode));
        EXPECT_EQ(dir.st_mode & 07777, 0755u);
        EXPECT_EQ(dir.st_uid, 0u);
        EXPECT_TRUE(S_ISREG(file.st_mode));
        EXPECT_EQ(file.st_mode & 07777, 0644u);
        const std::string record = ReadFile("/run/zavo-apikey/last-try");
        EXPECT_TRUE(std::regex_match(record, std::regex("version=1\ntime=[0-9]{10,}\nboot=[0-9]+\\.[0-9]{3}\n"
                                                        "pid=[0-9]+\nstart=[1-9][0-9]*\ntries=2\noutcome=key\n"
                                                        "status=200\nnext=-1\ncause=\n")))
            << record;
        Outputs().push_back(record);  // checked for secrets with the rest
        struct try_record read_back;
        ASSERT_EQ(try_record_read(&read_back), 0);
        EXPECT_EQ(std::string(read_back.outcome), "key");
        EXPECT_EQ(read_back.tries, 2);
        EXPECT_EQ(read_back.status, 200);
        EXPECT_EQ(read_back.next, -1);
        EXPECT_EQ(std::string(read_back.cause), "");
        EXPECT_NE(record.find("pid=" + std::to_string(read_back.pid) + "\n"), std::string::npos);
    }
    // Without a retry: the failure and its cause, nothing told where no
    // one asked.
    RemoveFile(kKeyFile);
    server::Reset();
    FailRegistrations(1);
    EXPECT_TRUE(Tool({"get", "--register"}).Exited(1));
    ExpectTheRecordHolds("\ntries=1\noutcome=failed\nstatus=503\nnext=-1\ncause=the server "
                         "answered with HTTP status 503: \"busy\"\n");
}

// The record's directory is made 0755 whatever the umask of whoever runs
// the tool (a hardened 077 among them), as the record itself is 0644: any
// user's status reads the last try.
TEST_F(ToolTest, TheRecordIsReadableByAnyUserWhateverTheUmask)
{
    Shell("rm -rf /run/zavo-apikey");
    Process::Result r =
        zt::Run({"/bin/sh", "-c", "umask 077 && exec \"$0\" get --register >/dev/null", ZAVO_TEST_TOOL});
    ASSERT_TRUE(r.Exited(0)) << r.err;
    struct stat dir, file;
    ASSERT_EQ(lstat("/run/zavo-apikey", &dir), 0);
    ASSERT_EQ(lstat("/run/zavo-apikey/last-try", &file), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0755u);
    EXPECT_EQ(file.st_mode & 07777, 0644u);
    if (!CanRunAs(kOtherUid))
        GTEST_SKIP() << "the sandbox maps only root";
    Process::Result status = ToolAsOtherUser({"status"});
    EXPECT_EQ(LinesWith(status.out, "last-try    the last try, "), 1) << status.out;
}

// A service manager that does not read its notify socket (busy, or anyone
// who set NOTIFY_SOCKET to a socket of their own) holds the tool up in no
// way: a status line that cannot go now is dropped, the retries go on and
// the command ends as soon as without one.
TEST_F(ToolTest, ANotifySocketNobodyReadsHoldsNothingUp)
{
    const std::string name = "/run/zavo-test-full-notify";
    NotifySocket notify(name);
    // Filled as the kernel lets a sender fill it: datagrams until it says
    // it would block.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, name.data(), name.size());
    int sent = 0;
    while (sendto(fd, "X", 1, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&sa),
                  sizeof(sa)) == 1)
        sent++;
    EXPECT_EQ(errno, EAGAIN);
    close(fd);
    ASSERT_GT(sent, 0);

    FailRegistrations(1);
    Process p({"/usr/bin/env", "NOTIFY_SOCKET=" + name, ZAVO_TEST_TOOL, "get", "--register",
               "--wait", "30", "--no-jitter"},
              true);
    ASSERT_TRUE(p.EndsWithin(15)) << "the tool waits for a notify socket nobody reads";
    Process::Result r = p.Finish();
    Outputs().push_back(r.err);
    EXPECT_TRUE(r.Exited(0)) << r.err;
    EXPECT_EQ(RegisterRequests(), 2);
}

// The record's directory is never written through when someone else could
// have laid it out: a link planted in its place, or a directory others may
// write.  The key is still obtained.
TEST_F(ToolTest, ARecordDirectoryOthersCouldChangeIsNeverWrittenThrough)
{
    for (const std::string layout :
         {"mkdir -m 0755 /run/elsewhere && ln -s /run/elsewhere /run/zavo-apikey",
          "mkdir -m 0777 /run/zavo-apikey"}) {
        RemoveFile(kKeyFile);
        Shell("rm -rf /run/zavo-apikey /run/elsewhere");
        ASSERT_EQ(Shell(layout), 0);
        Process::Result r = Tool({"get", "--register"});
        EXPECT_TRUE(r.Exited(0)) << r.err;
        EXPECT_FALSE(FileExists("/run/elsewhere/last-try")) << layout;
        EXPECT_FALSE(FileExists("/run/zavo-apikey/last-try")) << layout;
        // Nor read through: what is there is not the tool's.
        ASSERT_EQ(Shell("printf 'version=1\\noutcome=key\\n' > /run/zavo-apikey/last-try"), 0);
        struct try_record planted;
        EXPECT_EQ(try_record_read(&planted), -1) << layout;
    }
    Shell("rm -rf /run/zavo-apikey /run/elsewhere");
}

TEST_F(ToolTest, AKeyFileOnlyRootMayReadIsNotReadableForOthers)
{
    if (!CanRunAs(kOtherUid))
        GTEST_SKIP() << "the sandbox maps only root";
    StoreKnownKey();
    Process::Result r = ToolAsOtherUser({"get"});
    EXPECT_TRUE(r.Exited(1));
    ExpectOneLineSaying(r, "the key file is not readable: permission denied");
}

// One check of a status report, from its --json form.
struct Check {
    bool found = false, ok = false;
    std::string detail, cause;
};

Check FindCheck(const Json::Value &report, const std::string &name)
{
    Check c;
    for (const auto &entry : report["checks"]) {
        if (entry["name"].asString() == name) {
            c.found = true;
            c.ok = entry["ok"].asBool();
            c.detail = entry["detail"].asString();
            c.cause = entry["cause"].asString();
        }
    }
    return c;
}

// A child that lowers the lock's semaphore 0 without undo and ends: the set
// then stays held by a process that is gone.
pid_t LowerAndExit()
{
    pid_t pid = fork();
    if (pid == 0) {
        int id = semget(kLockSemKey, 0, 0);
        struct sembuf op = {0, -1, 0};
        _exit(id >= 0 && semop(id, &op, 1) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return pid;
}

// This process's flock on the key file, for as long as it lives, on a
// descriptor at the lock's mark as a registration's.
class HeldFlock {
  public:
    HeldFlock() : fd_(open(kKeyFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        EXPECT_EQ(flock(fd_, LOCK_EX), 0);
        EXPECT_EQ(lseek(fd_, kLockMark, SEEK_SET), kLockMark);
    }
    ~HeldFlock() { close(fd_); }

  private:
    int fd_;
};

// A process of the test's that holds the whole key-file lock, as a
// registration does (the semaphore lowered with undo, then the flock), and
// is then stopped, or ends without being reaped.  Or one that holds only
// the flock, which a process it forked took on their shared descriptor
// before it ended (a forked worker of a registration that was killed):
// /proc/locks no longer lists such a flock.  Or one whose main thread has
// ended (pthread_exit) while another of its threads holds the whole lock.
// Or one that holds the semaphore and a flock of the key file through a
// descriptor of its own, not a registration's: a program a registering
// process exec'd, which locks the key file itself.
class LockHolder {
  public:
    enum How { kStopped, kZombie, kInherited, kLeaderEnded, kNoRegistration };
    explicit LockHolder(How how)
    {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_ = fork();
        if (pid_ == 0) {
            if (how == kLeaderEnded) {
                std::thread([report = ready[1]] {
                    (void)!write(report, TakeLock() ? "1" : "0", 1);
                    pause();
                }).detach();
                // The main thread alone ends, without unwinding the test's frames.
                syscall(SYS_exit, 0);
            }
            int fd = open(kKeyFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            bool held = how == kInherited ? fd >= 0 && FlockedByAChildThatEnds(fd)
                                          : TakeLock(how != kNoRegistration);
            (void)!write(ready[1], held ? "1" : "0", 1);
            if (how == kZombie)
                _exit(0);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, '1');
        close(ready[0]);
        if (how == kStopped)
            kill(pid_, SIGSTOP);
        const std::string state = how == kStopped                          ? ") T "
                                  : how == kZombie || how == kLeaderEnded ? ") Z "
                                                                          : ") S ";
        EXPECT_TRUE(WaitFor([&] {
            return ReadFile("/proc/" + std::to_string(pid_) + "/stat").find(state) != std::string::npos;
        }));
    }
    ~LockHolder()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

  private:
    // The semaphore lowered with undo, then the flock, as a registration
    // (on a descriptor at the mark when `marked`).
    static bool TakeLock(bool marked = true)
    {
        int id = semget(kLockSemKey, 0, 0);
        struct sembuf op = {0, -1, SEM_UNDO};
        int fd = open(kKeyFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        return id >= 0 && semop(id, &op, 1) == 0 && fd >= 0 && flock(fd, LOCK_EX) == 0 &&
               (!marked || lseek(fd, kLockMark, SEEK_SET) == kLockMark);
    }

    static bool FlockedByAChildThatEnds(int fd)
    {
        pid_t taker = fork();
        if (taker == 0)
            _exit(flock(fd, LOCK_EX) == 0 ? 0 : 1);
        int status = 0;
        return taker > 0 && waitpid(taker, &status, 0) == taker && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }

    pid_t pid_;
};

// One status check in one state of the device.
struct StatusCase {
    const char *what;
    std::function<void(ToolTest &)> setup;
    std::string check;
    bool ok;
    std::string detail;  // a part of the check's detail; "PID" is the test's own pid
    bool online = false;
    std::string also = "";   // another part, after one that varies
    std::string cause = "";  // the cause code, where the case names it
};

class StatusCheckTest : public ToolTest, public ::testing::WithParamInterface<StatusCase> {
  public:
    static std::unique_ptr<HeldFlock> flock_held;
    static std::unique_ptr<LockHolder> holder;
    static pid_t gone;
    static std::vector<int> filler_sets;

    // Semaphore sets until the system's table takes no more, as any user
    // may make them.
    static void FillTheSemaphoreTable()
    {
        for (int id; (id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600)) >= 0;)
            filler_sets.push_back(id);
        EXPECT_EQ(errno, ENOSPC);
    }

  protected:
    void TearDown() override
    {
        flock_held.reset();
        holder.reset();
        gone = 0;
        for (int id : filler_sets)
            semctl(id, 0, IPC_RMID);
        filler_sets.clear();
        UnfillEtc();
        ToolTest::TearDown();
    }
};
std::unique_ptr<HeldFlock> StatusCheckTest::flock_held;
std::unique_ptr<LockHolder> StatusCheckTest::holder;
pid_t StatusCheckTest::gone = 0;
std::vector<int> StatusCheckTest::filler_sets;

std::vector<StatusCase> StatusCases()
{
    using T = ToolTest &;
    using S = StatusCheckTest;
    const std::string me = "pid PID (test_tool, running)";
    return {
        {"identity", [](T) {}, "identity", true, "serial number and device token present"},
        {"no device-token file", [](T) { RemoveFile("/etc/zavo/devtoken.conf"); }, "identity", false,
         "the device-token service gives no serial number or no device token (it reads "
         "/etc/zavo/devtoken.conf)"},
        {"an empty token",
         [](T t) { WriteFile("/etc/zavo/devtoken.conf", "serial=\"" + t.Id().serial + "\"\ntoken=\"\"\n", 0600); },
         "identity", false, "the device token is empty"},
        {"model", [](T) {}, "model", true, "ZV-220j"},
        {"no model", [](T) { WriteFile("/etc.defaults/zavoinfo.conf", "company=\"Zavolith\"\n"); },
         "model", false, "/etc.defaults/zavoinfo.conf holds no upnpmodelname"},
        {"build", [](T) {}, "build", true, "42218"},
        {"no VERSION file", [](T) { RemoveFile("/etc.defaults/VERSION"); }, "build", false,
         "/etc.defaults/VERSION cannot be read: no such file or directory"},
        {"eth0's address", [](T) {}, "mac", true, "0A:1B:2C:3D:4E:5F, eth0's"},
        {"the cluster's address", [](T) { StartHaCluster("02:11:22:33:44:55\n"); }, "mac", true,
         "02:11:22:33:44:55, the high-availability cluster's"},
        {"a cluster without an address", [](T) { StartHaCluster(""); }, "mac", false,
         "the high-availability cluster runs but gives no MAC address"},
        {"the kernel file's address", [](T) { RemoveEth0(); SetKernelMacFile("0a:1b:2c:3d:4e:60\n"); },
         "mac", true, "0a:1b:2c:3d:4e:60, from the kernel file /proc/sys/kernel/zavo_mac_address1"},
        {"no address at all", [](T) { RemoveEth0(); }, "mac", false,
         "no MAC address: no cluster runs, there is no eth0 and /proc/sys/kernel/zavo_mac_address1 "
         "cannot be read"},
        {"no key file yet", [](T) {}, "key-file", true,
         "/etc/application_key.conf does not exist yet; the first registration creates it"},
        // Every store writes a new file beside the key file first: on a full
        // file system each registration fails after its exchange.
        {"no key file and a full file system", [](T) { FillEtc(); }, "key-file", false,
         "/etc/application_key.conf does not exist, and the file system of /etc is full (no free "
         "block): a registration could not store its key", false, "", "key-dir-full"},
        {"a key file on a full file system",
         [](T t) {
             t.StoreKnownKey();
             FillEtc();
         },
         "key-file", false,
         "/etc/application_key.conf: the file system of /etc is full (no free block), so no new "
         "key can be stored"},
        {"a key file", [](T t) { t.StoreKnownKey(); }, "key-file", true,
         "/etc/application_key.conf, mode 0600, owner root"},
        {"a linked key file",
         [](T) {
             WriteFile("/run/zavo-data/key.conf", "", 0600);
             Shell("ln -s ../run/zavo-data/key.conf /etc/application_key.conf");
         },
         "key-file", true, "/etc/application_key.conf (a link to /run/zavo-data/key.conf), mode 0600"},
        // Followed as the library follows them: a chain, relative from each
        // link's own directory.
        {"a chain of links",
         [](T) {
             WriteFile("/run/zavo-data/b/key.conf", "", 0600);
             Shell("ln -s b/key.conf /run/zavo-data/a.conf && "
                   "ln -s /run/zavo-data/a.conf /etc/application_key.conf");
         },
         "key-file", true, "(a link to /run/zavo-data/b/key.conf), mode 0600"},
        {"a dangling link",
         [](T) {
             Shell("mkdir -p /run/zavo-data && ln -s ../run/zavo-data/new.conf /etc/application_key.conf");
         },
         "key-file", true,
         "(a link to /run/zavo-data/new.conf) does not exist yet; the first registration creates it"},
        // Refused where the library refuses it: a directory others may change.
        {"a link through a directory others may write",
         [](T) {
             Shell("mkdir -p -m 1777 /run/zavo-data/open && "
                   "ln -s /run/zavo-data/open/key.conf /etc/application_key.conf");
         },
         "key-file", false,
         "the library refuses the key file's path: directory /run/zavo-data/open (owner uid 0, mode "
         "1777) on the way may be changed by others"},
        {"a key file others can read", [](T) { WriteFile(kKeyFile, "", 0644); }, "key-file", false,
         "has mode 0644: others can read the key (chmod 0600 /etc/application_key.conf)", false, "",
         "key-file-readable-by-others"},
        // Still read by the library, but whoever may write it picks the key.
        {"a key file others may write",
         [](T t) {
             t.StoreKnownKey();
             Shell("chmod 0666 /etc/application_key.conf");
         },
         "key-file", false,
         "/etc/application_key.conf has mode 0666: others may write it, so they can plant the key "
         "that "
         "root's services get, or empty it so that the next registration replaces the key (chmod "
         "0600 "
         "/etc/application_key.conf)",
         false, "", "key-file-writable-by-others"},
        {"a key file its group may write, through a link",
         [](T) {
             WriteFile("/run/zavo-data/key.conf", "", 0620);
             Shell("chmod 0620 /run/zavo-data/key.conf && ln -s /run/zavo-data/key.conf "
                   "/etc/application_key.conf");
         },
         "key-file", false,
         "(a link to /run/zavo-data/key.conf) has mode 0620: others may write it", false,
         "(chmod 0600 /run/zavo-data/key.conf)", "key-file-writable-by-others"},
        {"a directory", [](T) { Shell("mkdir /etc/application_key.conf"); }, "key-file", false,
         "/etc/application_key.conf is not a regular file"},
        {"a stored key", [](T t) { t.StoreKnownKey(); }, "key", true,
         "a key is stored (fingerprint " + Sha256Hex("tool-known-key-0123456789abcdef").substr(0, 8) +
             ", the start of its SHA-256)"},
        // No key is no problem: the first registration obtains one.
        {"no key", [](T) { WriteFile(kKeyFile, "", 0600); }, "key", true,
         "no key is stored in /etc/application_key.conf"},
        // Someone else's key="" (the library never stores one): get takes
        // it as the answer for ever, so it is a problem, with its way out.
        {"an empty key someone stored", [](T) { WriteFile(kKeyFile, "key=\"\"\n", 0600); }, "key",
         false,
         "/etc/application_key.conf holds an empty key (key=\"\"), which get returns as no key "
         "without "
         "ever registering; zavo-apikey register replaces it",
         false, "", "key-empty"},
        // A key line no registration would store reads as no key: said,
        // with the command that replaces it.
        {"a key with a control byte someone stored",
         [](T) { WriteFile(kKeyFile, "key=\"tab\there\"\n", 0600); }, "key", false,
         "/etc/application_key.conf holds a key no registration would store (a control "
         "character, a quote or a NUL in it), which get reads as no key; zavo-apikey register "
         "replaces it",
         false, "", "key-unusable"},
        {"a key longer than a caller's buffer",
         [](T) { WriteFile(kKeyFile, "key=\"" + std::string(1024, 'k') + "\"\n", 0600); }, "key",
         false, "holds a key no registration would store (longer than 1023 characters)", false, "",
         "key-unusable"},
        {"no leftovers", [](T) {}, "leftovers", true, "no leftovers of interrupted stores"},
        {"a leftover", [](T) { WriteFile("/etc/application_key.conf.tmp.Ab12Cd", "key=\"x\"\n", 0600); },
         "leftovers", false,
         "1 left in /etc by interrupted stores, which may hold a key: application_key.conf.tmp.Ab12Cd"},
        // Only the names a store makes count, as the library removes only those.
        {"files that only look like leftovers",
         [](T) {
             WriteFile("/etc/application_key.conf.tmp.Ab12Cd.bak", "", 0600);
             WriteFile("/etc/application_key.conf.tmp.Ab1", "", 0600);
             WriteFile("/etc/application_key.conf.tmp.Ab-2Cd", "", 0600);
         },
         "leftovers", true, "no leftovers of interrupted stores"},
        {"a leftover beside a linked key file",
         [](T) {
             WriteFile("/run/zavo-data/key.conf", "", 0600);
             WriteFile("/run/zavo-data/key.conf.tmp.Zz9Yy8", "", 0600);
             Shell("ln -s /run/zavo-data/key.conf /etc/application_key.conf");
         },
         "leftovers", false, "1 left in /run/zavo-data by interrupted stores"},
        {"no semaphore set", [](T) {}, "lock", true, "no semaphore set 0x5A41504B yet"},
        // Registrations then go on under the file lock alone: no set is
        // what they meet, not one they make.
        {"no semaphore set, and the table full", [](T) { S::FillTheSemaphoreTable(); }, "lock", true,
         "no semaphore set 0x5A41504B, and none can be made: the system's semaphore table is full ("},
        {"a free set", [](T) { MakeLockSet(2, 0600, 1); }, "lock", true,
         "semaphore set 0x5A41504B: owner root, mode 0600, 2 semaphores, count 1 (free); last "
         "operated on by " + me},
        {"a set not yet initialised", [](T) { MakeLockSet(2, 0600, 0, 0); }, "lock", true,
         "not yet given its first count"},
        {"a set held by a registration",
         [](T) { MakeLockSet(2, 0600, 0); S::flock_held.reset(new HeldFlock); }, "lock", true,
         "count 0 (held by a registration, " + me + ", for "},
        {"a set held by a stopped process",
         [](T) { MakeLockSet(2, 0600, 1); S::holder.reset(new LockHolder(LockHolder::kStopped)); },
         "lock", false, "(held by pid HOLDER (test_tool, stopped) for ", false,
         " s): its holder is stopped"},
        // A holder that ended gave the lock back (its undo record); unreaped,
        // it is named as what it is.
        {"the last holder a zombie",
         [](T) { MakeLockSet(2, 0600, 1); S::holder.reset(new LockHolder(LockHolder::kZombie)); }, "lock",
         true, "count 1 (free); last operated on by pid HOLDER (test_tool, zombie)"},
        // The flock proves nothing: the holder has no registration's
        // descriptor, and registrations go on without the count once the
        // flock is free.
        {"a set held by a program that flocks the key file itself",
         [](T) {
             MakeLockSet(2, 0600, 1);
             S::holder.reset(new LockHolder(LockHolder::kNoRegistration));
         },
         "lock", false, "(held by pid HOLDER (test_tool, running), which runs no registration",
         false, "", "semaphore-held-by-no-registration"},
        {"a wedged set", [](T) { MakeLockSet(2, 0600, 1); S::gone = LowerAndExit(); }, "lock", false,
         "count 0 (held), but nobody holds the key file's flock: wedged since pid "},
        {"a set that admits two", [](T) { MakeLockSet(2, 0600, 2); }, "lock", false,
         "it admits 2 holders at once"},
        {"an earlier version's set", [](T) { MakeLockSet(1, 0666, 1); }, "lock", true,
         "mode 0666, 1 semaphore, count 1; not the library's own set (mode 0666, not 0600): the "
         "next registration removes it and makes its own"},
        {"nobody holds the flock", [](T) {}, "file-lock", true, "nobody holds the key file's flock"},
        {"a flock held by a registration",
         [](T) { MakeLockSet(2, 0600, 0); S::flock_held.reset(new HeldFlock); }, "file-lock", true,
         "the key file's flock is held by " + me + " for "},
        {"a flock held by a stopped registration",
         [](T) { MakeLockSet(2, 0600, 1); S::holder.reset(new LockHolder(LockHolder::kStopped)); },
         "file-lock", false, "the key file's flock is held by pid HOLDER (test_tool, stopped) for ",
         false, " s: its holder is stopped and holds it until it is continued or killed; 0 waiting"},
        {"a flock held outside a registration", [](T) { S::flock_held.reset(new HeldFlock); },
         "file-lock", false,
         "the key file's flock is held by " + me +
             " outside a registration (the semaphore is free); every registration waits for it"},
        // /proc/PID/stat shows the main thread, a zombie once it has ended.
        {"a set held by a thread of a process whose main thread ended",
         [](T) { MakeLockSet(2, 0600, 1); S::holder.reset(new LockHolder(LockHolder::kLeaderEnded)); },
         "lock", true, "(held by a registration, pid HOLDER (test_tool, running), for "},
        {"a flock its taker left to a process that shares it",
         [](T) { MakeLockSet(2, 0600, 1); S::holder.reset(new LockHolder(LockHolder::kInherited)); },
         "file-lock", false,
         "the key file's flock is held by pid HOLDER (test_tool, running) outside a registration"},
        {"the sandbox's CA", [](T) {}, "trust-store", true,
         CurlNamesOnlyCaDirectory()
             ? "CA directory /etc/ssl/certs: 1 certificate in 1 file, the whole directory read by "
               "libcurl's GnuTLS on every exchange"
             : "CA file /etc/ssl/certs/ca-certificates.crt: 1 certificate, "},
        {"no CA file", [](T) { RemoveFile(kCaFile); }, "trust-store", false,
         CurlNamesOnlyCaDirectory()
             ? "the CA directory /etc/ssl/certs holds no certificate: no exchange can verify the "
               "server"
             : "the CA file /etc/ssl/certs/ca-certificates.crt cannot be read (no such file or "
               "directory): no exchange can verify the server"},
        {"an empty CA file", [](T) { WriteFile(kCaFile, ""); }, "trust-store", false,
         "holds no certificate: no exchange can verify the server"},
        {"resolved", [](T) {}, "resolve", true, kHost + " resolves to 127.0.0.1", true},
        {"not resolved", [](T t) { t.HostAt(""); }, "resolve", false, kHost + " does not resolve: ", true},
        {"connected", [](T) {}, "connect", true, "TCP port 443 of 127.0.0.1 answers", true},
        {"refused", [](T t) { t.HostAt("127.0.0.9"); }, "connect", false,
         "TCP port 443 of 127.0.0.9 does not answer: connection refused", true},
        {"verified", [](T) {}, "tls", true,
         "the certificate of " + kHost + " is valid for its name and from a trusted issuer", true},
        {"another name", [](T t) { t.HostAt("127.0.0.2"); }, "tls", false,
         "the server's certificate is for another name (name mismatch): subject ", true},
        {"an unknown CA", [](T t) { t.HostAt("127.0.0.3"); }, "tls", false,
         "the server's certificate is from an issuer this device does not trust: subject ", true},
        {"an expired certificate", [](T t) { t.HostAt("127.0.0.4"); }, "tls", false,
         "the server's certificate has expired, by the device's clock (", true},
        {"a certificate not valid yet", [](T t) { t.HostAt("127.0.0.5"); }, "tls", false,
         "the server's certificate is not yet valid: the device's clock (", true},
        {"a key the server accepts", [](T t) { t.StoreKnownKey(); }, "validate", true,
         "the server accepts the stored key", true},
        {"a key the server rejects",
         [](T t) { t.StoreKnownKey(); server::SetKeys(Json::Value(Json::objectValue)); }, "validate",
         false, "the server rejects the stored key", true},
        // With no key, a validate without one asks what a registration
        // would be told, and stores nothing.
        {"no key to validate", [](T) {}, "validate", true,
         "no key is stored; the server answers this device: errno 2, \"no key\"; the first "
         "registration "
         "obtains one",
         true},
        {"no key, and a device the server refuses", [](T t) { server::Block(t.Id().serial); },
         "validate", false,
         "no key is stored, and the server refuses this device: HTTP status 403: errno 7, \"device "
         "blocked\"; a registration is refused the same way",
         true, "", "device-refused"},
        {"no key, and a busy server",
         [](T) { server::Push(server::Reply(503, "{\"errno\": 503, \"error\": \"busy\"}")); },
         "validate", false,
         "no key is stored, and the server answered with HTTP status 503: errno 503, \"busy\"; a "
         "registration now fails the same way",
         true, "", "server-error"},
        {"no key, and a refusal that echoes the token",
         [](T t) {
             server::Push(
                 server::Reply(403, "{\"error\": \"token " + t.Id().token + " blocked\"}"));
         },
         "validate", false, "the server refuses this device: HTTP status 403: \"token *** blocked\";", true,
         "", "device-refused"},
        {"no key, and a refusal that echoes the request",
         [](T) {
             Json::Value reply = server::Reply(403, "{\"error\": \"bad request @BODY@\"}");
             reply["echo"] = true;
             server::Push(reply);
         },
         "validate", false, "the server refuses this device: HTTP status 403: \"bad request ***\";", true,
         "", "device-refused"},
        {"a stored key, and a device the server refuses",
         [](T t) {
             t.StoreKnownKey();
             server::Block(t.Id().serial);
         },
         "validate", false,
         "the server gave no verdict on the stored key: the server answered with HTTP status 403: "
         "errno "
         "7, \"device blocked\"",
         true, "", "no-verdict"},
        {"a server that does not answer",
         [](T t) { t.StoreKnownKey(); server::Push(server::Answer("drop")); }, "validate", false,
         "the server gave no verdict on the stored key: the server closed the connection without an "
         "answer", true},
        {"a server that answers 403",
         [](T t) { t.StoreKnownKey(); server::Push(server::Reply(403, "device blocked")); }, "validate",
         false, "the server gave no verdict on the stored key: the server answered with HTTP status 403: "
                "\"device blocked\"; a registration keeps the key until it does", true},
        {"a server that cannot be reached", [](T t) { t.StoreKnownKey(); t.HostAt("127.0.0.9"); },
         "validate", false, "not tried: the connect check failed", true},
    };
}

void PrintTo(const StatusCase &c, std::ostream *os)
{
    *os << c.what;
}

std::string Replace(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

TEST_P(StatusCheckTest, ShowsTheCheckInItsState)
{
    const StatusCase &c = GetParam();
    auto prepare = [&] {
        flock_held.reset();
        holder.reset();
        RestoreNetwork();
        ResetDevice(id_);
        server::Reset();
        Shell("rm -rf /run/zavo-data /run/zavo-apikey /etc/application_key.conf*");
        c.setup(*this);
    };
    prepare();
    std::string detail = Replace(c.detail, "PID", std::to_string(getpid()));
    if (holder)
        detail = Replace(detail, "HOLDER", std::to_string(holder->pid()));
    std::vector<std::string> args = {"status", "--json"};
    if (c.online)
        args.push_back("--online");
    Process::Result r = Tool(args);
    Json::Value report = ParseJson(r.out);
    Check check = FindCheck(report, c.check);
    ASSERT_TRUE(check.found) << r.out;
    EXPECT_EQ(check.ok, c.ok) << check.detail;
    EXPECT_NE(check.detail.find(detail), std::string::npos)
        << "wanted: " << detail << "\n got: " << check.detail;
    EXPECT_NE(check.detail.find(c.also), std::string::npos)
        << "wanted: " << c.also << "\n got: " << check.detail;
    // Every check has a cause code: "ok" for a pass, a word of its own for
    // each failure.
    EXPECT_TRUE(std::regex_match(check.cause, std::regex("[a-z]+(-[a-z]+)*"))) << check.cause;
    EXPECT_EQ(check.cause == "ok", check.ok) << check.cause;
    if (!c.cause.empty()) {
        EXPECT_EQ(check.cause, c.cause);
    }
    if (gone != 0) {
        EXPECT_NE(check.detail.find("pid " + std::to_string(gone) + " (gone)"), std::string::npos)
            << check.detail;
    }
    // The overall verdict and the exit status follow every check.
    bool all_ok = true;
    for (const auto &entry : report["checks"])
        all_ok = all_ok && entry["ok"].asBool();
    EXPECT_EQ(report["ok"].asBool(), all_ok);
    EXPECT_TRUE(r.Exited(all_ok ? 0 : 1));
    EXPECT_EQ(r.err, "");

    // The same check in the human form: one line, ok or FAIL.
    prepare();
    args.erase(args.begin() + 1);
    Process::Result human = Tool(args);
    std::string line = std::string(c.ok ? "ok  " : "FAIL") + " " + c.check;
    line.resize(std::max(line.size() + 1, size_t(17)), ' ');
    // Less what differs from run to run: a time, a pid, an age, the clock.
    static const std::regex varying("pid |[0-9.]+ m?s\\b|[0-9]{2}:[0-9]{2}:[0-9]{2} UTC");
    std::smatch first_varying;
    size_t cut = std::regex_search(check.detail, first_varying, varying)
                     ? static_cast<size_t>(first_varying.position(0))
                     : std::string::npos;
    if (cut != std::string::npos && cut > 0)
        cut = check.detail.rfind(' ', cut - 1);
    std::string stable = check.detail.substr(0, cut);
    EXPECT_NE(("\n" + human.out).find("\n" + line + stable), std::string::npos) << human.out;
    EXPECT_TRUE(human.Exited(all_ok ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(Tool, StatusCheckTest, ::testing::ValuesIn(StatusCases()),
                         [](const ::testing::TestParamInfo<StatusCase> &p) {
                             return CaseName(p.param.what);
                         });

// How long a holder has held the lock is read from the holder, never from
// the semaphore set's time of last operation, which every waiter that gives
// up moves (its exit settles its undo record).
TEST_F(ToolTest, AHoldersTimeIsItsOwnWhateverWaitersThatGiveUpDo)
{
    MakeLockSet(2, 0600, 1);
    LockHolder holder(LockHolder::kStopped);
    auto held_since = std::chrono::steady_clock::now();
    // Long enough that a time since the waiter's exit, read in whole
    // seconds, cannot pass for it.
    std::this_thread::sleep_until(held_since + std::chrono::milliseconds(2100));
    pid_t waiter = fork();
    if (waiter == 0) {
        int id = semget(kLockSemKey, 0, 0);
        struct sembuf op = {0, -1, SEM_UNDO};
        struct timespec brief = {0, 1000 * 1000};
        _exit(id >= 0 && semtimedop(id, &op, 1, &brief) != 0 && errno == EAGAIN ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the waiter did not give up";

    Json::Value report = ParseJson(Tool({"status", "--json"}).out);
    static const std::regex held_for("for at most ([0-9]+) s");
    for (const char *name : {"lock", "file-lock"}) {
        Check check = FindCheck(report, name);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(check.detail, m, held_for)) << name << ": " << check.detail;
        EXPECT_GE(std::stol(m[1]), 2) << name << ": " << check.detail;
    }
}

// A failed verification names the certificate by libcurl's own facts of it:
// whom it is for, who issued it, when it is valid, and the device's clock.
TEST_F(ToolTest, TlsFailuresNameTheCertificate)
{
    HostAt("127.0.0.4");
    Check expired = FindCheck(ParseJson(Tool({"status", "--json", "--online"}).out), "tls");
    EXPECT_FALSE(expired.ok);
    static const std::regex facts(
        "the server's certificate has expired, by the device's clock \\(20[0-9-]+ [0-9:]+ UTC, "
        "(not )?synchronised\\), which may be wrong; subject [^;]*" + kHost +
        "[^;]*, names DNS:" + kHost + ".*, issuer .*Zavolith test CA, valid from .*2020.* to .*2020");
    EXPECT_TRUE(std::regex_search(expired.detail, facts)) << expired.detail;

    HostAt("127.0.0.2");
    Check name = FindCheck(ParseJson(Tool({"status", "--json", "--online"}).out), "tls");
    EXPECT_NE(name.detail.find("names DNS:someone-else.test"), std::string::npos) << name.detail;
    HostAt("127.0.0.3");
    Check issuer = FindCheck(ParseJson(Tool({"status", "--json", "--online"}).out), "tls");
    EXPECT_NE(issuer.detail.find("Untrusted test CA"), std::string::npos) << issuer.detail;
}

TEST_F(ToolTest, StatusOfAHealthyDeviceIsOkAndOnlineAsksTheServerOnce)
{
    Process::Result reg = Tool({"get", "--register"});
    ASSERT_TRUE(reg.Exited(0)) << reg.err;
    // The library of this build may make a set of another shape; the one
    // the library makes from now on is this.
    MakeLockSet(2, 0600, 1);
    size_t before = server::Requests().size();
    Process::Result offline = Tool({"status"});
    EXPECT_TRUE(offline.Exited(0)) << offline.out;
    EXPECT_EQ(server::Requests().size(), before) << "offline asks nobody";
    EXPECT_NE(offline.out.find("ok: this device has what it needs to get its API key"),
              std::string::npos)
        << offline.out;
    Process::Result online = Tool({"status", "--online", "--json"});
    EXPECT_TRUE(online.Exited(0)) << online.out;
    Json::Value report = ParseJson(online.out);
    EXPECT_TRUE(report["ok"].asBool());
    std::vector<std::string> names;
    for (const auto &entry : report["checks"])
        names.push_back(entry["name"].asString());
    EXPECT_EQ(names, (std::vector<std::string>{"identity", "model", "build", "mac", "key-file", "key",
                                               "leftovers", "lock", "file-lock", "trust-store",
                                               "last-try", "resolve", "connect", "tls", "validate"}));
    auto requests = server::Requests();
    // The TLS check connects without a request: one validate reaches the server.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().Field("action"), "validate");

    Process::Result bad = Tool({"status", "--verbose"});
    EXPECT_TRUE(bad.Exited(2));
    EXPECT_EQ(bad.out, "");
}

// The key file linked into a directory anyone may write: status, run as
// root, refuses the path as the library does and opens nothing another
// user put there: not a FIFO (which would hold it for ever), not a link to
// a file only root may read (whose "key" it would fingerprint).
TEST_F(ToolTest, StatusReadsNothingAnotherUserPlantedWhereTheKeyFileLeads)
{
    if (!CanRunAs(kOtherUid))
        GTEST_SKIP() << "the sandbox maps only root";
    struct Case {
        const char *what;
        std::function<bool()> plant;  // run as the other user
    };
    const Case cases[] = {
        {"a FIFO", [] { return mkfifo("/run/zavo-open/key.conf", 0666) == 0; }},
        {"a link to root's own file",
         [] { return symlink("/run/zavo-root/secret.conf", "/run/zavo-open/key.conf") == 0; }},
    };
    const std::string secret = "root-only-secret-0123456789";
    extra_secrets_.push_back(secret);
    const std::string fingerprint = Sha256Hex(secret).substr(0, 8);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Shell("rm -rf /run/zavo-open /run/zavo-root /etc/application_key.conf && "
                        "mkdir -m 0777 /run/zavo-open && mkdir -m 0700 /run/zavo-root && "
                        "ln -s /run/zavo-open/key.conf /etc/application_key.conf"),
                  0);
        WriteFile("/run/zavo-root/secret.conf", "key=\"" + secret + "\"\n", 0600);
        ASSERT_EQ(InChildAs(kOtherUid, c.plant), std::optional<bool>(true));
        Process p({ZAVO_TEST_TOOL, "status", "--json"}, true);
        ASSERT_TRUE(p.EndsWithin(10)) << "status hangs on what was planted";
        Process::Result r = p.Finish();
        Outputs().push_back(r.out + r.err);
        Json::Value report = ParseJson(r.out);
        Check key = FindCheck(report, "key");
        EXPECT_FALSE(key.ok) << key.detail;
        EXPECT_NE(key.detail.find("the library refuses the key file's path: directory "
                                  "/run/zavo-open (owner uid 0, mode 0777)"),
                  std::string::npos)
            << key.detail;
        EXPECT_EQ(r.out.find(fingerprint), std::string::npos) << r.out;
    }
    Shell("rm -rf /run/zavo-open /run/zavo-root");
}

TEST_F(ToolTest, StatusAsAnotherUserSaysWhatThatUserCannotUse)
{
    if (!CanRunAs(kOtherUid))
        GTEST_SKIP() << "the sandbox maps only root";
    StoreKnownKey();
    MakeLockSet(2, 0600, 1);
    Process::Result r = ToolAsOtherUser({"status", "--json"});
    EXPECT_TRUE(r.Exited(1));
    Json::Value report = ParseJson(r.out);
    EXPECT_FALSE(report["ok"].asBool());
    Check key = FindCheck(report, "key");
    EXPECT_FALSE(key.ok);
    EXPECT_EQ(key.detail, "the key file is not readable: permission denied");
    // The device-token file is root's alone: the cause, not a device
    // without an identity.
    Check identity = FindCheck(report, "identity");
    EXPECT_FALSE(identity.ok);
    EXPECT_EQ(identity.cause, "identity-permission");
    EXPECT_EQ(identity.detail,
              "the device-token service cannot read /etc/zavo/devtoken.conf: permission "
              "denied; it is root's to read, so run status as root");
    Check lock = FindCheck(report, "lock");
    EXPECT_FALSE(lock.ok);
    EXPECT_NE(lock.detail.find("the semaphore set 0x5A41504B exists but cannot be read: permission denied"),
              std::string::npos)
        << lock.detail;
}

TEST_F(ToolTest, LogStderrShowsTheLibrarysLines)
{
    WriteFile(kKeyFile, "key=\"tool-stored-key-1\"\n", 0600);
    Secret("tool-stored-key-1");
    server::Push(server::Answer("drop"));
    Process::Result r = Tool({"--log-stderr", "validate"});
    EXPECT_TRUE(r.Exited(0));
    EXPECT_EQ(r.out, "tool-stored-key-1\n");
    EXPECT_NE(r.err.find("register_api_key:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" Invalid http status 0"), std::string::npos) << r.err;
    // The same line reached syslog too.
    EXPECT_EQ(CountLines(Logs(), LOG_ERR, "Invalid http status 0"), 1);

    // Without it, no library line; the tool's own line says that the key
    // was printed without the server's word for it.
    server::Push(server::Answer("drop"));
    Process::Result quiet = Tool({"validate"});
    EXPECT_TRUE(quiet.Exited(0));
    EXPECT_EQ(quiet.err.find("register_api_key:"), std::string::npos) << quiet.err;
    EXPECT_NE(quiet.err.find("zavo-apikey: the server gave no verdict on the stored key (the "
                             "server closed the connection without an answer)"),
              std::string::npos)
        << quiet.err;
}

TEST_F(ToolTest, PostPrintsResultStatusAndBody)
{
    std::vector<std::string> fields = {"action=validate", "serial=" + id_.serial, "token=tk",
                                       "model=m", "mac=0A:1B"};
    std::vector<std::string> args = {"post", kHost, "api.php"};
    args.insert(args.end(), fields.begin(), fields.end());
    Process::Result r = Tool(args);
    EXPECT_TRUE(r.Exited(0));
    EXPECT_EQ(r.out, "result: 0\nstatus: 200\nbody: {\"errno\": 2, \"error\": \"no key\"}\n");
    EXPECT_EQ(r.err, "");

    server::Push(server::Reply(404, "gone"));
    r = Tool(args);
    EXPECT_TRUE(r.Exited(1));
    EXPECT_EQ(r.out, "result: 0\nstatus: 404\nbody: badsys\n");

    // "badsys" is the client's stand-in for the text of any answer but a 200.
    EXPECT_NE(r.err.find(kHost + " answered with HTTP status 404 (the client keeps the text of a 200 "
                                 "answer only: \"badsys\" stands for any other)"),
              std::string::npos)
        << r.err;

    // A path given with its slash names the same resource.
    std::vector<std::string> slashed = args;
    slashed[2] = "/api.php";
    slashed.push_back("--verbose");
    r = Tool(slashed);
    EXPECT_TRUE(r.Exited(0)) << r.err;
    EXPECT_NE(r.err.find("> POST /api.php HTTP/1.1"), std::string::npos) << r.err;
    EXPECT_EQ(server::Requests().back().path, "/api.php");

    std::vector<std::string> missing = {"post", kHost, "api.php", "action=validate"};
    r = Tool(missing);
    EXPECT_TRUE(r.Exited(1));
    EXPECT_EQ(r.out, "result: -1\nstatus: 0\nbody: (none)\n");

    // --verbose: libcurl's trace of the transfer on standard error.
    args.push_back("--verbose");
    r = Tool(args);
    EXPECT_TRUE(r.Exited(0));
    EXPECT_NE(r.err.find("> POST /api.php HTTP/1.1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Host: " + kHost), std::string::npos) << r.err;
}

// A registration stopped while it holds the lock: the waiting command says
// once who holds it, and --wait ends the whole command at its deadline.
// get --register --wait 3, run by `command`, while `holder` holds the lock:
// one line says who holds it ("pid P (test_tool, STATE)"), the command gives
// up at the deadline saying the same, prints nothing else and sends nothing.
void ExpectTheWaitIsSaidAndEndsAtTheDeadline(const std::vector<std::string> &command,
                                             const std::string &who)
{
    Process p(command, true);
    // The deadline, the cancelled call's 2 s, and a moment to start.
    ASSERT_TRUE(p.EndsWithin(6)) << "--wait 3 did not end the command within 2 s of its deadline";
    Process::Result r = p.Finish();
    Outputs().push_back(r.err);
    EXPECT_TRUE(r.Exited(1));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(LinesWith(r.err, "zavo-apikey: waiting for " + who), 1) << r.err;
    EXPECT_EQ(LinesWith(r.err, "zavo-apikey: registration failed: gave up after 3 s: still waiting "
                               "for " + who),
              1)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_EQ(RegisterRequests(), 0);
}

void ExpectTheWaitIsSaidAndEndsAtTheDeadline(const std::vector<std::string> &command,
                                             const LockHolder &holder, const std::string &state)
{
    ExpectTheWaitIsSaidAndEndsAtTheDeadline(command, "the key-file lock held by pid " +
                                                         std::to_string(holder.pid()) +
                                                         " (test_tool, " + state + ") for ");
}

const std::vector<std::string> kWaitThree = {ZAVO_TEST_TOOL, "get", "--register", "--wait", "3"};

TEST_F(ToolTest, WaitingForAStoppedHolderIsSaidOnceAndEndsAtTheDeadline)
{
    MakeLockSet(2, 0600, 1);
    LockHolder holder(LockHolder::kStopped);
    ExpectTheWaitIsSaidAndEndsAtTheDeadline(kWaitThree, holder, "stopped");

    // Once the holder is gone the next command gets its key.
    kill(holder.pid(), SIGKILL);
    waitpid(holder.pid(), nullptr, 0);
    Process::Result after = Tool({"get", "--register", "--wait", "10"});
    EXPECT_TRUE(after.Exited(0)) << after.err;
    EXPECT_EQ(after.out, ServerKey() + "\n");
}

// The same for a flock whose taker has ended, kept by a process that shares
// its descriptor: the wait is for the lock, and ends at the deadline.
TEST_F(ToolTest, WaitingForAFlockItsTakerLeftIsSaidOnceAndEndsAtTheDeadline)
{
    MakeLockSet(2, 0600, 1);
    LockHolder holder(LockHolder::kInherited);
    ExpectTheWaitIsSaidAndEndsAtTheDeadline(kWaitThree, holder, "running");
}

// A flock holder in a PID namespace the tool cannot see: /proc/locks lists
// its pid as 0, and no look at processes can name it.  The call is waiting
// for the lock all the same: said once, and ended at the deadline.
TEST_F(ToolTest, WaitingForAHolderInAPidNamespaceUnseenIsSaidAndEndsAtTheDeadline)
{
    MakeLockSet(2, 0600, 1);
    WriteFile(kKeyFile, "", 0600);
    Process holder({"/usr/bin/flock", "--no-fork", kKeyFile, "/bin/sleep", "600"});
    ASSERT_TRUE(WaitFor([] {
        int probe = open(kKeyFile, O_RDONLY | O_CLOEXEC);
        bool held = flock(probe, LOCK_EX | LOCK_NB) != 0;
        close(probe);
        return held;
    }));
    std::vector<std::string> command = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
    command.insert(command.end(), kWaitThree.begin(), kWaitThree.end());
    ExpectTheWaitIsSaidAndEndsAtTheDeadline(
        command, "the key-file lock held by a process this one cannot see");
    kill(holder.pid(), SIGKILL);
    (void)holder.Finish();
}

// The same under limits a service manager may set: a stack limit larger
// than its address space limit leaves room for no thread of the default
// size.  The wait still says who holds the lock and ends at the deadline.
TEST_F(ToolTest, WaitingUnderATightAddressSpaceStillEndsAtTheDeadline)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address space limit";
#endif
    MakeLockSet(2, 0600, 1);
    LockHolder holder(LockHolder::kStopped);
    ExpectTheWaitIsSaidAndEndsAtTheDeadline(
        {"/bin/sh", "-c",
         "ulimit -s 4000000 && ulimit -v 3000000 && exec \"$0\" get --register --wait 3",
         ZAVO_TEST_TOOL},
        holder, "stopped");
}

// A note about the lock is no verdict on the key: a key the server has just
// issued is not called unvouched; a validate answered 403 is.
TEST_F(ToolTest, OnlyTheExchangesOwnMessagesMakeAKeyUnvouched)
{
    MakeLockSet(1, 0666, 1);  // replaced by the library, with a LOG_ERR line
    Process::Result fresh = Tool({"register"});
    ASSERT_TRUE(fresh.Exited(0)) << fresh.err;
    EXPECT_EQ(fresh.err, "");
    EXPECT_GE(CountPrefix(Logs(), LOG_ERR, "removed a semaphore set the library did not make"), 1);

    StoreKnownKey();
    server::Push(server::Reply(403, "device blocked"));
    Process::Result kept = Tool({"register"});
    ASSERT_TRUE(kept.Exited(0)) << kept.err;
    EXPECT_EQ(kept.err, "zavo-apikey: the server gave no verdict on the stored key (the server "
                        "answered with HTTP status 403: \"device blocked\"); the library keeps it as "
                        "valid\n");
}

// Under the boot unit a key file linked into a read-only directory names
// the sandbox and the drop-in that lets the unit write there.
TEST_F(ToolTest, AStoreUnderTheUnitNamesTheSandboxAndTheDropIn)
{
    ASSERT_EQ(Shell("mkdir -p /run/zavo-ro && mount -t tmpfs -o ro,mode=0755 tmpfs /run/zavo-ro && "
                    "ln -s /run/zavo-ro/key.conf /etc/application_key.conf"),
              0);
    Process::Result r = zt::Run({"/usr/bin/env", "INVOCATION_ID=0123456789abcdef", ZAVO_TEST_TOOL, "register"});
    Shell("umount /run/zavo-ro");
    EXPECT_TRUE(r.Exited(1));
    EXPECT_NE(r.err.find("/run/zavo-ro takes no new file: read-only file system; the service's "
                         "sandbox (ProtectSystem=strict) makes /run/zavo-ro read-only: a drop-in "
                         "with ReadWritePaths=/run/zavo-ro (systemctl edit "
                         "zavo-apikey-register.service, then systemctl restart "
                         "zavo-apikey-register.service) lets it store there"),
              std::string::npos)
        << r.err;
    // On a read-only root /etc takes no drop-in: the runtime one, whose
    // commands work as written, and where the image puts it for good.
    ASSERT_EQ(
        Shell("mount -t tmpfs -o ro,mode=0755 tmpfs /run/zavo-ro && mount --bind /etc /etc && "
              "mount -o remount,bind,ro /etc"),
        0);
    Process::Result ro =
        zt::Run({"/usr/bin/env", "INVOCATION_ID=0123456789abcdef", ZAVO_TEST_TOOL, "register"});
    Shell("umount /etc; umount /run/zavo-ro");
    EXPECT_NE(ro.err.find(
                  "the service's sandbox (ProtectSystem=strict) makes /run/zavo-ro read-only, and "
                  "/etc is read-only too; for this boot: mkdir -p "
                  "/run/systemd/system/zavo-apikey-register.service.d && printf "
                  "'[Service]\\nReadWritePaths=/run/zavo-ro\\n' > "
                  "/run/systemd/system/zavo-apikey-register.service.d/key-file.conf && "
                  "systemctl daemon-reload && systemctl restart zavo-apikey-register.service; "
                  "for good, the image build puts that file in "
                  "/etc/systemd/system/zavo-apikey-register.service.d/"),
              std::string::npos)
        << ro.err;
    // By hand, without the unit, the same failure says nothing of it.
    ASSERT_EQ(Shell("mount -t tmpfs -o ro,mode=0755 tmpfs /run/zavo-ro"), 0);
    Process::Result by_hand = Tool({"register"});
    Shell("umount /run/zavo-ro");
    EXPECT_EQ(by_hand.err.find("drop-in"), std::string::npos) << by_hand.err;
}

// Without --wait the command waits as long as the lock is held, and says
// once who holds it; once the holder is gone it gets its key.
TEST_F(ToolTest, WaitingForTheLockIsSaidOnceAndEndsWhenTheHolderGoes)
{
    MakeLockSet(2, 0600, 1);
    auto holder = std::make_unique<LockHolder>(LockHolder::kStopped);
    const pid_t held_by = holder->pid();
    Process p({ZAVO_TEST_TOOL, "get", "--register"}, true);
    int id = semget(kLockSemKey, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return semctl(id, 0, GETNCNT) > 0; })) << "the tool never waited";
    // The notice comes after a second of waiting; give it three.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    holder.reset();  // killed and reaped: the kernel gives the lock back
    ASSERT_TRUE(p.EndsWithin(60));
    Process::Result r = p.Finish();
    Outputs().push_back(r.err);
    EXPECT_TRUE(r.Exited(0)) << r.err;
    EXPECT_TRUE(std::regex_match(r.err, std::regex("zavo-apikey: waiting for the key-file lock held by "
                                                   "pid " + std::to_string(held_by) +
                                                   " \\(test_tool, stopped\\) for [0-9]+ s\n")))
        << r.err;
    EXPECT_EQ(r.out, ServerKey() + "\n");
}

// A wait behind a stopped holder, with --wait 0 as without --wait, says
// so again at every interval (a minute; shortened here), never silent.
TEST_F(ToolTest, AWaitBehindAStoppedHolderIsSaidAgainAtEveryInterval)
{
    MakeLockSet(2, 0600, 1);
    auto holder = std::make_unique<LockHolder>(LockHolder::kStopped);
    Process p({ZAVO_TEST_TOOL, "get", "--register", "--wait", "0", "--notice-every", "1"}, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(3600));
    holder.reset();
    ASSERT_TRUE(p.EndsWithin(60));
    Process::Result r = p.Finish();
    Outputs().push_back(r.err);
    EXPECT_TRUE(r.Exited(0)) << r.err;
    EXPECT_EQ(LinesWith(r.err, "zavo-apikey: waiting for the key-file lock held by pid"), 1) << r.err;
    EXPECT_GE(LinesWith(r.err, "zavo-apikey: still waiting for the key-file lock held by pid"), 2)
        << r.err;
}

// A hashed CA directory holds the CA, but the CA file libcurl is built to
// use is gone: every transfer fails with libcurl's error 77, which the
// failure and status name.
TEST_F(ToolTest, ACaDirectoryWithoutTheCaFileLibcurlNamesIsNamed)
{
    if (CurlNamesOnlyCaDirectory())
        GTEST_SKIP() << "this libcurl names no CA file";
    ASSERT_EQ(Shell("cp /etc/ssl/certs/ca-certificates.crt /etc/ssl/certs/zavo-test-ca.pem && "
                    "openssl rehash /etc/ssl/certs"),
              0);
    RemoveFile(kCaFile);
    const std::string words = "libcurl cannot load the CA file it is built to use, "
                              "/etc/ssl/certs/ca-certificates.crt (libcurl error 77, "
                              "CURLE_SSL_CACERT_BADFILE); its CA directory /etc/ssl/certs is not "
                              "used in its place: every transfer fails before it connects";
    Process::Result reg = Tool({"register"});
    Process::Result status = Tool({"status", "--online", "--json"});
    Shell("find /etc/ssl/certs -lname zavo-test-ca.pem -delete; rm -f "
          "/etc/ssl/certs/zavo-test-ca.pem");
    EXPECT_TRUE(reg.Exited(1));
    ExpectOneLineSaying(reg, "registration failed: " + words);
    Check tls = FindCheck(ParseJson(status.out), "tls");
    EXPECT_FALSE(tls.ok);
    EXPECT_EQ(tls.cause, "ca-file-unusable");
    EXPECT_NE(tls.detail.find(words), std::string::npos) << tls.detail;
}

// One condition, one wording: a server nobody answers for is the same to
// register, to validate and to status.
TEST_F(ToolTest, AnUnreachableServerIsSaidAlikeByEveryCommand)
{
    StoreKnownKey();
    HostAt("127.0.0.9");
    const std::string words = "the server could not be reached: TCP port 443 of 127.0.0.9 does not "
                              "answer: connection refused";
    Process::Result validate = Tool({"validate"});
    EXPECT_TRUE(validate.Exited(0));  // the key is kept, unvouched
    EXPECT_NE(validate.err.find("the server gave no verdict on the stored key (" + words + ")"),
              std::string::npos)
        << validate.err;
    RemoveFile(kKeyFile);
    Process::Result reg = Tool({"register"});
    ExpectOneLineSaying(reg, "registration failed: " + words);
    Check connect = FindCheck(ParseJson(Tool({"status", "--online", "--json"}).out), "connect");
    EXPECT_NE(words.find(connect.detail), std::string::npos) << connect.detail;
}

// The keyless validate that status --online sends is the exchange's own
// form but for the key, and it stores nothing, whatever the server says.
TEST_F(ToolTest, StatusOnlineAsksAboutTheDeviceWithoutStoringAnything)
{
    server::Block(Id().serial);
    Process::Result r = Tool({"status", "--online"});
    EXPECT_TRUE(r.Exited(1));
    EXPECT_NE(
        r.out.find("FAIL validate    no key is stored, and the server refuses this device: HTTP "
                   "status 403: errno 7, \"device blocked\""),
        std::string::npos)
        << r.out;
    auto asked = server::Requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Field("action"), "validate");
    EXPECT_EQ(asked[0].Field("serial"), Id().serial);
    EXPECT_EQ(asked[0].Field("token"), Id().token);
    EXPECT_EQ(asked[0].Field("model"), "ZV-220j");
    EXPECT_EQ(asked[0].Field("mac"), "0A:1B:2C:3D:4E:5F");
    EXPECT_FALSE(asked[0].HasField("key"));
    EXPECT_EQ(server::CountRequests("register"), 0u);
    EXPECT_FALSE(FileExists(kKeyFile)) << "status stored something";
    // A registration meets what status said.
    Process::Result reg = Tool({"register"});
    ExpectOneLineSaying(reg,
                        "registration failed: the server answered with HTTP status 403: errno 7, "
                        "\"device blocked\"");
}

// A maker's file in another encoding: the JSON report stays JSON (Python's
// reader, the strictest a fleet's tooling is likely to use, reads it), each
// byte that is no UTF-8 escaped as its own number, valid UTF-8 as it is.
TEST_F(ToolTest, StatusJsonIsValidWhateverBytesTheDeviceFilesHold)
{
    WriteFile("/etc.defaults/zavoinfo.conf",
              "upnpmodelname=\"ZV\xff\xfe-\xc3\x28\xe2\x82\xac\xed\xa0\x80\"\n");
    Process::Result r = Tool({"status", "--json"});
    WriteFile("/run/zavo-status.json", r.out);
    Process::Result py =
        zt::Run({"/usr/bin/python3", "-c",
                 "import json,sys\n"
                 "r=json.loads(open(sys.argv[1],'rb').read().decode('utf-8'))\n"
                 "print(ascii([c['detail'] for c in r['checks'] if c['name']=='model'][0]))",
                 "/run/zavo-status.json"});
    RemoveFile("/run/zavo-status.json");
    EXPECT_TRUE(py.Exited(0)) << py.err << r.out;
    EXPECT_EQ(py.out, "'ZV\\xff\\xfe-\\xc3(\\u20ac\\xed\\xa0\\x80'\n");
}

// The last try the tool recorded is what status shows: the unit's try, met
// inside its sandbox, where status run by hand would meet none of it.
// This process's start, field 22 of its stat line: as the tool records its own.
// Read as another process reads it, through /proc/PID's directory: an
// emulator (qemu-user) answers a process's own /proc/self/stat and
// /proc/PID/stat itself, with a start of 0.
std::string OwnStartTicks()
{
    const std::string dir = "/proc/" + std::to_string(getpid());
    int dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int fd = dir_fd >= 0 ? openat(dir_fd, "stat", O_RDONLY | O_CLOEXEC) : -1;
    char buf[1024] = {};
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
    if (fd >= 0)
        close(fd);
    if (dir_fd >= 0)
        close(dir_fd);
    std::string stat(buf, n > 0 ? static_cast<size_t>(n) : 0);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; i++)
        fields >> field;
    return field;
}

TEST_F(ToolTest, StatusShowsTheLastTryTheToolRecorded)
{
    const std::string start = "start=" + OwnStartTicks() + "\n";
    struct Case {
        const char *what;
        std::string record;  // after version, time, boot and pid
        bool key_since;
        bool ok;
        std::string detail, cause;
    };
    const Case cases[] = {
        {"a try that got the key", "tries=2\noutcome=key\nstatus=200\nnext=-1\ncause=\n", false,
         true, "got the key after 2 tries", "ok"},
        {"a try that will be retried",
         "tries=3\noutcome=retrying\nstatus=0\nnext=32\ncause=registration failed: the server "
         "issued a "
         "key, but it could not be stored: /data/zavo takes no new file: read-only file system\n",
         false, false,
         "(pid PID, still running, try 3), failed: registration failed: the server issued a key, "
         "but it "
         "could not be stored: /data/zavo takes no new file: read-only file system; tries again 32 "
         "s "
         "after it",
         "try-retrying"},
        {"a try whose tool is still running, by its start",
         start + "tries=3\noutcome=retrying\nstatus=503\nnext=32\ncause=busy\n", false, false,
         "(pid PID, still running, try 3), failed: busy; tries again 32 s after it", "try-retrying"},
        // The tool was killed, and its pid is another process's now (wrapped,
        // or another user's that got it): nobody tries again.
        {"a try whose pid another process has since",
         "start=1\ntries=3\noutcome=retrying\nstatus=503\nnext=32\ncause=busy\n", false, false,
         "(pid PID, ended, try 3), failed: busy", "try-retrying"},
        {"a refused device",
         "tries=1\noutcome=refused\nstatus=403\nnext=600\ncause=the server answered with HTTP "
         "status 403\n",
         false, false, "failed: the server answered with HTTP status 403", "try-refused"},
        {"a failed try, and a key stored since",
         "tries=1\noutcome=failed\nstatus=503\nnext=-1\ncause=busy\n", true, true,
         "failed (busy), but a key was stored since", "ok"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Shell(
            "rm -rf /run/zavo-apikey /etc/application_key.conf && mkdir -m 0755 /run/zavo-apikey");
        WriteFile("/run/zavo-apikey/last-try",
                  "version=1\ntime=" + std::to_string(time(nullptr) - 5) + "\nboot=" +
                      ReadFile("/proc/uptime").substr(0, ReadFile("/proc/uptime").find(' ')) +
                      "\npid=" + std::to_string(getpid()) + "\n" + c.record,
                  0644);
        if (c.key_since)
            StoreKnownKey();
        Check last = FindCheck(ParseJson(Tool({"status", "--json"}).out), "last-try");
        EXPECT_EQ(last.ok, c.ok) << last.detail;
        EXPECT_EQ(last.cause, c.cause);
        EXPECT_NE(last.detail.find(Replace(c.detail, "PID", std::to_string(getpid()))),
                  std::string::npos)
            << last.detail;
    }
    Shell("rm -rf /run/zavo-apikey");
    Check none = FindCheck(ParseJson(Tool({"status", "--json"}).out), "last-try");
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.detail, "no registration tried by zavo-apikey since the boot");
}

// The finding: the unit's sandbox blocks the store, status run by hand
// meets a writable one.  The unit's try, recorded, is what status shows.
TEST_F(ToolTest, StatusShowsTheStoreTheUnitCouldNotMake)
{
    ASSERT_EQ(Shell("rm -rf /run/zavo-apikey && mkdir -p /run/zavo-ro && "
                    "mount -t tmpfs -o ro,mode=0755 tmpfs /run/zavo-ro && "
                    "ln -s /run/zavo-ro/key.conf /etc/application_key.conf"),
              0);
    Process::Result unit =
        zt::Run({"/usr/bin/env", "INVOCATION_ID=0123456789abcdef", ZAVO_TEST_TOOL, "get", "--register"});
    Shell("umount /run/zavo-ro");
    EXPECT_TRUE(unit.Exited(1)) << unit.err;
    for (const char *mode : {"", "--online"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args = {"status", "--json"};
        if (*mode != '\0')
            args.push_back(mode);
        Process::Result r = Tool(args);
        EXPECT_TRUE(r.Exited(1)) << r.out;
        Json::Value report = ParseJson(r.out);
        EXPECT_TRUE(FindCheck(report, "key-file").ok) << "by hand the store is writable";
        Check last = FindCheck(report, "last-try");
        EXPECT_FALSE(last.ok);
        EXPECT_EQ(last.cause, "try-failed");
        EXPECT_NE(last.detail.find("/run/zavo-ro takes no new file: read-only file system"), std::string::npos)
            << last.detail;
    }
    Shell("rm -rf /run/zavo-apikey /run/zavo-ro /etc/application_key.conf");
}

}  // namespace
}  // namespace zt
