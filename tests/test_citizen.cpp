// The library inside its caller's process, used as services use it: its
// signal actions, its threads cancelled mid-call, programs it execs, small
// thread stacks, hostile replies and their log lines, replies too large for
// a small device.  Real threads, signals, exec and the real server.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "sandbox_test.h"
#include "zavocloudservice.h"

namespace zt {
namespace {

const std::string kHost = ZAVO_TEST_API_HOST;

// The targets of the process's open descriptors ("socket:[123]", paths).
std::vector<std::string> OpenDescriptors()
{
    std::vector<std::string> out;
    for (const auto &fd : Descriptors(getpid()))
        out.push_back(fd.second);
    return out;
}

// The inodes of the established TCP connections to port 443 from this
// sandbox's network: the client ends of the transfers in flight (and,
// since the server listens on 443, never its ends).
std::set<std::string> ConnectionsToTheServer()
{
    std::set<std::string> inodes;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(ReadFile(table));
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            if (state == "01" && remote.size() > 5 && remote.substr(remote.size() - 5) == ":01BB")
                inodes.insert("socket:[" + inode + "]");
        }
    }
    return inodes;
}

// One call of the library on a thread of the test's own, with the stack
// size a service might give it (0: the default), to be joined or cancelled.
class CallThread {
  public:
    // `asynchronous`: the thread calls with the asynchronous cancel type.
    explicit CallThread(std::function<int(char *)> call, size_t stack_size = 0,
                        bool asynchronous = false)
        : call_(std::move(call)), asynchronous_(asynchronous)
    {
        memset(key_, 'X', sizeof(key_));
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        if (stack_size != 0) {
            EXPECT_EQ(pthread_attr_setstacksize(&attr, stack_size), 0);
        }
        started_ = pthread_create(&thread_, &attr, Run, this) == 0;
        pthread_attr_destroy(&attr);
        EXPECT_TRUE(started_);
    }
    CallThread(const CallThread &) = delete;
    CallThread &operator=(const CallThread &) = delete;
    ~CallThread()
    {
        if (started_ && !joined_) {
            pthread_cancel(thread_);
            pthread_join(thread_, nullptr);
        }
    }

    void Cancel() { pthread_cancel(thread_); }

    // Whether it ended within `seconds`; `cancelled` tells how.
    bool Join(int seconds, bool *cancelled = nullptr)
    {
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += seconds;
        void *result = nullptr;
        if (!started_ || pthread_timedjoin_np(thread_, &result, &until) != 0)
            return false;
        joined_ = true;
        if (cancelled != nullptr)
            *cancelled = result == PTHREAD_CANCELED;
        return true;
    }

    pid_t tid() const { return tid_; }
    int rc() const { return rc_; }
    std::string key() const { return std::string(key_, strnlen(key_, sizeof(key_))); }

  private:
    static void *Run(void *self)
    {
        auto *t = static_cast<CallThread *>(self);
        t->tid_ = gettid();
        int type;
        // Services do call with it; the library must outlive them doing so.
        if (t->asynchronous_)
            // NOLINTNEXTLINE(cert-pos47-c,concurrency-thread-canceltype-asynchronous)
            pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &type);
        t->rc_ = t->call_(t->key_);
        if (t->asynchronous_)
            pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &type);
        // A cancel the call left pending acts here, as at any cancellation
        // point of a service after the call.
        pthread_testcancel();
        return nullptr;
    }

    std::function<int(char *)> call_;
    bool asynchronous_ = false;
    pthread_t thread_{};
    bool started_ = false;
    bool joined_ = false;
    volatile pid_t tid_ = 0;
    int rc_ = -2;
    char key_[1024];
};

int ValidateCall(char *key)
{
    return ZAVOCloudServiceValidateApiKey(key);
}

int RegisterCall(char *key)
{
    return ZAVOCloudServiceRegisterApiKey(key);
}

int GetRegisterCall(char *key)
{
    return ZAVOCloudServiceGetApiKey(key, 1);
}

// One request of the exported client with the device's fields and action
// "client"; the caller frees the response.  The fields are freed also when
// the thread is cancelled inside the call.
int SendClientRequest(CloudServiceHttpsResponse *response)
{
    ZALIBSzHash *raw = ZALIBSzHashAlloc(8);
    for (const char *f : {"action", "serial", "token", "model", "mac"})
        ZALIBSzHashSetValue(&raw, f, "v");
    ZALIBSzHashSetValue(&raw, "action", "client");
    std::unique_ptr<ZALIBSzHash, void (*)(ZALIBSzHash *)> fields(raw, ZALIBSzHashFree);
    CloudServiceHttpsRequest request = {kHost.c_str(), "api.php", fields.get(), 0};
    return ZAVOCloudServiceHttpsRequestSend(&request, response);
}

// The exported client; the reply's status is returned (0 when none came).
int ClientCall(char *)
{
    // Freed also when a cancel acts on the way out of the request.
    struct Response : CloudServiceHttpsResponse {
        Response() : CloudServiceHttpsResponse{0, 0, nullptr} {}
        ~Response() { ZAVOCloudServiceHttpsResponseFree(this); }
    } response;
    int rc = SendClientRequest(&response);
    return rc == 0 ? static_cast<int>(response.status) : -1;
}

class CitizenTest : public SandboxTest {
  protected:
    // A registration that runs to its end after all that came before.
    void ExpectARegistrationCompletes()
    {
        ServerKnows("");
        RemoveFile(kKeyFile);
        CallThread next(RegisterCall);
        ASSERT_TRUE(next.Join(40)) << "the next registration never ended";
        EXPECT_EQ(next.rc(), 0);
        EXPECT_EQ(next.key(), ServerKey());
        EXPECT_EQ(ReadFile(kKeyFile), "key=\"" + ServerKey() + "\"\n");
        EXPECT_EQ(LockSemaphoreCount(), 1);
    }
};

// ---- signals ------------------------------------------------------------------

volatile sig_atomic_t sigpipes_caught = 0;

void OnSigpipe(int)
{
    sigpipes_caught = sigpipes_caught + 1;
}

bool SigpipeHandlerInstalled()
{
    struct sigaction now;
    memset(&now, 0, sizeof(now));
    sigaction(SIGPIPE, nullptr, &now);
    return now.sa_handler == OnSigpipe;
}

TEST_F(CitizenTest, TheApplicationsSigpipeHandlerStaysDuringAndAfterOverlappingCalls)
{
    struct sigaction mine, before;
    memset(&mine, 0, sizeof(mine));
    mine.sa_handler = OnSigpipe;
    ASSERT_EQ(sigaction(SIGPIPE, &mine, &before), 0);

    StoreKey("citizen-signal-key");
    // Both validations wait for their answers at the same time.
    server::Push(server::Delayed("validate", 1.0));
    server::Push(server::Delayed("validate", 1.0));
    CallThread first(ValidateCall), second(ValidateCall);
    bool overlapped = false;
    int checks = 0, lost = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!(server::CountRequests("validate") == 2 && first.Join(0) && second.Join(0)) &&
           std::chrono::steady_clock::now() < until) {
        overlapped |= server::CountRequests("validate") == 2;
        checks++;
        lost += !SigpipeHandlerInstalled();
    }
    EXPECT_TRUE(overlapped);
    EXPECT_GT(checks, 10);
    EXPECT_EQ(lost, 0) << "the handler was replaced during " << lost << " of " << checks
                       << " looks";
    EXPECT_EQ(first.rc(), 0);
    EXPECT_EQ(second.rc(), 0);
    EXPECT_TRUE(SigpipeHandlerInstalled()) << "the handler is gone after the calls";
    sigaction(SIGPIPE, &before, nullptr);
}

TEST_F(CitizenTest, AServerThatResetsTheConnectionDoesNotKillACallerWithTheDefaultSigpipe)
{
    // The caller inherits the default action (a handled signal is reset by
    // exec; an ignored one would stay ignored and prove nothing).
    struct sigaction now;
    sigaction(SIGPIPE, nullptr, &now);
    ASSERT_NE(now.sa_handler, SIG_IGN);

    struct Case {
        const char *op;
        bool key_stored;
        const char *output;
    } cases[] = {
        // The server could not be asked: the stored key stays in force.
        {"validate", true, "rc=0 key=citizen-reset-key"},
        {"register", false, "rc=-1 key="},
    };
    for (const Case &c : cases) {
        ResetDevice(id_);
        server::Reset();
        if (c.key_stored)
            StoreKey("citizen-reset-key");
        server::Push(server::For(c.op, server::Answer("reset")));
        Process caller = Caller(c.op);
        Process::Result r = caller.Finish();
        EXPECT_TRUE(r.Exited(0)) << c.op << ": the caller ended with status " << r.status
                                 << (WIFSIGNALED(r.status) ? " (killed by a signal)" : "");
        EXPECT_EQ(r.Lines(), std::vector<std::string>{c.output}) << c.op;
        EXPECT_EQ(server::CountRequests(c.op), 1u) << c.op;
    }
}

// ---- cancellation ----------------------------------------------------------------

// The process's log socket is opened by its first syslog line and kept:
// opened here, it is not taken for a descriptor that a call left behind.
std::vector<std::string> DescriptorsWithTheLogOpen()
{
    syslog(LOG_INFO, "citizen test: counting descriptors");
    TakeLogLines();
    return OpenDescriptors();
}

TEST_F(CitizenTest, ACallCancelledDuringItsTransferFinishesItAndReleasesEverything)
{
    // libcurl is never unwound through: the transfer runs to its end (here
    // a slow answer; at worst its time-outs), and the cancel acts after it,
    // inside the register operation once the lock is given back, else once
    // the call has returned.  A caller of the asynchronous cancel type has
    // it act on the way out of the call, everything given back, its result
    // with it: never inside libcurl, the store or a destructor (an unwind
    // from one aborts the process).
    struct Case {
        const char *name;
        int (*call)(char *);
        const char *slow;  // the action whose answer takes its time
        bool key_stored;
        bool takes_lock;
        int rc;  // what the call returned; -2: it never returned
    } cases[] = {
        {"the exported client", ClientCall, "client", false, false, 200},
        {"validate", ValidateCall, "validate", true, false, 0},
        // The get registers through the register operation's lock, and has
        // its key when the cancel acts in its caller.
        {"get, registering", GetRegisterCall, "register", false, true, 0},
        {"register, validating under the lock", RegisterCall, "validate", true, true, -2},
    };
    for (bool asynchronous : {false, true})
    for (const Case &c : cases) {
        SCOPED_TRACE(asynchronous ? "asynchronous cancel type" : "deferred cancel type");
        ResetDevice(id_);
        server::Reset();
        if (c.key_stored)
            StoreKey("citizen-cancel-key");
        std::vector<std::string> fds_before = DescriptorsWithTheLogOpen();
        server::Push(server::Delayed(c.slow, 1.5));
        {
            CallThread call(c.call, 0, asynchronous);
            ASSERT_TRUE(WaitFor([&] { return server::CountRequests(c.slow) == 1; })) << c.name;
            if (c.takes_lock) {
                EXPECT_EQ(LockSemaphoreCount(), 0) << c.name << ": the call holds the lock";
            }
            call.Cancel();
            bool cancelled = false;
            ASSERT_TRUE(call.Join(20, &cancelled)) << c.name << ": the cancelled call never ended";
            EXPECT_TRUE(cancelled) << c.name << ": the cancel was lost";
            EXPECT_EQ(call.rc(), asynchronous ? -2 : c.rc) << c.name;
        }
        // The lock, the connection, the key file's descriptor: all given back.
        EXPECT_EQ(LockSemaphoreCount(), c.takes_lock ? 1 : -1) << c.name;
        EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == fds_before; }, 5))
            << c.name << ": descriptors left open";
        // A registration cancelled under the lock still stored what it got.
        if (std::string(c.slow) == "register") {
            EXPECT_EQ(ReadFile(kKeyFile), "key=\"" + ServerKey() + "\"\n") << c.name;
        }
        ExpectARegistrationCompletes();
    }
}

// The calling thread's cancel state.
int CancelState()
{
    int now = 0, ignored = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &now);
    pthread_setcancelstate(now, &ignored);
    return now;
}

TEST_F(CitizenTest, ACancelPendingBeforeACallActsBeforeItsExchangeUnlessTheCallerDisabledIt)
{
    struct Case {
        const char *name;
        int (*call)(char *);
        const char *action;
        int rc;  // when the caller disabled cancellation
    } cases[] = {
        {"the exported client", ClientCall, "client", 200},
        {"validate", ValidateCall, "validate", 0},
        {"register", RegisterCall, "validate", 0},
    };
    for (const Case &c : cases) {
        for (int state : {PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DISABLE}) {
            bool enabled = state == PTHREAD_CANCEL_ENABLE;
            SCOPED_TRACE(std::string(c.name) + (enabled ? ", cancellation enabled" : ", disabled"));
            ResetDevice(id_);
            server::Reset();
            StoreKey("citizen-pending-key");
            int after = -1;
            bool cancelled = false;
            {
                CallThread call([&](char *key) {
                    int ignored;
                    pthread_setcancelstate(state, &ignored);
                    pthread_cancel(pthread_self());
                    int rc = c.call(key);
                    after = CancelState();
                    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &ignored);
                    return rc;
                });
                ASSERT_TRUE(call.Join(40, &cancelled));
                EXPECT_EQ(call.rc(), enabled ? -2 : c.rc) << "-2: the call never returned";
            }
            // Cancelled before anything was sent, or not at all until the
            // caller allowed it again, with its state given back.
            EXPECT_TRUE(cancelled);
            EXPECT_EQ(server::CountRequests(c.action), enabled ? 0u : 1u);
            if (!enabled) {
                EXPECT_EQ(after, PTHREAD_CANCEL_DISABLE);
            }
            EXPECT_NE(LockSemaphoreCount(), 0) << "the lock is not left held";
        }
    }
}

TEST_F(CitizenTest, ACallCancelledWhileWaitingForTheLockLeavesTheLockWorking)
{
    std::vector<std::string> fds_before = DescriptorsWithTheLogOpen();
    {
        // Another process holds the lock for a while, in its register exchange.
        server::Push(server::Delayed("register", 3.0));
        Process holder = Caller("register");
        ASSERT_TRUE(WaitFor([] { return server::CountRequests("register") == 1; }));
        {
            CallThread waiter(RegisterCall);
            // Until it sleeps on the semaphore (or at most a few seconds).
            WaitFor([&] {
                return waiter.tid() != 0 &&
                       ReadFile("/proc/self/task/" + std::to_string(waiter.tid()) + "/wchan")
                               .find("sem") != std::string::npos;
            }, 3);
            waiter.Cancel();
            // The cancellation takes effect in the wait, or at the waiter's
            // first cancellation point once the holder is done: either way
            // it ends, and without registering.
            bool cancelled = false;
            ASSERT_TRUE(waiter.Join(30, &cancelled)) << "the cancelled waiter never ended";
            EXPECT_TRUE(cancelled) << "the waiter returned " << waiter.rc();
        }
        Process::Result held = holder.Finish();
        ASSERT_TRUE(held.Exited(0));
        EXPECT_EQ(held.Lines(), std::vector<std::string>{"rc=0 key=" + ServerKey()});
    }
    EXPECT_EQ(LockSemaphoreCount(), 1);
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == fds_before; }, 5));
    EXPECT_EQ(server::CountRequests("register"), 1u);
    ExpectARegistrationCompletes();
}

// How the storm's children ended: by a signal (which one), or exited.
struct StormOutcome {
    int signalled = 0;
    std::set<int> signals;
    int exited = 0;
};

// `total` processes, `parallel` at a time, each of which starts a
// registration on a thread and cancels it after a random 0-40 ms.
StormOutcome CancelStorm(int total, int parallel)
{
    StormOutcome outcome;
    int running = 0;
    auto reap_one = [&] {
        int status = 0;
        if (wait(&status) <= 0)
            return;
        running--;
        if (WIFSIGNALED(status)) {
            outcome.signalled++;
            outcome.signals.insert(WTERMSIG(status));
        } else {
            outcome.exited++;
        }
    };
    for (int i = 0; i < total; i++) {
        if (running == parallel)
            reap_one();
        unsigned seed = static_cast<unsigned>(i) * 2654435761u ^ static_cast<unsigned>(getpid());
        pid_t pid = fork();
        if (pid == 0) {
            CallThread call(RegisterCall);
            usleep(static_cast<useconds_t>(rand_r(&seed) % 40001));
            call.Cancel();
            // A cancelled call ends within its transfer's time-outs.
            _exit(call.Join(60) ? 0 : 3);
        }
        if (pid > 0)
            running++;
    }
    while (running > 0)
        reap_one();
    return outcome;
}

TEST_F(CitizenTest, RegistrationsCancelledAtRandomMomentsNeverHarmTheirProcess)
{
    StormOutcome storm = CancelStorm(400, 16);
    std::string signals;
    for (int s : storm.signals)
        signals += std::string(" ") + strsignal(s);
    EXPECT_EQ(storm.signalled, 0) << "children killed by:" << signals;
    EXPECT_EQ(storm.exited, 400);
    EXPECT_EQ(LockSemaphoreCount(), 1);
    (void)Logs();
    ExpectARegistrationCompletes();
}

// Reads that are cancelled: a thread that does nothing but get the stored
// key, or have it validated, is cancelled at a random moment, so the cancel
// lands inside the call's file and socket work.  Each time it must unwind
// with nothing left open.
TEST_F(CitizenTest, GetsAndValidatesCancelledAtRandomMomentsLeaveNothingOpen)
{
    StoreKey("citizen-read-key");
    std::vector<std::string> fds_before = OpenDescriptors();
    unsigned seed = static_cast<unsigned>(getpid());
    struct Case {
        const char *name;
        int (*call)(char *);
        int rounds;
        int max_delay_us;
    } cases[] = {
        {"get", [](char *key) { return ZAVOCloudServiceGetApiKey(key, 0); }, 300, 2000},
        {"validate", ZAVOCloudServiceValidateApiKey, 40, 40000},
    };
    for (const Case &c : cases) {
        int cancelled_inside = 0;
        for (int i = 0; i < c.rounds; i++) {
            CallThread call([&c](char *key) {
                for (;;)
                    (void)c.call(key);
                return 0;
            });
            usleep(static_cast<useconds_t>(rand_r(&seed) % (c.max_delay_us + 1)));
            call.Cancel();
            bool cancelled = false;
            ASSERT_TRUE(call.Join(60, &cancelled)) << c.name;
            cancelled_inside += cancelled;
        }
        EXPECT_EQ(cancelled_inside, c.rounds) << c.name;
        EXPECT_EQ(OpenDescriptors(), fds_before) << c.name << ": descriptors left open";
    }
    (void)Logs();
}

// ---- descriptors -------------------------------------------------------------------

TEST_F(CitizenTest, AProgramExecutedDuringATransferInheritsNoConnection)
{
    StoreKey("citizen-exec-key");
    server::Push(server::Delayed("validate", 5.0));
    CallThread call(ValidateCall);
    ASSERT_TRUE(WaitFor([] { return server::CountRequests("validate") == 1; }));

    // The transfer's connection, as this process holds it.
    std::set<std::string> transfer;
    for (const std::string &fd : OpenDescriptors())
        if (ConnectionsToTheServer().count(fd))
            transfer.insert(fd);
    ASSERT_FALSE(transfer.empty()) << "no connection to the server is open";

    // Another thread of the caller starts a program meanwhile.
    Process ls({"/bin/ls", "-l", "/proc/self/fd/"});
    Process::Result listed = ls.Finish();
    ASSERT_TRUE(listed.Exited(0));
    for (const std::string &socket : transfer) {
        EXPECT_EQ(listed.out.find(socket), std::string::npos)
            << "the program inherited the connection " << socket << ":\n"
            << listed.out;
    }
    EXPECT_NE(listed.out.find("0 ->"), std::string::npos) << listed.out;

    ASSERT_TRUE(call.Join(40));
    EXPECT_EQ(call.rc(), 0);
}

// ---- small stacks and deep replies --------------------------------------------------

std::string Nested(int depth, const std::string &open, const std::string &inner,
                   const std::string &close)
{
    std::string out;
    for (int i = 0; i < depth; i++)
        out += open;
    out += inner;
    for (int i = 0; i < depth; i++)
        out += close;
    return out;
}

// The smallest stack a service may give the calling thread: 64 KiB, or the
// platform's minimum where that is larger (128 KiB on arm64 with glibc, where
// pthread_attr_setstacksize refuses 64 KiB with EINVAL).
const size_t kSmallStack = std::max<size_t>(64 * 1024, PTHREAD_STACK_MIN);

TEST_F(CitizenTest, DeepRepliesAreRefusedBeforeParsingOnTheSmallestStack)
{
    const std::string deep_text = "{\"errno\":1,\"error\":\"" + std::string(500, '[') + "\"}";
    struct Case {
        const char *name;
        std::string body;
        int rc;
        const char *line;  // the LOG_DEBUG line's opening, or none
    } cases[] = {
        {"64 arrays", Nested(64, "[", "1", "]"), 0, "Validate api key failed with response: "},
        {"65 arrays", Nested(65, "[", "1", "]"), 0, "Cannot parse response: [[[[[[[["},
        {"65 objects", Nested(65, "{\"a\":", "1", "}"), 0, "Cannot parse response: {\"***\":{\"***\":"},
        {"5000 arrays", Nested(5000, "[", "", "]"), 0, "Cannot parse response: [[[[[[[["},
        {"65 arrays, unclosed", std::string(65, '['), 0, "Cannot parse response: [[[[[[[["},
        // Brackets inside strings and comments are not nesting.
        {"brackets in a string", deep_text, -1, nullptr},
        {"brackets in comments", "/* " + std::string(500, '{') + " */ {\"errno\":0} // [[[[[[[[[",
         0, nullptr},
        {"64 levels after a comment", "/*[*/" + Nested(63, "[", "{\"errno\":0}", "]"), 0,
         "Validate api key failed with response: "},
    };
    for (const Case &c : cases) {
        ResetDevice(id_);
        server::Reset();
        StoreKey("citizen-deep-key");
        server::Push(server::For("validate", server::Reply(200, c.body)));
        CallThread call(ValidateCall, kSmallStack);
        ASSERT_TRUE(call.Join(40)) << c.name;
        EXPECT_EQ(call.rc(), c.rc) << c.name;
        EXPECT_EQ(call.key(), "citizen-deep-key") << c.name;
        auto lines = Logs();
        if (c.line != nullptr) {
            EXPECT_EQ(CountPrefix(lines, LOG_DEBUG, c.line), 1) << c.name << Describe(lines);
            EXPECT_EQ(lines.size(), 1u) << c.name << Describe(lines);
        } else {
            EXPECT_TRUE(lines.empty()) << c.name << Describe(lines);
        }
    }
}

TEST_F(CitizenTest, AWholeRegistrationRunsOnTheSmallestStack)
{
    CallThread call(GetRegisterCall, kSmallStack);
    ASSERT_TRUE(call.Join(40));
    EXPECT_EQ(call.rc(), 0);
    EXPECT_EQ(call.key(), ServerKey());
    EXPECT_EQ(ReadFile(kKeyFile), "key=\"" + ServerKey() + "\"\n");
}

// ---- the "Cannot parse response" line ------------------------------------------------

TEST_F(CitizenTest, UnparsableRepliesShowTheirShapeButNeverTheKey)
{
    struct Case {
        std::string body;
        std::string shown;
        std::string key;
    } cases[] = {
        {"{\"key\" /* note */ : \"c1tz-comment-key\"", "{\"key\" *** : \"***\"",
         "c1tz-comment-key"},
        {"{\"k\\u0065y\": \"c1tz-escaped-name\",", "{\"k\\u0065y\": \"***\",", "c1tz-escaped-name"},
        {"[\"key\", \"c1tz-array-key\"", "[\"***\", \"***\"", "c1tz-array-key"},
        {"{'key': 'c1tz-single-quoted'}", "{***: ***}", "c1tz-single-quoted"},
        {"{key: c1tz-bare-key}", "{***: ***}", "c1tz-bare-key"},
        {"{\"key\": \"c1tz-unterminated", "{\"key\": \"***", "c1tz-unterminated"},
        {"/* c1tz-in-a-comment */ {", "*** {", "c1tz-in-a-comment"},
        {"{\"key\": \"c1tz-before-colon\": 1}", "{\"key\": \"***\": 1}", "c1tz-before-colon"},
        {"{\"key\": \"c1tz-line\" // c1tz-line-note", "{\"key\": \"***\" ***", "c1tz-line-note"},
        {"{\"key\": \"ab\\\"c1tz-escaped-quote\"", "{\"key\": \"***\"", "c1tz-escaped-quote"},
        {"{\"key\"::\"c1tz-double-colon\"}", "{\"key\"::\"***\"}", "c1tz-double-colon"},
        {"[{\"key\":\"c1tz-before-junk\"}, !]", "[{\"key\":\"***\"}, ***]", "c1tz-before-junk"},
        {"{\"key\": \"c1tz-no-comma\" \"c1tz-next\": 2}", "{\"key\": \"***\" \"***\": 2}",
         "c1tz-next"},
        {"[{\"a\": 1}, \"c1tz-name-in-array\": 2]", "[{\"***\": 1}, \"***\": 2]",
         "c1tz-name-in-array"},
        {"{\"errno\": 1, \"key\": \"c1tz-with-errno\",}", "{\"errno\": 1, \"key\": \"***\",}",
         "c1tz-with-errno"},
        {"{\"errno\": -0.5e+3, \"ok\": true, \"x\": null, \"key\": 1e5c1tz-glued}",
         "{\"errno\": -0.5e+3, \"***\": true, \"***\": null, \"key\": ***}", "1e5c1tz-glued"},
        {"key=c1tz-form-encoded&errno=0", "***", "c1tz-form-encoded"},
    };
    for (const Case &c : cases) {
        ResetDevice(id_);
        server::Reset();
        Secret(c.key);
        server::Push(server::For("register", server::Reply(200, c.body)));
        char key[1024];
        EXPECT_EQ(ZAVOCloudServiceRegisterApiKey(key), -1) << c.body;
        auto lines = Logs();
        EXPECT_EQ(CountLines(lines, LOG_DEBUG, "Cannot parse response: " + c.shown), 1)
            << c.body << Describe(lines);
        for (const auto &l : lines)
            EXPECT_EQ(l.text.find(c.key), std::string::npos) << l.text;
        EXPECT_EQ(ReadFile(kKeyFile), "");
    }
}

// ---- large replies ----------------------------------------------------------------------

// A register reply of exactly `size` bytes that carries `key`.
std::string PaddedReply(const std::string &key, size_t size)
{
    std::string head = "{\"errno\":0,\"key\":\"" + key + "\",\"pad\":\"";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

TEST_F(CitizenTest, TheExchangeEndsRepliesOver64KiBWhileTheClientKeepsNoLimit)
{
    // 64 KiB is still a reply.
    Secret("c1tz-large-key");
    server::Push(server::For("register", server::Reply(200, PaddedReply("c1tz-large-key", 65536))));
    char key[1024];
    EXPECT_EQ(ZAVOCloudServiceRegisterApiKey(key), 0);
    EXPECT_STREQ(key, "c1tz-large-key");
    EXPECT_TRUE(Logs().empty());

    // One byte more fails the register exchange, with the limit named.
    ResetDevice(id_);
    server::Reset();
    Secret("c1tz-too-large-key");
    server::Push(
        server::For("register", server::Reply(200, PaddedReply("c1tz-too-large-key", 65537))));
    EXPECT_EQ(ZAVOCloudServiceRegisterApiKey(key), -1);
    EXPECT_STREQ(key, "");
    auto lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_ERR, "reply over the limit of 65536 bytes, transfer ended"), 1)
        << Describe(lines);
    EXPECT_EQ(CountLines(lines, LOG_ERR, "Invalid http status 0"), 1) << Describe(lines);
    EXPECT_EQ(lines.size(), 2u) << Describe(lines);
    EXPECT_EQ(ReadFile(kKeyFile), "");

    // For validate it is a server that cannot be asked: the key stays.
    StoreKey("citizen-large-stored");
    server::Push(server::For("validate",
                             server::Reply(200, "{\"errno\":1" + std::string(70000, ' ') + "}")));
    EXPECT_EQ(ZAVOCloudServiceValidateApiKey(key), 0);
    EXPECT_STREQ(key, "citizen-large-stored");
    Logs();

    // The exported client hands over whatever its caller asks for.
    const std::string big(4 << 20, 'b');
    server::Push(server::For("client", server::Reply(200, " " + big + "\n")));
    CloudServiceHttpsResponse response = {0, 0, nullptr};
    ASSERT_EQ(SendClientRequest(&response), 0);
    EXPECT_EQ(response.status, 200);
    ASSERT_NE(response.body, nullptr);
    EXPECT_EQ(strlen(response.body), big.size());
    EXPECT_TRUE(response.body == big);
    ZAVOCloudServiceHttpsResponseFree(&response);
    EXPECT_TRUE(Logs().empty());
}

}  // namespace
}  // namespace zt
