// The zavo-apikey tool: what it prints where, its exit codes, the failures
// it explains, its status checks and get --register --wait.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "sandbox_test.h"

namespace zt {
namespace {

const std::string kHost = ZAVO_TEST_API_HOST;
const std::string kHosts = "/run/zavo-test/hosts";  // bound over /etc/hosts
const std::string kCaFile = "/etc/ssl/certs/ca-certificates.crt";
constexpr uid_t kOtherUid = 65534;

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

// The tool run as another user; only where the sandbox's root is real root
// (in a user namespace only root is mapped).
bool CanSwitchUser()
{
    return ReadFile("/proc/self/uid_map").find("4294967295") != std::string::npos;
}

Process::Result ToolAsOtherUser(std::vector<std::string> args)
{
    std::vector<std::string> as = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUid),
                                   "--regid=" + std::to_string(kOtherUid), "--clear-groups",
                                   ZAVO_TEST_TOOL};
    as.insert(as.end(), args.begin(), args.end());
    return Run(as);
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
  protected:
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

    std::string ServerKey() { return server::Keys()[id_.serial].asString(); }

    // A key of the test's own, stored and known to the server.
    std::string StoreKnownKey()
    {
        const std::string key = "tool-known-key-0123456789abcdef";
        WriteFile(kKeyFile, "key=\"" + key + "\"\n", 0600);
        Json::Value keys(Json::objectValue);
        keys[id_.serial] = key;
        server::SetKeys(keys);
        extra_secrets_.push_back(key);
        extra_secrets_.push_back(Sha256Hex(key));
        Secret(key);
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

  private:
    std::string hosts_, ca_;
};

// The pauses that get --register --wait announced: (pause, cap) in seconds.
std::vector<std::pair<double, double>> Pauses(const std::string &err)
{
    static const std::regex line(
        "zavo-apikey: registration failed; trying again in ([0-9.]+) s \\(at most ([0-9.]+) s\\)");
    std::vector<std::pair<double, double>> out;
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
        out.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
    return out;
}

// The server turns the first `n` registrations away.
void FailRegistrations(int n)
{
    for (int i = 0; i < n; i++) {
        Json::Value busy = server::Reply(503, "busy");
        busy["when"]["action"] = "register";
        server::Push(busy);
    }
}

int RegisterRequests()
{
    int n = 0;
    for (const auto &r : server::Requests())
        n += r.Field("action") == "register";
    return n;
}

TEST_F(ToolTest, UsageErrorsExitTwoAndHelpAndVersionExitZero)
{
    for (auto args : std::vector<std::vector<std::string>>{
             {}, {"bogus"}, {"get", "--now"}, {"validate", "x"}, {"register", "x"},
             {"post"}, {"post", kHost}, {"post", kHost, "api.php", "notafield"}, {"--log-stderr"}}) {
        Process::Result r = Tool(args);
        EXPECT_TRUE(r.Exited(2)) << (args.empty() ? "(none)" : args[0]);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
    Process::Result help = Tool({"--help"});
    EXPECT_TRUE(help.Exited(0));
    EXPECT_NE(help.out.find("usage: zavo-apikey"), std::string::npos);
    Process::Result version = Tool({"--version"});
    EXPECT_TRUE(version.Exited(0));
    EXPECT_EQ(version.out, "zavo-apikey 1.0.0\n");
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
    EXPECT_NE(late.err.find("registration failed: the server did not answer"), std::string::npos)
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
// nothing: what failed and where to look next.
void ExpectOneLineSaying(const Process::Result &r, const std::string &words)
{
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("zavo-apikey: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(words), std::string::npos) << "wanted: " << words << "\n got: " << r.err;
    EXPECT_NE(r.err.find("run with --log-stderr for the library's log lines\n"), std::string::npos)
        << r.err;
}

Json::Value RegisterAnswer(const Json::Value &entry)
{
    Json::Value e = entry;
    e["when"]["action"] = "register";
    return e;
}

TEST_F(ToolTest, EveryFailingCommandSaysWhatFailedInOneLine)
{
    struct Case {
        const char *what;
        std::function<void()> setup;
        std::vector<std::string> args;
        std::string words;
    };
    const std::string ignored_key = "key-of-no-use-0123456789";
    extra_secrets_.push_back(ignored_key);
    std::vector<Case> cases = {
        {"no key file", [] {}, {"get"},
         "no key is stored (there is no /etc/application_key.conf); zavo-apikey get --register obtains one"},
        {"a key file without a key", [] { WriteFile(kKeyFile, "other=\"x\"\n", 0600); }, {"get"},
         "no key is stored in /etc/application_key.conf"},
        {"the key file is a directory", [] { Shell("mkdir /etc/application_key.conf"); }, {"get"},
         "/etc/application_key.conf is not a regular file"},
        {"no key to validate", [] {}, {"validate"}, "no key is stored"},
        {"a rejected key", [&] { WriteFile(kKeyFile, "key=\"" + ignored_key + "\"\n", 0600); },
         {"validate"}, "the server rejects the stored key; zavo-apikey register obtains a new one"},
        {"an answer that never comes", [] { server::Push(RegisterAnswer(server::Answer("drop"))); },
         {"get", "--register"},
         "registration failed: the server did not answer (the connection closed or timed out)"},
        {"a name that does not resolve", [&] { HostAt(""); }, {"get", "--register"},
         "registration failed: the server could not be reached: " + kHost + " does not resolve"},
        {"nobody listening", [&] { HostAt("127.0.0.9"); }, {"register"},
         "registration failed: the server could not be reached: TCP port 443 of 127.0.0.9 does not "
         "answer: connection refused"},
        {"a certificate for another name", [&] { HostAt("127.0.0.2"); }, {"get", "--register"},
         "registration failed: the server could not be reached: the server's certificate is for "
         "another name (name mismatch) (libcurl: "},
        {"a certificate from an unknown CA", [&] { HostAt("127.0.0.3"); }, {"get", "--register"},
         "registration failed: the server could not be reached: the server's certificate is from an "
         "issuer this device does not trust (libcurl: "},
        {"an expired certificate", [&] { HostAt("127.0.0.4"); }, {"get", "--register"},
         "registration failed: the server could not be reached: the server's certificate has "
         "expired (libcurl: "},
        {"a server error", [] { server::Push(RegisterAnswer(server::Reply(503, "busy"))); },
         {"register"}, "registration failed: the server answered with HTTP status 503"},
        {"an answer that is not JSON", [] { server::Push(RegisterAnswer(server::Reply(200, "<html>"))); },
         {"register"}, "registration failed: the server's answer is not JSON"},
        {"an answer without a key", [] { server::Push(RegisterAnswer(server::Reply(200, "{\"errno\": 0}"))); },
         {"get", "--register"}, "registration failed: the server's answer holds no key"},
        {"no model name", [] { WriteFile("/etc.defaults/zavoinfo.conf", "company=\"Zavolith\"\n"); },
         {"get", "--register"},
         "registration failed: the device's identity is incomplete: /etc.defaults/zavoinfo.conf holds "
         "no upnpmodelname"},
        {"no device token", [] { RemoveFile("/etc/zavo/devtoken.conf"); }, {"register"},
         "registration failed: the device's identity is incomplete: the device-token service gives no "
         "serial number or no device token"},
        {"no MAC address", [] { RemoveEth0(); }, {"register"},
         "registration failed: the device's identity is incomplete: no MAC address: no cluster runs, "
         "there is no eth0"},
        {"a key file that cannot be opened", [] { Shell("mkdir /etc/application_key.conf"); },
         {"register"},
         "registration failed: the key-file lock could not be taken: /etc/application_key.conf is not "
         "a regular file"},
        {"a full disk", [] { FillEtc(); }, {"register"},
         "registration failed: the server issued a key, but it could not be stored in "
         "/etc/application_key.conf"},
        {"a form without its fields", [] {}, {"post", kHost, "api.php", "action=validate"},
         "the request was not sent ("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ResetDevice(id_);
        server::Reset();
        c.setup();
        Process::Result r = Tool(c.args);
        UnfillEtc();
        Shell("rmdir /etc/application_key.conf 2>/dev/null");
        EXPECT_TRUE(r.Exited(1));
        if (c.args[0] == "post") {
            EXPECT_EQ(r.out, "result: -1\nstatus: 0\nbody: (none)\n");
            r.out = "";
        }
        ExpectOneLineSaying(r, c.words);
        RestoreNetwork();
    }

    // With --log-stderr the library's lines come first, and the tool's line
    // points at them.
    ResetDevice(id_);
    server::Push(RegisterAnswer(server::Reply(503, "busy")));
    Process::Result logged = Tool({"--log-stderr", "register"});
    EXPECT_TRUE(logged.Exited(1));
    EXPECT_NE(logged.err.find("Invalid http status 503\n"), std::string::npos) << logged.err;
    EXPECT_NE(logged.err.find("zavo-apikey: registration failed: the server answered with HTTP status "
                              "503 (the library's log lines are above)\n"),
              std::string::npos)
        << logged.err;
}

TEST_F(ToolTest, AKeyFileOnlyRootMayReadIsNotReadableForOthers)
{
    if (!CanSwitchUser())
        GTEST_SKIP() << "the sandbox maps only root";
    StoreKnownKey();
    Process::Result r = ToolAsOtherUser({"get"});
    EXPECT_TRUE(r.Exited(1));
    ExpectOneLineSaying(r, "the key file is not readable: permission denied");
}

// One check of a status report, from its --json form.
struct Check {
    bool found = false, ok = false;
    std::string detail;
};

Check FindCheck(const Json::Value &report, const std::string &name)
{
    Check c;
    for (const auto &entry : report["checks"]) {
        if (entry["name"].asString() == name) {
            c.found = true;
            c.ok = entry["ok"].asBool();
            c.detail = entry["detail"].asString();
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

// This process's flock on the key file, for as long as it lives.
class HeldFlock {
  public:
    HeldFlock() : fd_(open(kKeyFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        EXPECT_EQ(flock(fd_, LOCK_EX), 0);
    }
    ~HeldFlock() { close(fd_); }

  private:
    int fd_;
};

TEST_F(ToolTest, StatusShowsEveryCheckInItsGoodAndItsFailingState)
{
    struct Case {
        const char *what;
        std::function<void()> setup;
        std::string check;
        bool ok;
        std::string detail;  // a part of the check's detail
        bool online = false;
    };
    std::unique_ptr<HeldFlock> flock_held;
    pid_t gone = 0;
    const std::string me = std::to_string(getpid());
    std::vector<Case> cases = {
        {"identity", [] {}, "identity", true, "serial number and device token present"},
        {"no device-token file", [] { RemoveFile("/etc/zavo/devtoken.conf"); }, "identity", false,
         "the device-token service gives no serial number or no device token (it reads "
         "/etc/zavo/devtoken.conf)"},
        {"an empty token", [&] { WriteFile("/etc/zavo/devtoken.conf", "serial=\"" + id_.serial + "\"\ntoken=\"\"\n", 0600); },
         "identity", false, "the device token is empty"},
        {"model", [] {}, "model", true, "ZV-220j"},
        {"no model", [] { WriteFile("/etc.defaults/zavoinfo.conf", "company=\"Zavolith\"\n"); },
         "model", false, "/etc.defaults/zavoinfo.conf holds no upnpmodelname"},
        {"build", [] {}, "build", true, "42218"},
        {"no VERSION file", [] { RemoveFile("/etc.defaults/VERSION"); }, "build", false,
         "/etc.defaults/VERSION cannot be read: no such file or directory"},
        {"eth0's address", [] {}, "mac", true, "0A:1B:2C:3D:4E:5F, eth0's"},
        {"the cluster's address", [] { StartHaCluster("02:11:22:33:44:55\n"); }, "mac", true,
         "02:11:22:33:44:55, the high-availability cluster's"},
        {"a cluster without an address", [] { StartHaCluster(""); }, "mac", false,
         "the high-availability cluster runs but gives no MAC address"},
        {"the kernel file's address", [] { RemoveEth0(); SetKernelMacFile("0a:1b:2c:3d:4e:60\n"); },
         "mac", true, "0a:1b:2c:3d:4e:60, from the kernel file /proc/sys/kernel/zavo_mac_address1"},
        {"no address at all", [] { RemoveEth0(); }, "mac", false,
         "no MAC address: no cluster runs, there is no eth0 and /proc/sys/kernel/zavo_mac_address1 "
         "cannot be read"},
        {"no key file yet", [] {}, "key-file", true,
         "/etc/application_key.conf does not exist yet; the first registration creates it"},
        {"a key file", [&] { StoreKnownKey(); }, "key-file", true,
         "/etc/application_key.conf, mode 0600, owner root"},
        {"a linked key file", [] {
             WriteFile("/run/zavo-data/key.conf", "", 0600);
             Shell("ln -s ../run/zavo-data/key.conf /etc/application_key.conf");
         }, "key-file", true, "/etc/application_key.conf (a link to /run/zavo-data/key.conf), mode 0600"},
        {"a key file others can read", [] { WriteFile(kKeyFile, "", 0644); }, "key-file", false,
         "has mode 0644: others can read the key (chmod 600 it)"},
        {"a directory", [] { Shell("mkdir /etc/application_key.conf"); }, "key-file", false,
         "/etc/application_key.conf is not a regular file"},
        {"a stored key", [&] { StoreKnownKey(); }, "key", true,
         "a key is stored (fingerprint " + Sha256Hex("tool-known-key-0123456789abcdef").substr(0, 8) +
             ", the start of its SHA-256)"},
        {"no key", [] { WriteFile(kKeyFile, "", 0600); }, "key", false,
         "no key is stored in /etc/application_key.conf"},
        {"no leftovers", [] {}, "leftovers", true, "no leftovers of interrupted stores"},
        {"a leftover", [] { WriteFile("/etc/application_key.conf.tmp.Ab12Cd", "key=\"x\"\n", 0600); },
         "leftovers", false, "1 left in /etc by interrupted stores, which may hold a key: "
                             "application_key.conf.tmp.Ab12Cd"},
        {"a leftover beside a linked key file", [] {
             WriteFile("/run/zavo-data/key.conf", "", 0600);
             WriteFile("/run/zavo-data/key.conf.tmp.Zz9Yy8", "", 0600);
             Shell("ln -s /run/zavo-data/key.conf /etc/application_key.conf");
         }, "leftovers", false, "1 left in /run/zavo-data by interrupted stores"},
        {"no semaphore set", [] {}, "lock", true, "no semaphore set 0x5A41504B yet"},
        {"a free set", [] { MakeLockSet(2, 0600, 1); }, "lock", true,
         "semaphore set 0x5A41504B: owner root, mode 0600, 2 semaphores, count 1 (free); last "
         "operated on by pid " + me + " (test_tool, alive)"},
        {"a set not yet initialised", [] { MakeLockSet(2, 0600, 0, 0); }, "lock", true,
         "not yet given its first count"},
        {"a set held by a registration", [&] { MakeLockSet(2, 0600, 0); flock_held.reset(new HeldFlock); },
         "lock", true, "count 0 (held by a registration)"},
        {"a wedged set", [&] { MakeLockSet(2, 0600, 1); gone = LowerAndExit(); }, "lock", false,
         "count 0 (held), but nobody holds the key file's flock: wedged since pid "},
        {"a set that admits two", [] { MakeLockSet(2, 0600, 2); }, "lock", false,
         "it admits 2 holders at once"},
        {"an earlier version's set", [] { MakeLockSet(1, 0666, 1); }, "lock", true,
         "mode 0666, 1 semaphore, count 1; not the library's own set (mode 0666, not 0600): the "
         "next registration removes it and makes its own"},
        {"nobody holds the flock", [] {}, "file-lock", true, "nobody holds the key file's flock"},
        {"a flock held by a registration",
         [&] { MakeLockSet(2, 0600, 0); flock_held.reset(new HeldFlock); }, "file-lock", true,
         "the key file's flock is held by pid " + me + " (test_tool, alive); 0 waiting"},
        {"a flock held outside a registration", [&] { flock_held.reset(new HeldFlock); },
         "file-lock", false, "the key file's flock is held by pid " + me + " (test_tool, alive) "
                             "outside a registration (the semaphore is free); every registration "
                             "waits for it"},
        {"the sandbox's CA", [] {}, "trust-store", true,
         "CA file /etc/ssl/certs/ca-certificates.crt: 1 certificate, "},
        {"no CA file", [] { RemoveFile(kCaFile); }, "trust-store", false,
         "the CA file /etc/ssl/certs/ca-certificates.crt cannot be read (no such file or directory): "
         "no exchange can verify the server"},
        {"an empty CA file", [] { WriteFile(kCaFile, ""); }, "trust-store", false,
         "holds no certificate: no exchange can verify the server"},
        {"resolved", [] {}, "resolve", true, kHost + " resolves to 127.0.0.1", true},
        {"not resolved", [&] { HostAt(""); }, "resolve", false, kHost + " does not resolve: ", true},
        {"connected", [] {}, "connect", true, "TCP port 443 of 127.0.0.1 answers", true},
        {"refused", [&] { HostAt("127.0.0.9"); }, "connect", false,
         "TCP port 443 of 127.0.0.9 does not answer: connection refused", true},
        {"verified", [] {}, "tls", true,
         "the certificate of " + kHost + " is valid for its name and from a trusted issuer", true},
        {"another name", [&] { HostAt("127.0.0.2"); }, "tls", false,
         "the server's certificate is for another name (name mismatch) (libcurl: ", true},
        {"an unknown CA", [&] { HostAt("127.0.0.3"); }, "tls", false,
         "the server's certificate is from an issuer this device does not trust (libcurl: ", true},
        {"an expired certificate", [&] { HostAt("127.0.0.4"); }, "tls", false,
         "the server's certificate has expired (libcurl: ", true},
        {"a certificate not valid yet", [&] { HostAt("127.0.0.5"); }, "tls", false,
         "the server's certificate is not yet valid (libcurl: ", true},
        {"a key the server accepts", [&] { StoreKnownKey(); }, "validate", true,
         "the server accepts the stored key", true},
        {"a key the server rejects", [&] { StoreKnownKey(); server::SetKeys(Json::Value(Json::objectValue)); },
         "validate", false, "the server rejects the stored key", true},
        {"no key to validate", [] {}, "validate", false, "not asked: no key is stored", true},
        {"a server that does not answer", [&] { StoreKnownKey(); server::Push(server::Answer("drop")); },
         "validate", false, "the server could not be asked (the library said: Invalid http status 0)",
         true},
        {"a server that cannot be reached", [&] { StoreKnownKey(); HostAt("127.0.0.9"); }, "validate",
         false, "not tried: the connect check failed", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        gone = 0;
        auto prepare = [&] {
            flock_held.reset();
            RestoreNetwork();
            ResetDevice(id_);
            server::Reset();
            Shell("rm -rf /run/zavo-data /etc/application_key.conf*");
            c.setup();
        };
        prepare();
        std::vector<std::string> args = {"status", "--json"};
        if (c.online)
            args.push_back("--online");
        Process::Result r = Tool(args);
        Json::Value report = ParseJson(r.out);
        Check check = FindCheck(report, c.check);
        ASSERT_TRUE(check.found) << r.out;
        EXPECT_EQ(check.ok, c.ok) << check.detail;
        EXPECT_NE(check.detail.find(c.detail), std::string::npos)
            << "wanted: " << c.detail << "\n got: " << check.detail;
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
        // Less what differs from run to run: a time, a pid.
        size_t cut = std::min(check.detail.find(" ms "), check.detail.find("pid "));
        if (cut != std::string::npos && cut > 0)
            cut = check.detail.rfind(' ', cut - 1);
        std::string stable = check.detail.substr(0, cut);
        EXPECT_NE(("\n" + human.out).find("\n" + line + stable), std::string::npos) << human.out;
        EXPECT_TRUE(human.Exited(all_ok ? 0 : 1));
        flock_held.reset();
        RestoreNetwork();
    }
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
                                               "resolve", "connect", "tls", "validate"}));
    auto requests = server::Requests();
    // The TLS check connects without a request: one validate reaches the server.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().Field("action"), "validate");

    Process::Result bad = Tool({"status", "--verbose"});
    EXPECT_TRUE(bad.Exited(2));
    EXPECT_EQ(bad.out, "");
}

TEST_F(ToolTest, StatusAsAnotherUserSaysWhatThatUserCannotUse)
{
    if (!CanSwitchUser())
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
    EXPECT_NE(quiet.err.find("zavo-apikey: the server could not vouch for the stored key (the "
                             "server did not answer"),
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

}  // namespace
}  // namespace zt
