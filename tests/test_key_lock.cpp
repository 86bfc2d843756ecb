// The device-wide key-file lock with real processes: one registration for
// many callers, holders that die, signals, first use, replaced files.
#include <link.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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



// In a process forked for a test: starts a registration on a thread of its
// own and returns once its register request went out, under the lock.
void RegisterOnAnotherThread()
{
    std::thread([] {
        char key[1024];
        ZAVOCloudServiceRegisterApiKey(key);
    }).detach();
    while (server::CountRequests("register") == 0)
        usleep(1000);
}

class KeyLockTest : public SandboxTest {
  protected:
    // The next register request is never answered.
    void HangingRegister() { server::Push(server::For("register", server::Answer("hang"))); }

    // A registration that has sent its register request and holds the lock
    // for `seconds` more.
    Process HoldingRegistration(double seconds)
    {
        server::Push(server::Delayed("register", seconds));
        Process holder = Caller("register");
        EXPECT_TRUE(WaitFor([] { return server::CountRequests("register") == 1; }));
        return holder;
    }

    // A registration whose key path `change` alters while it waits `delay` s
    // for its answer, and a second caller that comes then: the first stores
    // nothing, the second registers, and only once the first had its answer.
    void ExpectAPathChangeLetsNoSecondIn(const std::function<void()> &change, double delay)
    {
        server::Push(server::Delayed("register", delay));
        Process first = Caller("register");
        ASSERT_TRUE(WaitFor([] { return server::CountRequests("register") == 1; }));
        change();
        Process second = Caller("register");
        ASSERT_TRUE(first.EndsWithin(20));
        ASSERT_TRUE(second.EndsWithin(20));
        auto out = Output(first);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], "rc=-1 key=") << "the first stored beside its lock";
        out = Output(second);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], "rc=0 key=" + ServerKey());
        EXPECT_EQ(ReadFile(kKeyFile), "key=\"" + ServerKey() + "\"\n");

        std::vector<Request> requests = server::Requests();
        ASSERT_EQ(requests.size(), 2u) << "the first's register and the second's";
        EXPECT_GE(requests[1].time, requests[0].time + delay)
            << "the second caller's request reached the server before the first had its answer";
    }

    bool ExpectWithTheTableFullARenameLetsNoSecondIn(std::vector<LogLine> *lines);

    // Each caller ends within 20 s, having printed the server's key alone.
    void ExpectEachGetsTheServerKey(std::vector<Process> &callers)
    {
        for (Process &c : callers) {
            ASSERT_TRUE(c.EndsWithin(20));
            auto out = Output(c);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0], "rc=0 key=" + ServerKey());
        }
    }
};

TEST_F(KeyLockTest, SixteenServicesAtOnceMakeOneRegistration)
{
    // The first registration takes a while, so the others pile up behind it.
    server::Push(server::Delayed("register", 0.3));
    std::vector<Process> callers;
    for (int i = 0; i < 16; i++)
        callers.push_back(Caller("get-register"));
    std::set<std::string> results;
    for (Process &c : callers)
        for (const std::string &line : Output(c))
            results.insert(line);
    ASSERT_EQ(results.size(), 1u) << "every caller has the same key";
    EXPECT_EQ(*results.begin(), "rc=0 key=" + ServerKey());
    EXPECT_EQ(server::CountRequests("register"), 1u);
    EXPECT_EQ(ReadFile(kKeyFile), "key=\"" + ServerKey() + "\"\n");
    EXPECT_EQ(LockSemaphoreCount(), 1);
    auto lines = Logs();
    EXPECT_TRUE(lines.empty()) << Describe(lines);
}

TEST_F(KeyLockTest, AHolderKilledMidExchangeDoesNotBlockTheNext)
{
    HangingRegister();
    Process holder = Caller("register");
    ASSERT_TRUE(WaitFor([] { return server::CountRequests("register") == 1; }));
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
    // The caller sets its SIGUSR1 handler before it starts the thread that
    // calls, so once that thread waits the signals are caught.  (Not
    // SigCgt in /proc: under qemu-user it shows every signal caught from the
    // start, as qemu's own handlers, while the program's is not yet set.)
    ASSERT_TRUE(WaitFor([&] { return WaitsInSemaphore(waiter.pid()); }));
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
    EXPECT_EQ(server::CountRequests("register"), 1u);
    auto lines = Logs();
    EXPECT_TRUE(lines.empty()) << Describe(lines);
}

TEST_F(KeyLockTest, ThirtyTwoFirstUsersLeaveTheLockAtOne)
{
    // A stored key the server accepts: every caller only validates.
    StoreKey("first-use-key-01");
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

TEST_F(KeyLockTest, ASetItsCreatorNeverRaisedIsRaisedByTheFirstLock)
{
    // Made as the library makes it, by a creator that then went away.
    int id = semget(kLockSemKey, 2, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    char key[1024];
    EXPECT_EQ(ZAVOCloudServiceRegisterApiKey(key), 0);
    EXPECT_EQ(LockSemaphoreCount(), 1);
    EXPECT_EQ(semctl(id, 1, GETVAL), 1) << "the set is marked as given its count";
    EXPECT_EQ(ZAVOCloudServiceRegisterApiKey(key), 0);
    EXPECT_EQ(LockSemaphoreCount(), 1);
    EXPECT_EQ(semget(kLockSemKey, 0, 0), id) << "the same set throughout";
    auto lines = Logs();
    EXPECT_TRUE(lines.empty()) << Describe(lines);
}

TEST_F(KeyLockTest, TheSemaphoreSetIsForRootOnly)
{
    char key[1024];
    ZAVOCloudServiceRegisterApiKey(key);
    int id = semget(kLockSemKey, 0, 0);
    ASSERT_GE(id, 0);
    struct semid_ds ds{};
    ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.sem_perm.cuid, 0u);
    EXPECT_EQ(ds.sem_perm.uid, 0u);
    EXPECT_EQ(ds.sem_nsems, 2u);
    EXPECT_EQ(semctl(id, 0, GETVAL), 1);
    EXPECT_EQ(semctl(id, 1, GETVAL), 1);
}

// Whether the caller has taken the semaphore and opened the key file, so it
// waits for the file lock (or is about to).  A key-file descriptor alone is
// not enough: until the caller's exec, it may be the test's own, inherited.
// posix_spawn returns only after the exec natively, but qemu-user runs it as
// a plain fork, and the parent goes on while the child still has them.
bool WaitsForTheFileLock(pid_t pid)
{
    return LockSemaphoreCount() == 0 && KeyFileDescriptor(pid) >= 0;
}

TEST_F(KeyLockTest, TheLockFollowsAKeyFileReplacedWhileItWaited)
{
    StoreKey("replaced-key-001");
    server::Push(server::Delayed("validate", 1.0));

    // Someone holds the file lock on the current file...
    int mine = open(kKeyFile, O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(mine, LOCK_EX), 0);
    Process waiter = Caller("register");
    // ...while the register operation waits for it on that same file.
    ASSERT_TRUE(WaitFor([&] { return WaitsForTheFileLock(waiter.pid()); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The file is replaced, as storing a key does, and the old lock goes.
    WriteFile(std::string(kKeyFile) + ".new", "key=\"replaced-key-001\"\n", 0600);
    ASSERT_EQ(rename((std::string(kKeyFile) + ".new").c_str(), kKeyFile), 0);
    close(mine);

    // The waiter now holds the lock on the file at the path.
    ASSERT_TRUE(WaitFor([] { return server::CountRequests("validate") == 1; }, 5))
        << ProcFile(waiter.pid(), "syscall") << " " << ProcFile(waiter.pid(), "wchan") << " "
        << Describe(Logs());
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

TEST_F(KeyLockTest, AKeyFileThatCannotBeCheckedFailsTheLockAndSaysWhy)
{
    StoreKey("unchecked-key-01");
    int mine = open(kKeyFile, O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(mine, LOCK_EX), 0);
    Process waiter = Caller("register");
    ASSERT_TRUE(WaitFor([&] { return WaitsForTheFileLock(waiter.pid()); }));
    // While it waits for the file lock, the path becomes a link to itself.
    std::string link = std::string(kKeyFile) + ".loop";
    ASSERT_EQ(symlink("application_key.conf", link.c_str()), 0);
    ASSERT_EQ(rename(link.c_str(), kKeyFile), 0);
    close(mine);

    auto out = Output(waiter);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "rc=-1 key=");
    auto lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_ERR, "stat key file failed, errno: 40"), 1) << Describe(lines);
    EXPECT_EQ(CountLines(lines, LOG_ERR, "lock failed"), 1) << Describe(lines);
    EXPECT_EQ(lines.size(), 2u) << Describe(lines);
    EXPECT_TRUE(server::Requests().empty()) << "nothing was sent";
    EXPECT_EQ(LockSemaphoreCount(), 1);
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

// A service that forked a worker while it registered (the worker shares
// the locked descriptor) gives the flock back at its unlock also when the
// semaphore's raise fails: closing its own descriptor would leave the flock
// with the worker, and every registration after it waiting.
TEST_F(KeyLockTest, AnUnlockThatFailsStillGivesTheFlockBackToAForkedWorker)
{
    // A stored key the server accepts: the registration keeps the file it
    // locked (a store would put a new file at the path, which nobody holds).
    StoreKey("kept-under-worker-key");
    server::Push(server::Delayed("validate", 1.0));
    int rc = -1;
    std::thread registration([&] {
        char key[1024];
        rc = ZAVOCloudServiceRegisterApiKey(key);
    });
    ASSERT_TRUE(WaitFor([] { return server::CountRequests("validate") == 1; }));
    pid_t worker = fork();
    if (worker == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(worker, 0);
    RemoveLockSemaphore();
    registration.join();
    EXPECT_EQ(rc, 0);
    int probe = open(kKeyFile, O_RDONLY | O_CLOEXEC);
    bool free_now = flock(probe, LOCK_EX | LOCK_NB) == 0;
    close(probe);
    kill(worker, SIGKILL);
    waitpid(worker, nullptr, 0);
    EXPECT_TRUE(free_now) << "the worker kept the registration's flock";
    auto lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_ERR, "semop failed, errno: 22"), 1) << Describe(lines);
    EXPECT_EQ(CountLines(lines, LOG_ERR, "unlock failed"), 1) << Describe(lines);
}

TEST_F(KeyLockTest, AWaiterWhoseSetIsRemovedWaitsOnTheNewOne)
{
    Process holder = HoldingRegistration(1.0);
    Process waiter = Caller("register");
    // The waiter is blocked in the semaphore when the set goes away.
    ASSERT_TRUE(WaitFor([&] { return WaitsInSemaphore(waiter.pid()); }));
    RemoveLockSemaphore();
    auto held = Output(holder);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0], "rc=0 key=" + ServerKey());
    // It made the set anew and then waited for the holder's file lock.
    auto waited = Output(waiter);
    ASSERT_EQ(waited.size(), 1u);
    EXPECT_EQ(waited[0], held[0]);
    auto lines = Logs();
    // Only the holder's unlock, on the set that is gone, fails.
    EXPECT_EQ(CountLines(lines, LOG_ERR, "semop failed, errno: 22"), 1) << Describe(lines);
    EXPECT_EQ(CountLines(lines, LOG_ERR, "unlock failed"), 1) << Describe(lines);
    EXPECT_EQ(lines.size(), 2u) << Describe(lines);
    EXPECT_EQ(server::CountRequests("register"), 1u) << "the waiter found the holder's key";
    EXPECT_EQ(LockSemaphoreCount(), 1);
}

// ---- the path changed under a holder ------------------------------------------

TEST_F(KeyLockTest, APathChangedUnderTheHolderLetsNoSecondRegistrationInAndStoresNothing)
{
    const std::string key_file = kKeyFile;
    struct Case {
        const char *what;
        std::function<void()> set_up;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"root removes the key file", [] {}, [&] { RemoveFile(key_file); }},
        {"root renames a new file over it", [] {},
         [&] {
             WriteFile(key_file + ".new", "", 0600);
             ASSERT_EQ(rename((key_file + ".new").c_str(), key_file.c_str()), 0);
         }},
        {"root re-points the key link",
         [&] {
             ASSERT_EQ(Shell("mkdir -p -m 0755 /etc/keys"), 0);
             WriteFile("/etc/keys/a.conf", "", 0600);
             WriteFile("/etc/keys/b.conf", "", 0600);
             ASSERT_EQ(symlink("/etc/keys/a.conf", key_file.c_str()), 0);
         },
         [&] {
             ASSERT_EQ(symlink("/etc/keys/b.conf", (key_file + ".link").c_str()), 0);
             ASSERT_EQ(rename((key_file + ".link").c_str(), key_file.c_str()), 0);
         }},
    };
    // Longer than a waiter takes to find the flock of the file now at the
    // path free twice over.
    const double delay = 3.0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ResetDevice(id_);
        server::Reset();
        (void)Shell("rm -rf /etc/keys");
        c.set_up();
        ExpectAPathChangeLetsNoSecondIn(c.change, delay);
        if (HasFatalFailure())
            return;
        auto lines = Logs();
        EXPECT_EQ(CountLines(lines, LOG_ERR,
                             "key file changed while locked: the new key is not stored"),
                  1)
            << Describe(lines);
        EXPECT_EQ(lines.size(), 1u) << Describe(lines);
        EXPECT_EQ(LockSemaphoreCount(), 1);
    }
    (void)Shell("rm -rf /etc/keys");
}

// The key file removed under the holder, with no caller after it to make it
// again: nothing is at the path when the holder is to store, and it stores
// nothing (a file made there later is no file it locked).
TEST_F(KeyLockTest, AKeyFileRemovedUnderTheHolderIsNotMadeAgainByItsStore)
{
    server::Push(server::Delayed("register", 1.0));
    Process holder = Caller("register");
    ASSERT_TRUE(WaitFor([] { return server::CountRequests("register") == 1; }));
    RemoveFile(kKeyFile);
    ASSERT_TRUE(holder.EndsWithin(20));
    auto out = Output(holder);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "rc=-1 key=");
    EXPECT_FALSE(FileExists(kKeyFile));
    auto lines = Logs();
    EXPECT_EQ(
        CountLines(lines, LOG_ERR, "key file changed while locked: the new key is not stored"), 1)
        << Describe(lines);
    EXPECT_EQ(lines.size(), 1u) << Describe(lines);
    EXPECT_EQ(LockSemaphoreCount(), 1);
}

// ---- sets the library did not make, and callers that may not use the lock ----

constexpr uid_t kOtherUid = 4321;
constexpr uid_t kNobody = 65534;

// The api_key_caller helper where another user can load it (see
// ForOtherUsers).  The command line to run it.
std::vector<std::string> CallerForOtherUsers(const std::string &op)
{
    std::vector<std::string> command = ForOtherUsers(ZAVO_TEST_CALLER, "/tmp/caller-for-others");
    command.push_back(op);
    return command;
}

// A user namespace that maps only root cannot run anything as another uid.
#define SKIP_WITHOUT_OTHER_USERS()                                                       \
    do {                                                                                 \
        if (!CanRunAs(kOtherUid))                                                        \
            GTEST_SKIP() << "this sandbox cannot run processes as other users";         \
    } while (0)

struct ForeignSet {
    const char *what;
    uid_t creator;
    int semaphores;
    int mode;
    int count;
    bool owner_made_root;  // the creator handed the set to uid 0 (IPC_SET)
};

std::string Octal(int mode)
{
    char buf[8];
    snprintf(buf, sizeof(buf), "%03o", mode);
    return buf;
}

// Makes the lock's set as `f` says; the set's id.
int MakeSet(const ForeignSet &f)
{
    RemoveLockSemaphore();
    std::vector<std::string> command = {ZAVO_TEST_MAKE_SEM_SET, std::to_string(kLockSemKey),
                                        std::to_string(f.semaphores), Octal(f.mode),
                                        std::to_string(f.count)};
    if (f.owner_made_root)
        command.push_back("root-owner");
    EXPECT_EQ(RunAsUser(f.creator, command), 0) << f.what;
    return semget(kLockSemKey, 0, 0);
}

std::string SetDescription(uid_t owner, const ForeignSet &f)
{
    return "owner uid " + std::to_string(owner) + ", creator uid " + std::to_string(f.creator) +
           ", mode " + Octal(f.mode) + ", " + std::to_string(f.semaphores) + " semaphores";
}

TEST_F(KeyLockTest, ARootCallerReplacesASetTheLibraryDidNotMake)
{
    SKIP_WITHOUT_OTHER_USERS();
    const ForeignSet cases[] = {
        {"another user's set left at 0, as an earlier library made it", kOtherUid, 1, 0666, 0,
         false},
        {"another user's set shaped like the library's, raised to admit three", kOtherUid, 2,
         0600, 3, false},
        {"another user's set, handed to root by its creator", kOtherUid, 2, 0600, 0, true},
        {"root's set of an earlier library version, in use", 0, 1, 0666, 1, false},
        {"root's set with rights for everyone", 0, 2, 0666, 1, false},
        {"root's set readable by its group", 0, 2, 0640, 1, false},
        {"root's set of mode 0600 with one semaphore", 0, 1, 0600, 1, false},
        {"root's set of mode 0600 with three semaphores", 0, 3, 0600, 1, false},
    };
    for (const ForeignSet &f : cases) {
        SCOPED_TRACE(f.what);
        int foreign = MakeSet(f);
        ASSERT_GE(foreign, 0);
        Process caller = Caller("register");
        ASSERT_TRUE(caller.EndsWithin(20));
        auto out = Output(caller);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], "rc=0 key=" + ServerKey());

        int id = semget(kLockSemKey, 0, 0);
        ASSERT_GE(id, 0);
        EXPECT_NE(id, foreign);
        struct semid_ds ds{};
        ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.sem_perm.cuid, 0u);
        EXPECT_EQ(ds.sem_perm.uid, 0u);
        EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
        EXPECT_EQ(ds.sem_nsems, 2u);
        EXPECT_EQ(semctl(id, 0, GETVAL), 1);

        auto lines = Logs();
        EXPECT_EQ(CountLines(lines, LOG_ERR,
                             "removed a semaphore set the library did not make (" +
                                 SetDescription(f.owner_made_root ? 0 : f.creator, f) + ")"),
                  1)
            << Describe(lines);
        EXPECT_EQ(lines.size(), 1u) << Describe(lines);
    }

    // Many root callers that find a foreign set at once: it is removed once,
    // and they all end up on the one set that replaces it.
    int foreign = MakeSet(cases[0]);
    ASSERT_GE(foreign, 0);
    std::vector<Process> callers;
    for (int i = 0; i < 12; i++)
        callers.push_back(Caller("register"));
    ExpectEachGetsTheServerKey(callers);
    EXPECT_EQ(LockSemaphoreCount(), 1);
    auto lines = Logs();
    EXPECT_EQ(CountPrefix(lines, LOG_ERR, "removed a semaphore set the library did not make"), 1)
        << Describe(lines);
    EXPECT_EQ(lines.size(), 1u) << Describe(lines);
}

// A caller that may neither use nor remove the set under the key goes on
// under the flock alone; here, a user who may not open root's key file,
// which then fails the lock with nothing sent.
TEST_F(KeyLockTest, CallersThatMayNotUseTheSetGoOnToTheFlock)
{
    SKIP_WITHOUT_OTHER_USERS();
    // The syslog socket open to every user, as on a device.
    ASSERT_EQ(chmod("/dev/log", 0666), 0);
    struct Case {
        const char *what;
        std::function<void()> set_up;
        std::string line;
    };
    const ForeignSet left_by_other = {"", kOtherUid, 1, 0666, 0, false};
    const Case cases[] = {
        {"the library's set, made by a root registration",
         [] {
             char key[1024];
             ASSERT_EQ(ZAVOCloudServiceRegisterApiKey(key), 0);
         },
         "get semaphore failed, errno: 13: going on under the file lock alone"},
        {"a set left at 0 by another user, open to everyone",
         [&] { ASSERT_GE(MakeSet(left_by_other), 0); },
         "semaphore set not made by the library (" + SetDescription(kOtherUid, left_by_other) +
             ") cannot be removed, errno: 1: going on under the file lock alone"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RemoveLockSemaphore();
        c.set_up();
        (void)Logs();
        size_t requests = server::Requests().size();
        int id = semget(kLockSemKey, 0, 0);
        Process caller(AsUser(kNobody, CallerForOtherUsers("register")));
        ASSERT_TRUE(caller.EndsWithin(20));
        auto out = Output(caller);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], "rc=-1 key=");
        auto lines = Logs();
        EXPECT_EQ(CountLines(lines, LOG_ERR, c.line), 1) << Describe(lines);
        EXPECT_EQ(CountLines(lines, LOG_ERR, "open file failed, errno: 13"), 1) << Describe(lines);
        EXPECT_EQ(CountLines(lines, LOG_ERR, "lock failed"), 1) << Describe(lines);
        EXPECT_EQ(lines.size(), 3u) << Describe(lines);
        EXPECT_EQ(server::Requests().size(), requests) << "nothing was sent";
        EXPECT_EQ(semget(kLockSemKey, 0, 0), id) << "the set is left as it was";
    }
}

// Root callers hardened as a service may be (no CAP_IPC_OWNER, no
// CAP_SYS_ADMIN) that find another user's 0600 set under the key: they may
// neither use nor remove it, and go on under the flock alone, which still
// lets one of them register.
TEST_F(KeyLockTest, ASetRootMayNeitherUseNorRemoveLeadsToTheFlockAlone)
{
    SKIP_WITHOUT_OTHER_USERS();
    const ForeignSet squat = {"", kOtherUid, 2, 0600, 1, false};
    int id = MakeSet(squat);
    ASSERT_GE(id, 0);
    server::Push(server::Delayed("register", 0.3));
    std::vector<Process> callers;
    for (const char *op : {"get-register", "get-register", "register"})
        callers.emplace_back(std::vector<std::string>{
            "/usr/bin/setpriv", "--inh-caps=-ipc_owner,-sys_admin",
            "--bounding-set=-ipc_owner,-sys_admin", "--", ZAVO_TEST_CALLER, op});
    ExpectEachGetsTheServerKey(callers);
    EXPECT_EQ(server::CountRequests("register"), 1u);
    auto lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_ERR,
                         "get semaphore failed, errno: 13: going on under the file lock alone"),
              3)
        << Describe(lines);
    EXPECT_EQ(lines.size(), 3u) << Describe(lines);
    EXPECT_EQ(semget(kLockSemKey, 0, 0), id) << "the set is left as it was";
}

// ---- no set of the library's own to be had -------------------------------------

// Sets the IPC namespace's semaphore limits ("SEMMSL SEMMNS SEMOPM SEMMNI");
// the ones before, or "" when they cannot be set.  The sandbox keeps a
// tmpfs of its own over /proc/sys/kernel: the kernel's file is under it.
std::string SetSemaphoreLimits(const std::string &limits)
{
    if (umount2("/proc/sys/kernel", MNT_DETACH) != 0)
        return "";
    std::string before = ReadFile("/proc/sys/kernel/sem");
    FILE *f = fopen("/proc/sys/kernel/sem", "w");
    bool set = f != nullptr && fputs(limits.c_str(), f) >= 0;
    set = f != nullptr && fclose(f) == 0 && set;
    EXPECT_EQ(mount("zavo-kernel", "/proc/sys/kernel", "tmpfs", 0, "mode=0755"), 0);
    return set ? before : "";
}

TEST_F(KeyLockTest, ASemaphoreTableFilledByAnotherUserLeavesTheFlockToExclude)
{
    SKIP_WITHOUT_OTHER_USERS();
    std::string limits = SetSemaphoreLimits("250 32000 32 16");
    if (limits.empty())
        GTEST_SKIP() << "this sandbox cannot lower its semaphore limits";
    // Sets outlive their creator: the filler is gone when root registers.
    ASSERT_EQ(RunAsUser(kOtherUid, {ZAVO_TEST_MAKE_SEM_SET, "fill"}), 0);
    ASSERT_EQ(semget(IPC_PRIVATE, 1, 0600), -1);
    ASSERT_EQ(errno, ENOSPC);

    // Services at once, one of them registering slowly: one registration.
    server::Push(server::Delayed("register", 0.3));
    std::vector<Process> callers;
    for (int i = 0; i < 6; i++)
        callers.push_back(Caller("get-register"));
    ExpectEachGetsTheServerKey(callers);
    EXPECT_EQ(server::CountRequests("register"), 1u);
    EXPECT_EQ(ReadFile(kKeyFile), "key=\"" + ServerKey() + "\"\n");
    auto lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_ERR,
                         "get semaphore failed, errno: 28: going on under the file lock alone"),
              6)
        << Describe(lines);
    EXPECT_EQ(lines.size(), 6u) << Describe(lines);

    EXPECT_EQ(Shell("ipcrm --all=sem"), 0);
    EXPECT_FALSE(SetSemaphoreLimits(limits).empty());
}

// With no set to be had, only the flock excludes: a file renamed over the
// key file while the holder waits for its answer leaves the holder's flock
// on the old file, and the next caller's flock of the new one must still
// wait for the holder.  False when the sandbox cannot fill the table.
bool KeyLockTest::ExpectWithTheTableFullARenameLetsNoSecondIn(std::vector<LogLine> *lines)
{
    std::string limits = SetSemaphoreLimits("250 32000 32 16");
    if (limits.empty())
        return false;
    EXPECT_EQ(RunAsUser(kOtherUid, {ZAVO_TEST_MAKE_SEM_SET, "fill"}), 0);
    const std::string key_file = kKeyFile;
    ExpectAPathChangeLetsNoSecondIn(
        [&] {
            WriteFile(key_file + ".new", "", 0600);
            ASSERT_EQ(rename((key_file + ".new").c_str(), key_file.c_str()), 0);
        },
        3.0);
    *lines = Logs();
    EXPECT_EQ(Shell("ipcrm --all=sem"), 0);
    EXPECT_FALSE(SetSemaphoreLimits(limits).empty());
    return true;
}

TEST_F(KeyLockTest, WithTheTableFullAKeyFileRenamedOverUnderTheHolderLetsNoSecondIn)
{
    SKIP_WITHOUT_OTHER_USERS();
    std::vector<LogLine> lines;
    if (!ExpectWithTheTableFullARenameLetsNoSecondIn(&lines))
        GTEST_SKIP() << "this sandbox cannot lower its semaphore limits";
    EXPECT_EQ(CountLines(lines, LOG_ERR,
                         "get semaphore failed, errno: 28: going on under the file lock alone"),
              2)
        << Describe(lines);
    // Named once, however many times the second looked.
    int named = 0;
    for (const LogLine &l : lines)
        named += l.severity == LOG_ERR && l.text.rfind("key file lock: pid ", 0) == 0 &&
                 l.text.find(" holds the lock of the key file it locked before the path "
                             "changed: waiting for it") != std::string::npos;
    EXPECT_EQ(named, 1) << Describe(lines);
    EXPECT_EQ(
        CountLines(lines, LOG_ERR, "key file changed while locked: the new key is not stored"), 1)
        << Describe(lines);
    EXPECT_EQ(lines.size(), 4u) << Describe(lines);
}

TEST_F(KeyLockTest, ASquatterRemakingASetUnderTheKeyStopsNoRegistration)
{
    SKIP_WITHOUT_OTHER_USERS();
    StoreKey("squatted-key-001");
    Process squatter(AsUser(kOtherUid, {ZAVO_TEST_MAKE_SEM_SET, std::to_string(kLockSemKey), "1",
                                        "666", "0", "again"}));
    ASSERT_TRUE(WaitFor([] { return semget(kLockSemKey, 0, 0) >= 0; }));
    const std::string removed = "removed a semaphore set the library did not make (";
    const std::string keep_coming = "semaphore sets the library did not make keep coming back (";
    int removals = 0;
    for (int i = 0; i < 15; i++) {
        SCOPED_TRACE("registration " + std::to_string(i));
        char key[1024];
        EXPECT_EQ(ZAVOCloudServiceRegisterApiKey(key), 0);
        EXPECT_STREQ(key, "squatted-key-001");
        auto lines = Logs();
        int found = CountPrefix(lines, LOG_ERR, removed) + CountPrefix(lines, LOG_ERR, keep_coming);
        EXPECT_EQ(found, static_cast<int>(lines.size())) << Describe(lines);
        EXPECT_LE(lines.size(), 1u) << Describe(lines);
        removals += found;
    }
    EXPECT_GE(removals, 1) << "the squatter's set was never met";
    EXPECT_EQ(server::CountRequests("register"), 0u);
}

// ---- a flock holder that is no registration -----------------------------------

TEST_F(KeyLockTest, AnotherUsersFlockOnTheKeyFileIsNamedOnceWhileTheRegistrationWaits)
{
    SKIP_WITHOUT_OTHER_USERS();
    StoreKey("flocked-key-0001");
    ASSERT_EQ(chmod(kKeyFile, 0644), 0);  // a maker who lets services read it
    // flock(1) opens the file read-only; without forking, it is the holder.
    Process holder(AsUser(kOtherUid, {"/usr/bin/flock", "--no-fork", kKeyFile, "/bin/sleep", "600"}));
    ASSERT_TRUE(WaitFor([] {
        int probe = open(kKeyFile, O_RDONLY | O_CLOEXEC);
        bool held = flock(probe, LOCK_EX | LOCK_NB) != 0;
        close(probe);
        return held;
    }));

    Process caller = Caller("register");
    const std::string named = "key file lock held by pid " + std::to_string(holder.pid()) +
                              ", which is no registration under the semaphore: waiting for it";
    std::vector<LogLine> lines;
    ASSERT_TRUE(WaitFor([&] {
        for (const LogLine &l : Logs())
            lines.push_back(l);
        return CountLines(lines, LOG_ERR, named) == 1;
    }, 30)) << Describe(lines);
    // Still waiting, and named only once.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(caller.pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0) << "the registration did not wait";
    EXPECT_EQ(server::Requests().size(), 0u);
    kill(holder.pid(), SIGKILL);
    (void)holder.Finish();
    ASSERT_TRUE(caller.EndsWithin(20));
    auto out = Output(caller);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "rc=0 key=flocked-key-0001");
    for (const LogLine &l : Logs())
        lines.push_back(l);
    EXPECT_EQ(CountLines(lines, LOG_ERR, named), 1) << Describe(lines);
    EXPECT_EQ(lines.size(), 1u) << Describe(lines);
}

// Another user who forges the mark: a descriptor of a root-owned file it
// may open, flocked and at the mark's position, kept by a set-user-ID root
// program it then becomes (the flock's taker keeps its pid through execve,
// so /proc/locks names that program, which runs as root).  It is no
// registration: a registration comes straight in, and names nobody.
TEST_F(KeyLockTest, AnotherUsersForgedMarkInASetUidProgramStopsNoRegistration)
{
    SKIP_WITHOUT_OTHER_USERS();
    const char *suid_sleep = "/tmp/suid-sleep";
    ASSERT_EQ(Shell(std::string("install -o 0 -g 0 -m 4755 /bin/sleep ") + suid_sleep), 0);
    struct Case {
        const char *what;
        const char *file;  // a root-owned file uid 4321 may open
        const char *mode;  // how it opens it
        std::function<void()> set_up;
    };
    const Case cases[] = {
        {"a root file it may read, opened for reading", "/etc/passwd", "r", [] {}},
        {"a root file anyone may write, opened for reading and writing", "/run/shared.lock",
         "r+", [] { WriteFile("/run/shared.lock", "", 0666); }},
    };
    const std::string forge =
        "import fcntl, os, sys\n"
        "f = open(sys.argv[1], sys.argv[2])\n"
        "fcntl.flock(f, fcntl.LOCK_EX)\n"
        "os.lseek(f.fileno(), " + std::to_string(kLockMark) + ", os.SEEK_SET)\n"
        "os.set_inheritable(f.fileno(), True)\n"
        "os.execv(sys.argv[3], [sys.argv[3], '600'])\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ResetDevice(id_);
        server::Reset();
        c.set_up();
        Process forger(AsUser(kOtherUid, {"/usr/bin/python3", "-c", forge, c.file, c.mode,
                                          suid_sleep}));
        ASSERT_TRUE(WaitFor([&] { return ProcFile(forger.pid(), "comm") == "suid-sleep\n"; }));
        std::string status = ProcFile(forger.pid(), "status");
        if (status.find("\nUid:\t" + std::to_string(kOtherUid) + "\t0\t") == std::string::npos)
            GTEST_SKIP() << "set-user-ID programs gain nothing in this sandbox";
        ASSERT_NE(ReadFile("/proc/locks").find(" " + std::to_string(forger.pid()) + " "),
                  std::string::npos)
            << "the forger holds no flock";

        Process caller = Caller("register");
        ASSERT_TRUE(caller.EndsWithin(10)) << "the forged mark kept the registration out";
        auto out = Output(caller);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], "rc=0 key=" + ServerKey());
        EXPECT_EQ(server::CountRequests("register"), 1u);
        auto lines = Logs();
        EXPECT_TRUE(lines.empty()) << Describe(lines);
        kill(forger.pid(), SIGKILL);
        (void)forger.Finish();
    }
    RemoveFile(suid_sleep);
    RemoveFile("/run/shared.lock");
}

// A service killed while it registers, whose worker it had forked (not
// exec'd) meanwhile: the worker shares the locked descriptor and so keeps the
// flock.  /proc/locks lists a flock only while the process that took it
// exists, so the holder has to be found by its descriptor.
TEST_F(KeyLockTest, AFlockLeftToAForkedWorkerOfADeadHolderIsNamedWhileTheRegistrationWaits)
{
    HangingRegister();
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t service = fork();
    if (service == 0) {
        RegisterOnAnotherThread();
        pid_t worker = fork();
        if (worker == 0) {
            pause();
            _exit(0);
        }
        (void)!write(report[1], &worker, sizeof(worker));
        pause();
        _exit(0);
    }
    ASSERT_GT(service, 0);
    close(report[1]);
    pid_t worker = 0;
    ASSERT_EQ(read(report[0], &worker, sizeof(worker)), static_cast<ssize_t>(sizeof(worker)));
    close(report[0]);
    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
    EXPECT_EQ(LockSemaphoreCount(), 1) << "the service's count came back";
    {
        int probe = open(kKeyFile, O_RDONLY | O_CLOEXEC);
        EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0) << "the worker keeps the flock";
        close(probe);
    }

    Process caller = Caller("register");
    const std::string named = "key file lock held by pid " + std::to_string(worker) +
                              ", which is no registration under the semaphore: waiting for it";
    std::vector<LogLine> lines;
    bool was_named = WaitFor([&] {
        for (const LogLine &l : Logs())
            lines.push_back(l);
        return CountLines(lines, LOG_ERR, named) == 1;
    }, 20);
    kill(worker, SIGKILL);
    EXPECT_TRUE(was_named) << Describe(lines);
    ASSERT_TRUE(caller.EndsWithin(20));
    auto out = Output(caller);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "rc=0 key=" + ServerKey());
    EXPECT_EQ(server::CountRequests("register"), 2u) << "the killed one and the caller's";
}

// ---- first use and holders that are not what they seem ----------------------

// What to preload for the semaphore spy: a sanitizer runtime this build
// uses must come first, so it goes before the spy.
std::string SpyPreload()
{
    std::string preload;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            std::string name = info->dlpi_name;
            std::string base = name.substr(name.rfind('/') + 1);
            for (const char *runtime : {"libasan.so", "libtsan.so", "libubsan.so"})
                if (base.rfind(runtime, 0) == 0)
                    *static_cast<std::string *>(data) += name + " ";
            return 0;
        },
        &preload);
    return preload + ZAVO_TEST_SEM_SPY;
}

TEST_F(KeyLockTest, ACreatorHeldStillBeforeItsFirstRaiseAdmitsOneHolderAtATime)
{
    StoreKey("held-creator-key");
    const std::string holder = "/tmp/lock-holder";
    std::vector<std::string> spied = {"/usr/bin/env", "LD_PRELOAD=" + SpyPreload(),
                                      "ZAVO_SPY_HOLDER=" + holder};
    auto spied_caller = [&](std::vector<std::string> env) {
        std::vector<std::string> args = spied;
        args.insert(args.end(), env.begin(), env.end());
        args.push_back(ZAVO_TEST_CALLER);
        args.push_back("register");
        return Process(args);
    };
    // Every validate takes a moment, so holders would overlap if they could.
    for (int i = 0; i < 13; i++)
        server::Push(server::Delayed("validate", 0.1));

    Process creator = spied_caller({"ZAVO_SPY_STOP_AFTER_CREATE=1"});
    ASSERT_TRUE(WaitFor([&] { return Stopped(creator.pid()); }));
    auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_EQ(LockSemaphoreCount(), 0) << "the creator stopped before any raise";

    // Others register while it is held still.
    std::vector<Process> first;
    for (int i = 0; i < 6; i++)
        first.push_back(spied_caller({}));
    for (Process &c : first) {
        ASSERT_TRUE(c.EndsWithin(20)) << "a caller waits for the stopped creator";
        auto out = Output(c);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], "rc=0 key=held-creator-key");
    }
    // Well past any wait a first user might make for a creator.
    std::this_thread::sleep_until(stopped_at + std::chrono::seconds(3));
    ASSERT_TRUE(Stopped(creator.pid()));

    // The creator goes on, and more callers come at the same time.
    kill(creator.pid(), SIGCONT);
    std::vector<Process> second;
    for (int i = 0; i < 6; i++)
        second.push_back(spied_caller({}));
    second.push_back(std::move(creator));
    for (Process &c : second) {
        ASSERT_TRUE(c.EndsWithin(20));
        auto out = Output(c);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], "rc=0 key=held-creator-key");
    }
    EXPECT_EQ(LockSemaphoreCount(), 1);
    EXPECT_FALSE(FileExists(holder + ".overlap"))
        << "more than one holder at once: " << ReadFile(holder + ".overlap");
    EXPECT_FALSE(FileExists(holder)) << "every holder gave the lock back";
    EXPECT_EQ(server::CountRequests("validate"), 13u);
    auto lines = Logs();
    EXPECT_TRUE(lines.empty()) << Describe(lines);
}

// A registration held still between passing the semaphore and taking the
// flock (on a loaded device a thread can wait that long for a core) holds
// no flock, like a program that took the semaphore over by execve; but it
// has the key file open, and the others wait for it instead of going on
// under the flock alone beside it.  Also when the holder's main thread has
// ended, which hides its descriptors from /proc/PID/fd.
struct HeldStillHolder {
    const char *name;
    const char *env;  // for the holder's caller program
};

void PrintTo(const HeldStillHolder &holder, std::ostream *os)
{
    *os << holder.name;
}

class HeldStillHolderTest : public KeyLockTest, public testing::WithParamInterface<HeldStillHolder> {
};

TEST_P(HeldStillHolderTest, IsWaitedFor)
{
    Process holder({"/usr/bin/env", "LD_PRELOAD=" + SpyPreload(), "ZAVO_SPY_STOP_AFTER_TAKE=1",
                    GetParam().env, ZAVO_TEST_CALLER, "get-register"});
    ASSERT_TRUE(WaitFor([&] { return Stopped(holder.pid()); }));
    ASSERT_EQ(LockSemaphoreCount(), 0) << "it stopped holding the semaphore";
    std::vector<Process> callers;
    for (int i = 0; i < 3; i++)
        callers.push_back(Caller("get-register"));
    // Well past the two checks a second apart that would judge the holder.
    sleep(4);
    for (Process &c : callers)
        EXPECT_TRUE(WaitFor([&] { return WaitsInSemaphore(c.pid()); }))
            << "a caller went on beside the stopped holder";
    EXPECT_EQ(server::CountRequests("register"), 0u);

    kill(holder.pid(), SIGCONT);
    callers.push_back(std::move(holder));
    ExpectEachGetsTheServerKey(callers);
    EXPECT_EQ(server::CountRequests("register"), 1u);
    EXPECT_EQ(LockSemaphoreCount(), 1);
    auto lines = Logs();
    EXPECT_TRUE(lines.empty()) << Describe(lines);
}

INSTANTIATE_TEST_SUITE_P(KeyLock, HeldStillHolderTest,
                         testing::Values(HeldStillHolder{"Running", "ZAVO_CALLER_PLAIN=1"},
                                         HeldStillHolder{"WhoseMainThreadEnded",
                                                         "ZAVO_CALLER_MAIN_EXITS=1"}),
                         [](const testing::TestParamInfo<HeldStillHolder> &param) {
                             return std::string(param.param.name);
                         });

// The program a registering process execs: one that locks nothing, and one
// that takes an exclusive flock of its own, as any daemon that locks its pid
// file does.  Neither holds the lock's descriptor, so neither is a
// registration, whatever else it locks.
struct ExecdProgram {
    const char *name;
    std::vector<const char *> argv;
    const char *comm;
};

// By its name: gtest would otherwise print the record's bytes, padding
// included, which valgrind rightly calls uninitialised.
void PrintTo(const ExecdProgram &program, std::ostream *out)
{
    *out << program.name;
}

class ExecdProgramTest : public KeyLockTest, public testing::WithParamInterface<ExecdProgram> {
};

TEST_P(ExecdProgramTest, HoldsTheSemaphoreButStopsNoOne)
{
    std::vector<const char *> argv = GetParam().argv;
    argv.push_back(nullptr);
    const std::string comm = std::string(GetParam().comm) + "\n";
    HangingRegister();
    // A registering process whose other thread starts a program while the
    // registration holds the lock: the program keeps the semaphore (its
    // SEM_UNDO survives execve), the file lock goes with the descriptor.
    pid_t service = fork();
    if (service == 0) {
        RegisterOnAnotherThread();
        execv(argv[0], const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitFor([&] {
        return ProcFile(service, "comm") == comm;
    }));
    EXPECT_EQ(LockSemaphoreCount(), 0) << "the program holds the semaphore";

    // Three services register at once: each notices, and the file lock alone
    // still lets only one of them register.
    std::vector<Process> callers;
    for (int i = 0; i < 3; i++)
        callers.push_back(Caller("register"));
    for (Process &c : callers) {
        EXPECT_TRUE(c.EndsWithin(20)) << "a registration waits for the program";
        auto out = Output(c);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], "rc=0 key=" + ServerKey());
    }
    EXPECT_EQ(server::CountRequests("register"), 2u) << "the hung one and one of the three";
    auto lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_ERR,
                         "semaphore held by no process that holds the key file lock (last "
                         "operation by pid " +
                             std::to_string(service) + "): going on under the file lock alone"),
              3)
        << Describe(lines);
    EXPECT_EQ(lines.size(), 3u) << Describe(lines);
    EXPECT_EQ(LockSemaphoreCount(), 0) << "none of them raised what it did not lower";

    // When the program ends, its count comes back and all is as before.
    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
    EXPECT_EQ(LockSemaphoreCount(), 1);
    char key[1024];
    EXPECT_EQ(ZAVOCloudServiceRegisterApiKey(key), 0);
    EXPECT_EQ(LockSemaphoreCount(), 1);
    lines = Logs();
    EXPECT_TRUE(lines.empty()) << Describe(lines);
}

INSTANTIATE_TEST_SUITE_P(
    KeyLock, ExecdProgramTest,
    testing::Values(ExecdProgram{"Sleep", {"/bin/sleep", "600"}, "sleep"},
                    ExecdProgram{"WithAFlockOfItsOwn",
                                 {"/usr/bin/flock", "-x", "-o", "/run/other.lock", "/bin/sleep",
                                  "600"},
                                 "flock"}),
    [](const testing::TestParamInfo<ExecdProgram> &param) {
        return std::string(param.param.name);
    });

}  // namespace
}  // namespace zt
