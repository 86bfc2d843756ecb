// The zavo-apikey tool: what it prints where, and its exit codes.
#include <syslog.h>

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
