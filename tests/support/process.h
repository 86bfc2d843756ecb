// Child processes of the tests: the tool, the api_key_caller helper, commands
// and steps run as another user, and what /proc shows of a process.  Their
// standard output (and, on request, standard error) is collected.
#ifndef ZAVO_TEST_PROCESS_H
#define ZAVO_TEST_PROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zt {

class Process {
  public:
    // Starts args[0] with args; throws when it cannot be started.
    explicit Process(const std::vector<std::string> &args, bool capture_stderr = false);
    Process(Process &&other) noexcept;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process();

    pid_t pid() const { return pid_; }

    // Whether it ended within `seconds`; one that did not is killed, so a
    // wait that never ends fails a test instead of hanging it.
    bool EndsWithin(int seconds);

    struct Result {
        int status = 0;  // as waitpid reports it
        std::string out, err;
        bool Exited(int code) const;
        std::vector<std::string> Lines() const;  // of out
    };
    // Reads everything it writes until it ends, and reaps it.
    Result Finish();

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// The api_key_caller helper: OP from THREADS threads at once.
Process Caller(const std::string &op, int threads = 1);

// Polls `done` every few milliseconds; false when it still is not true after
// `seconds`.
bool WaitFor(const std::function<bool()> &done, int seconds = 20);

// ---- another user ----
// The command line that runs `command` as `uid` (its group too, and no
// supplementary groups).
std::vector<std::string> AsUser(uid_t uid, std::vector<std::string> command);
// The exit code of `command` run as `uid`; 128 when it did not exit.
int RunAsUser(uid_t uid, std::vector<std::string> command);
// Whether this sandbox can run processes as `uid`: only where the tests run
// as root and the user namespace maps that uid (one that maps only root
// cannot), which running a command as `uid` finds out.
bool CanRunAs(uid_t uid);
// A program of the build tree where another user can load it: the build
// tree may lie under a directory only root may search (a checkout in
// /root), so the program and the two libraries beside it are copied into
// `dir` (in the sandbox's /tmp) and found there through LD_LIBRARY_PATH.
// The command line that runs the copy.
std::vector<std::string> ForOtherUsers(const std::string &program, const std::string &dir);
// Runs `act` in a forked child that has become `uid` (group too, no
// supplementary groups): whether it returned true, or nothing when the
// child could not become `uid`.
std::optional<bool> InChildAs(uid_t uid, const std::function<bool()> &act);

// ---- what /proc shows of a process ----
// /proc/PID/NAME ("status", "wchan", "task/TID/wchan"), "" when it is gone.
std::string ProcFile(pid_t pid, const std::string &name);
// The targets of the process's open descriptors ("socket:[123]", paths) by
// number; for the test's own process, without the one that reads them.
std::map<int, std::string> Descriptors(pid_t pid);
// The descriptor of `pid` that names the key file, or -1; with `flags`, the
// flags /proc shows for it (octal, as in fdinfo).
int KeyFileDescriptor(pid_t pid, std::string *flags = nullptr);
// Lets this process open only `n` more descriptors while it lives: the soft
// limit goes where exactly n numbers below it are free (the kernel hands
// out the lowest free one and refuses any at or past the limit), and is put
// back after.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(int n);
    DescriptorLimit(const DescriptorLimit &) = delete;
    DescriptorLimit &operator=(const DescriptorLimit &) = delete;
    ~DescriptorLimit();

  private:
    struct rlimit saved_ = {};
};
// Whether one of the process's threads sleeps in a semaphore operation.
bool WaitsInSemaphore(pid_t pid);
// Whether the process is stopped (SIGSTOP, SIGTSTP).
bool Stopped(pid_t pid);

}  // namespace zt

#endif
