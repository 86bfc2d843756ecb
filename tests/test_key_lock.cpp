// The device-wide key-file lock with real processes: one registration for
// many callers, holders that die, signals, first use, replaced files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "sandbox_test.h"
#include "zavocloudservice.h"

namespace zt {
namespace {

// What a caller printed ("rc=N key=K" lines), once it has ended by itself.
std::vector<std::string> Output(Process &caller)
{
    Process::Result r = caller.Finish();
    EXPECT_TRUE(r.Exited(0)) << "the caller ended with " << r.status;
    return r.Lines();
}

bool WaitFor(const std::function<bool()> &done, int seconds = 20)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

size_t CountRequests(const std::string &action)
{
    size_t n = 0;
    for (const auto &r : server::Requests())
        n += r.Field("action") == action;
    return n;
}

// Whether one of the process's threads sleeps in a semaphore operation.
bool WaitsInSemaphore(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    bool waiting = false;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            waiting |= ReadFile(dir + "/" + e->d_name + "/wchan").find("sem") != std::string::npos;
    closedir(d);
    return waiting;
}

// Whether the process has its SIGUSR1 handler in place yet.
bool CatchesSigusr1(pid_t pid)
{
    std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t pos = status.find("SigCgt:");
    if (pos == std::string::npos)
        return false;
    unsigned long long mask = strtoull(status.c_str() + pos + 7, nullptr, 16);
    return (mask >> (SIGUSR1 - 1)) & 1;
}

class KeyLockTest : public SandboxTest {
  protected:
    // The server's own answer for `action`, after `seconds`.
    void SlowAnswer(const std::string &action, double seconds)
    {
        Json::Value e(Json::objectValue);
        e["when"]["action"] = action;
        e["delay"] = seconds;
        e["mode"] = "own";
        server::Push(e);
    }

    std::string ServerKey() { return server::Keys()[id_.serial].asString(); }

    // A registration that has sent its register request and holds the lock
    // for `seconds` more.
    Process HoldingRegistration(double seconds)
    {
        SlowAnswer("register", seconds);
        Process holder = Caller("register");
        EXPECT_TRUE(WaitFor([] { return CountRequests("register") == 1; }));
        return holder;
    }

    void StoreAcceptedKey(const std::string &key)
    {
        WriteFile(kKeyFile, "key=\"" + key + "\"\n", 0600);
        Secret(key);
        Json::Value keys(Json::objectValue);
        keys[id_.serial] = key;
        server::SetKeys(keys);
    }
};

TEST_F(KeyLockTest, SixteenServicesAtOnceMakeOneRegistration)
{
    // The first registration takes a while, so the others pile up behind it.
    SlowAnswer("register", 0.3);
    std::vector<Process> callers;
    for (int i = 0; i < 16; i++)
        callers.push_back(Caller("get-register"));
    std::set<std::string> results;
    for (Process &c : callers)
        for (const std::string &line : Output(c))
            results.insert(line);
    ASSERT_EQ(results.size(), 1u) << "every caller has the same key";
    EXPECT_EQ(*results.begin(), "rc=0 key=" + ServerKey());
    EXPECT_EQ(CountRequests("register"), 1u);
    EXPECT_EQ(ReadFile(kKeyFile), "key=\"" + ServerKey() + "\"\n");
    EXPECT_EQ(LockSemaphoreCount(), 1);
    auto lines = Logs();
    EXPECT_TRUE(lines.empty()) << Describe(lines);
}

TEST_F(KeyLockTest, AHolderKilledMidExchangeDoesNotBlockTheNext)
{
    Json::Value hang = server::Answer("hang");
    hang["when"]["action"] = "register";
    server::Push(hang);
    Process holder = Caller("register");
    ASSERT_TRUE(WaitFor([] { return CountRequests("register") == 1; }));
    EXPECT_EQ(LockSemaphoreCount(), 0) << "the holder has the lock";
    kill(holder.pid(), SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(holder.Finish().status));
    // The kernel has given the dead holder's count back.
    EXPECT_EQ(LockSemaphoreCount(), 1);

    Process next = Caller("register");
    EXPECT_TRUE(next.EndsWithin(20)) << "the next registration waits on a dead holder";
    auto out = Output(next);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "rc=0 key=" + ServerKey());
    EXPECT_EQ(LockSemaphoreCount(), 1);
}

TEST_F(KeyLockTest, AWaiterHitBySignalsStillFinishesQuietly)
{
    Process holder = HoldingRegistration(1.0);
    Process waiter = Caller("get-register");
    ASSERT_TRUE(WaitFor([&] { return CatchesSigusr1(waiter.pid()); }));
    // Every few milliseconds, until it is done: each one interrupts its wait.
    int sent = 0;
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(waiter.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
                0 &&
            info.si_pid == waiter.pid())
            break;
        kill(waiter.pid(), SIGUSR1);
        sent++;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_GT(sent, 50);
    ASSERT_TRUE(holder.EndsWithin(20));
    auto held = Output(holder);
    auto waited = Output(waiter);
    ASSERT_EQ(waited.size(), 1u);
    EXPECT_EQ(waited[0], "rc=0 key=" + ServerKey());
    EXPECT_EQ(held[0], waited[0]);
    EXPECT_EQ(CountRequests("register"), 1u);
    auto lines = Logs();
    EXPECT_TRUE(lines.empty()) << Describe(lines);
}

TEST_F(KeyLockTest, ThirtyTwoFirstUsersLeaveTheLockAtOne)
{
    // A stored key the server accepts: every caller only validates.
    StoreAcceptedKey("first-use-key-01");
    for (int round = 0; round < 4; round++) {
        RemoveLockSemaphore();
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 32; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                close(gate[1]);
                char c;
                (void)!read(gate[0], &c, 1);  // all start together
                char key[1024];
                _exit(ZAVOCloudServiceRegisterApiKey(key) == 0 ? 0 : 1);
            }
            children.push_back(pid);
        }
        close(gate[0]);
        close(gate[1]);
        for (pid_t pid : children) {
            int status;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_EQ(LockSemaphoreCount(), 1) << "round " << round;
    }
}

TEST_F(KeyLockTest, ASetItsCreatorNeverRaisedIsRaisedOnce)
{
    int id = semget(kLockSemKey, 1, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    auto start = std::chrono::steady_clock::now();
    char key[1024];
    EXPECT_EQ(ZAVOCloudServiceRegisterApiKey(key), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(900)) << "waited for the creator's raise";
    EXPECT_EQ(LockSemaphoreCount(), 1);
    // From now on the set is in use and taken at once.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZAVOCloudServiceRegisterApiKey(key), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(LockSemaphoreCount(), 1);
}

TEST_F(KeyLockTest, TheSemaphoreSetIsForRootOnly)
{
    char key[1024];
    ZAVOCloudServiceRegisterApiKey(key);
    int id = semget(kLockSemKey, 1, 0);
    ASSERT_GE(id, 0);
    struct semid_ds ds{};
    ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
}

// The descriptor of `pid` that names the key file, or -1.
int KeyFileDescriptor(pid_t pid, std::string *flags = nullptr)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    int found = -1;
    while (dirent *e = readdir(d)) {
        char target[256] = {};
        std::string link = dir + "/" + e->d_name;
        if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
            std::string(target).rfind(kKeyFile, 0) == 0)
            found = atoi(e->d_name);
    }
    closedir(d);
    if (found >= 0 && flags != nullptr) {
        std::string info = ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" +
                                    std::to_string(found));
        size_t pos = info.find("flags:");
        *flags = pos == std::string::npos ? "" : info.substr(pos + 6, info.find('\n', pos) - pos - 6);
    }
    return found;
}

TEST_F(KeyLockTest, TheLockFollowsAKeyFileReplacedWhileItWaited)
{
    StoreAcceptedKey("replaced-key-001");
    SlowAnswer("validate", 1.0);

    // Someone holds the file lock on the current file...
    int mine = open(kKeyFile, O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(mine, LOCK_EX), 0);
    Process waiter = Caller("register");
    // ...while the register operation waits for it on that same file.
    ASSERT_TRUE(WaitFor([&] { return KeyFileDescriptor(waiter.pid()) >= 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The file is replaced, as storing a key does, and the old lock goes.
    WriteFile(std::string(kKeyFile) + ".new", "key=\"replaced-key-001\"\n", 0600);
    ASSERT_EQ(rename((std::string(kKeyFile) + ".new").c_str(), kKeyFile), 0);
    close(mine);

    // The waiter now holds the lock on the file at the path.
    ASSERT_TRUE(WaitFor([] { return CountRequests("validate") == 1; }, 5))
        << ReadFile("/proc/" + std::to_string(waiter.pid()) + "/syscall") << " "
        << ReadFile("/proc/" + std::to_string(waiter.pid()) + "/wchan") << " " << Describe(Logs());
    int probe = open(kKeyFile, O_RDWR | O_CLOEXEC);
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(probe);
    // And its descriptor would not survive an exec.
    std::string flags;
    ASSERT_GE(KeyFileDescriptor(waiter.pid(), &flags), 0);
    EXPECT_NE(strtol(flags.c_str(), nullptr, 8) & O_CLOEXEC, 0) << flags;

    auto out = Output(waiter);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "rc=0 key=replaced-key-001");
}

TEST_F(KeyLockTest, AnUnlockThatFailsIsLoggedAndKeepsTheResult)
{
    Process holder = HoldingRegistration(0.5);
    RemoveLockSemaphore();
    auto out = Output(holder);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "rc=0 key=" + ServerKey());
    auto lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_ERR, "semop failed, errno: 22"), 1) << Describe(lines);
    EXPECT_EQ(CountLines(lines, LOG_ERR, "unlock failed"), 1) << Describe(lines);
    EXPECT_EQ(lines.size(), 2u) << Describe(lines);
    // The file lock ended with the descriptor: the next registration runs.
    char key[1024];
    EXPECT_EQ(ZAVOCloudServiceRegisterApiKey(key), 0);
}

TEST_F(KeyLockTest, ASetRemovedUnderAWaiterFailsItsLock)
{
    Process holder = HoldingRegistration(1.0);
    Process waiter = Caller("register");
    // The waiter is blocked in the semaphore when the set goes away.
    ASSERT_TRUE(WaitFor([&] { return WaitsInSemaphore(waiter.pid()); }));
    RemoveLockSemaphore();
    auto waited = Output(waiter);
    ASSERT_EQ(waited.size(), 1u);
    EXPECT_EQ(waited[0], "rc=-1 key=");
    auto held = Output(holder);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0], "rc=0 key=" + ServerKey());
    auto lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_ERR, "semop failed, errno: 43"), 1) << Describe(lines);
    EXPECT_EQ(CountLines(lines, LOG_ERR, "lock failed"), 1) << Describe(lines);
    EXPECT_EQ(CountLines(lines, LOG_ERR, "semop failed, errno: 22"), 1) << Describe(lines);
    EXPECT_EQ(CountLines(lines, LOG_ERR, "unlock failed"), 1) << Describe(lines);
    EXPECT_EQ(lines.size(), 4u) << Describe(lines);
    EXPECT_EQ(CountRequests("register"), 1u) << "the waiter sent nothing";
}

}  // namespace
}  // namespace zt
