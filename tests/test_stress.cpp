// Stress: threads from a process's very first transfer, a registration
// killed at many points in time, and 64 processes of 8 threads at once.
#include <fcntl.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "sandbox_test.h"
#include "zavocloudservice.h"

namespace zt {
namespace {

const std::string kHost = ZAVO_TEST_API_HOST;

// The long variants run with ZAVO_LONG_TESTS=1 (the CMake option of that
// name registers them).
bool Long()
{
    const char *v = getenv("ZAVO_LONG_TESTS");
    return v != nullptr && strcmp(v, "1") == 0;
}

class StressTest : public SandboxTest {};

// The first test of this binary: no transfer has run in this process yet,
// so libcurl's global set-up happens inside one of these threads.
TEST_F(StressTest, EightThreadsCallAllFiveFunctionsFromTheFirstTransfer)
{
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    std::vector<std::string> keys(8);
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            ZALIBSzHash *fields = ZALIBSzHashAlloc(8);
            for (const char *f : {"action", "serial", "token", "model", "mac"})
                ZALIBSzHashSetValue(&fields, f, "v");
            ZALIBSzHashSetValue(&fields, "action", "validate");
            CloudServiceHttpsRequest request = {kHost.c_str(), "api.php", fields, 0};
            ready++;
            while (ready < 8) {
            }
            CloudServiceHttpsResponse response = {0, 0, nullptr};
            if (ZAVOCloudServiceHttpsRequestSend(&request, &response) != 0 ||
                response.status != 200 || response.body == nullptr)
                failures++;
            ZAVOCloudServiceHttpsResponseFree(&response);
            ZALIBSzHashFree(fields);
            char key[1024];
            if (ZAVOCloudServiceGetApiKey(key, 1) != 0)
                failures++;
            keys[static_cast<size_t>(t)] = key;
            if (ZAVOCloudServiceValidateApiKey(key) != 0)
                failures++;
            if (ZAVOCloudServiceRegisterApiKey(key) != 0 || keys[static_cast<size_t>(t)] != key)
                failures++;
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    for (const auto &k : keys)
        EXPECT_EQ(k, ServerKey());
    EXPECT_EQ(server::CountRequests("register"), 1u);
    EXPECT_EQ(LockSemaphoreCount(), 1);
    auto lines = Logs();
    EXPECT_TRUE(lines.empty()) << Describe(lines);
}

// Each output line of the callers, and how many gave it.
std::map<std::string, int> Results(std::vector<Process> &callers)
{
    std::map<std::string, int> results;
    for (Process &c : callers) {
        Process::Result r = c.Finish();
        EXPECT_TRUE(r.Exited(0));
        for (const std::string &line : r.Lines())
            results[line]++;
    }
    return results;
}

TEST_F(StressTest, SixtyFourProcessesOfEightThreadsRegisterOnce)
{
    std::vector<Process> callers;
    for (int i = 0; i < 64; i++)
        callers.push_back(Caller("get-register", 8));
    std::map<std::string, int> results = Results(callers);
    ASSERT_EQ(results.size(), 1u) << "one key everywhere";
    EXPECT_EQ(results.begin()->first, "rc=0 key=" + ServerKey());
    EXPECT_EQ(results.begin()->second, 512);
    EXPECT_EQ(server::CountRequests("register"), 1u);
    EXPECT_EQ(server::Requests().size(), 1u) << "the waiters take the key stored while they waited";
    EXPECT_EQ(LockSemaphoreCount(), 1);
    auto lines = Logs();
    EXPECT_TRUE(lines.empty()) << Describe(lines);
}

// ---- callers that wait while another registers ------------------------------
//
// The first caller registers, its answer held back by the server for a
// moment; the others start once its request has arrived, so they find no
// key and wait for the lock while it is in flight.

// Starts `first` and waits until the server has its register request.
Process FirstRegistering(const std::string &op)
{
    Process first = Caller(op);
    EXPECT_TRUE(WaitFor([] { return server::CountRequests("register") == 1; }, 20));
    return first;
}

// Whether one of `callers` is seen waiting for the lock.
bool OneWaits(std::vector<Process> &callers)
{
    return WaitFor(
        [&] {
            return std::any_of(callers.begin(), callers.end(),
                               [](const Process &p) { return WaitsInSemaphore(p.pid()); });
        },
        20);
}

// 64 services of a keyless device ask at once, registration allowed: one
// exchange in all, as each waiter takes the key stored while it waited.
TEST_F(StressTest, SixtyFourCallersAtOnceCostOneExchange)
{
    server::Push(server::Delayed("register", 0.5));
    std::vector<Process> callers;
    callers.push_back(FirstRegistering("get-register"));
    for (int i = 1; i < 64; i++)
        callers.push_back(Caller("get-register"));
    EXPECT_TRUE(OneWaits(callers)) << "no caller waited for the registration";
    std::map<std::string, int> results = Results(callers);
    ASSERT_EQ(results.size(), 1u) << "one key everywhere";
    EXPECT_EQ(results.begin()->first, "rc=0 key=" + ServerKey());
    EXPECT_EQ(results.begin()->second, 64);
    auto requests = server::Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Field("action"), "register");
    auto lines = Logs();
    EXPECT_TRUE(lines.empty()) << Describe(lines);
}

// The registration waited for fails: the file the lock made is still
// empty, so a waiter registers itself, and the others take its key.
TEST_F(StressTest, WaitersRegisterAgainWhenTheRegistrationTheyWaitedForFails)
{
    Json::Value busy = server::Reply(503, "busy");
    busy["delay"] = 0.5;
    server::Push(server::For("register", busy));
    std::vector<Process> first;
    first.push_back(FirstRegistering("get-register"));
    std::vector<Process> waiters;
    for (int i = 0; i < 3; i++)
        waiters.push_back(Caller("get-register"));
    EXPECT_TRUE(OneWaits(waiters));
    EXPECT_EQ(Results(first), (std::map<std::string, int>{{"rc=-1 key=", 1}}));
    std::map<std::string, int> results = Results(waiters);
    EXPECT_EQ(results, (std::map<std::string, int>{{"rc=0 key=" + ServerKey(), 3}}));
    EXPECT_EQ(server::CountRequests("register"), 2u);
    EXPECT_EQ(server::CountRequests("validate"), 0u);
    auto lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_ERR, "Invalid http status 503"), 1) << Describe(lines);
}

// ZAVOCloudServiceRegisterApiKey called directly is asked for a key the
// server accepts: one that waited validates the key stored meanwhile.
TEST_F(StressTest, ADirectRegistrationThatWaitedStillValidates)
{
    server::Push(server::Delayed("register", 0.5));
    std::vector<Process> callers;
    callers.push_back(FirstRegistering("get-register"));
    callers.push_back(Caller("register"));
    EXPECT_TRUE(OneWaits(callers));
    std::map<std::string, int> results = Results(callers);
    EXPECT_EQ(results, (std::map<std::string, int>{{"rc=0 key=" + ServerKey(), 2}}));
    EXPECT_EQ(server::CountRequests("register"), 1u);
    auto validates = server::RequestsFor("validate");
    ASSERT_EQ(validates.size(), 1u);
    EXPECT_EQ(validates[0].Field("key"), ServerKey());
    EXPECT_TRUE(Logs().empty());
}

// A registration killed with SIGKILL at evenly spread points of its run:
// the key file then holds the old key or the new one whole, and the next
// registration does not wait on the dead holder.
TEST_F(StressTest, ARegistrationKilledAtAnyPointLosesNoKey)
{
    const int points = Long() ? 1000 : 200;
    const std::string old_key = "old-key-before-the-kill";
    auto prepare = [&] { StoreKey(old_key, false); };  // the old key is rejected
    // How long one whole registration takes, process start to end: the
    // longest of three.  The points span a quarter more than that, so the
    // last ones land after the store even when a run is slower.
    std::chrono::steady_clock::duration whole{};
    for (int i = 0; i < 3; i++) {
        prepare();
        auto start = std::chrono::steady_clock::now();
        Caller("register").Finish();
        whole = std::max(whole, std::chrono::steady_clock::now() - start);
        ASSERT_NE(ReadFile(kKeyFile), "key=\"" + old_key + "\"\n");
    }
    whole = whole * 5 / 4;

    std::map<std::string, int> outcomes;
    // One kill at `at` after the start; false when the next registration
    // cannot go on.
    auto kill_at = [&](std::chrono::steady_clock::duration at, int i) {
        prepare();
        Process victim = Caller("register");
        std::this_thread::sleep_for(at);
        kill(victim.pid(), SIGKILL);
        victim.Finish();

        std::string content = ReadFile(kKeyFile);
        std::set<std::string> allowed = {"key=\"" + old_key + "\"\n"};
        for (const std::string &k : server::IssuedKeys())
            allowed.insert("key=\"" + k + "\"\n");
        EXPECT_TRUE(allowed.count(content)) << "point " << i << ": key file is '" << content << "'";
        outcomes[content == "key=\"" + old_key + "\"\n" ? "old key" : "new key"]++;

        // The next registration goes through, whatever state the kill left.
        Process next = Caller("register");
        if (!next.EndsWithin(20)) {
            ADD_FAILURE() << "point " << i << ": the next registration waits on a dead holder";
            return false;
        }
        Process::Result r = next.Finish();
        EXPECT_EQ(r.out.compare(0, 5, "rc=0 "), 0) << "point " << i << ": " << r.out;
        EXPECT_TRUE(r.Exited(0)) << "point " << i;
        EXPECT_EQ(LockSemaphoreCount(), 1) << "point " << i;
        return true;
    };
    bool going = true;
    for (int i = 0; going && i < points; i++)
        going = kill_at(whole * i / points, i);
    // Where the runs of the sweep are slower than those measured (a busy
    // machine, or one emulating the device's CPU), even the last point may
    // land before the store: further points, a quarter of the span apart,
    // until one lands after it.
    for (int extra = 1; going && outcomes["new key"] == 0 && extra <= 8; extra++)
        going = kill_at(whole + whole * extra / 4, points + extra - 1);
    // Both outcomes occurred: the kills landed before and after the store.
    EXPECT_GT(outcomes["old key"], 0);
    EXPECT_GT(outcomes["new key"], 0);
    Logs();
}

}  // namespace
}  // namespace zt
