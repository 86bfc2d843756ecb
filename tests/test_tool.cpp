// The zavo-apikey tool: what it prints where, and its exit codes.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox_test.h"

extern char **environ;

namespace zt {
namespace {

const std::string kHost = ZAVO_TEST_API_HOST;

struct Result {
    int exit_code;
    std::string out, err;
};

Result Tool(std::vector<std::string> args)
{
    args.insert(args.begin(), ZAVO_TEST_TOOL);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    Result r{-1, "", ""};
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        poll(fds, 2, -1);
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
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
        Result r = Tool(args);
        EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "(none)" : args[0]);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
    Result help = Tool({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("usage: zavo-apikey"), std::string::npos);
    Result version = Tool({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "zavo-apikey 1.0.0\n");
    EXPECT_TRUE(server::Requests().empty());
}

TEST_F(ToolTest, KeyCommandsPrintTheKeyAndNothingElse)
{
    Result none = Tool({"get"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.out, "");

    Result reg = Tool({"get", "--register"});
    ASSERT_EQ(reg.exit_code, 0) << reg.err;
    EXPECT_EQ(reg.out, ServerKey() + "\n");
    EXPECT_EQ(reg.err, "");
    EXPECT_EQ(Tool({"get"}).out, reg.out);
    Result valid = Tool({"validate"});
    EXPECT_EQ(valid.exit_code, 0);
    EXPECT_EQ(valid.out, reg.out);

    server::SetKeys(Json::Value(Json::objectValue));
    Result rejected = Tool({"validate"});
    EXPECT_EQ(rejected.exit_code, 1);
    EXPECT_EQ(rejected.out, "");
    Result renewed = Tool({"register"});
    ASSERT_EQ(renewed.exit_code, 0);
    EXPECT_EQ(renewed.out, ServerKey() + "\n");
    EXPECT_NE(renewed.out, reg.out);
}

TEST_F(ToolTest, LogStderrShowsTheLibrarysLines)
{
    WriteFile(kKeyFile, "key=\"tool-stored-key-1\"\n", 0600);
    Secret("tool-stored-key-1");
    server::Push(server::Answer("drop"));
    Result r = Tool({"--log-stderr", "validate"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "tool-stored-key-1\n");
    EXPECT_NE(r.err.find("register_api_key:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" Invalid http status 0"), std::string::npos) << r.err;
    // The same line reached syslog too.
    EXPECT_EQ(CountLines(Logs(), LOG_ERR, "Invalid http status 0"), 1);

    server::Push(server::Answer("drop"));
    Result quiet = Tool({"validate"});
    EXPECT_EQ(quiet.err, "");
}

TEST_F(ToolTest, PostPrintsResultStatusAndBody)
{
    std::vector<std::string> fields = {"action=validate", "serial=" + id_.serial, "token=tk",
                                       "model=m", "mac=0A:1B"};
    std::vector<std::string> args = {"post", kHost, "api.php"};
    args.insert(args.end(), fields.begin(), fields.end());
    Result r = Tool(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "result: 0\nstatus: 200\nbody: {\"errno\": 2, \"error\": \"no key\"}\n");
    EXPECT_EQ(r.err, "");

    server::Push(server::Reply(404, "gone"));
    r = Tool(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "result: 0\nstatus: 404\nbody: badsys\n");

    std::vector<std::string> missing = {"post", kHost, "api.php", "action=validate"};
    r = Tool(missing);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "result: -1\nstatus: 0\nbody: (none)\n");

    // --verbose: libcurl's trace of the transfer on standard error.
    args.push_back("--verbose");
    r = Tool(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("> POST /api.php HTTP/1.1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Host: " + kHost), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zt
