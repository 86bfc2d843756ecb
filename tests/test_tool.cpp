// The zavo-apikey tool: what it prints where, and its exit codes.
#include <syslog.h>

#include <regex>
#include <string>
#include <vector>

#include "process.h"
#include "sandbox_test.h"

namespace zt {
namespace {

const std::string kHost = ZAVO_TEST_API_HOST;

Process::Result Tool(std::vector<std::string> args)
{
    args.insert(args.begin(), ZAVO_TEST_TOOL);
    return Process(args, true).Finish();
}

class ToolTest : public SandboxTest {
  protected:
    std::string ServerKey() { return server::Keys()[id_.serial].asString(); }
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
    double total = 0;
    for (const auto &p : pauses)
        total += p.first;
    EXPECT_NEAR(total, 2.0, 0.25) << late.err;  // the pauses stop at the deadline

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

    server::Push(server::Answer("drop"));
    Process::Result quiet = Tool({"validate"});
    EXPECT_EQ(quiet.err, "");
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
