// Child processes of the tests, other users and /proc probes (see process.h).
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "device.h"

// Handed to posix_spawn so that children inherit the environment of the tests.
extern char **environ;

namespace zt {

// Starts args[0], which must be a path since posix_spawn does not search PATH, with its standard
// output on a pipe. Standard error gets a pipe only on request; otherwise err_ stays -1 and the
// child writes to the parent's.
Process::Process(const std::vector<std::string> &args, bool capture_stderr)
{
    int out[2], err[2] = {-1, -1};
    // Close-on-exec keeps these pipe ends out of other children, where a stray write end would
    // hold back the end of file Finish waits for. The copies dup2 makes at 1 and 2 do not carry
    // the flag.
    if (pipe2(out, O_CLOEXEC) != 0 || (capture_stderr && pipe2(err, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (capture_stderr)
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write ends, or Finish would never see the end of the output.
    close(out[1]);
    if (capture_stderr)
        close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0)
        throw std::runtime_error("cannot start " + args[0]);
}

Process::Process(Process &&other) noexcept : pid_(other.pid_), out_(other.out_), err_(other.err_)
{
    // The emptied source neither kills the child nor closes the pipes when it is destroyed.
    other.pid_ = -1;
    other.out_ = other.err_ = -1;
}

Process::~Process()
{
    // A child not yet collected by Finish is killed, which works on a stopped one too, and reaped
    // so that no zombie stays.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        close(out_);
    if (err_ >= 0)
        close(err_);
}

// Does not read the output, so a child that fills its pipe blocks and runs into the time limit.
bool Process::EndsWithin(int seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        siginfo_t info{};
        // WNOWAIT leaves the ended child to be reaped, so Finish still gets its status. With
        // WNOHANG waitid also returns 0 when nothing has ended, and only si_pid tells the two
        // apart.
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Killed but not reaped: Finish or the destructor still has to collect it.
    kill(pid_, SIGKILL);
    return false;
}

Process::Result Process::Finish()
{
    Result r;
    // Both pipes are watched together: reading one to its end first could leave the child blocked
    // on the other, full one. poll skips entries whose descriptor is -1.
    struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open_fds = (out_ >= 0) + (err_ >= 0);
    while (open_fds > 0) {
        poll(fds, 2, -1);
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            // End of file or a read error retires this pipe; the loop ends when both are gone, and
            // only then is the child waited for.
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    out_ = err_ = -1;
    waitpid(pid_, &r.status, 0);
    pid_ = -1;
    return r;
}

bool Process::Result::Exited(int code) const
{
    // A child ended by a signal matches no code.
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// "a\n\nb\n" gives "a", "" and "b": the closing newline adds no empty line, and a last line
// without one is kept.
std::vector<std::string> Process::Result::Lines() const
{
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < out.size();) {
        size_t end = out.find('\n', pos);
        lines.push_back(out.substr(pos, end - pos));
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

Process Caller(const std::string &op, int threads)
{
    return Process({ZAVO_TEST_CALLER, op, std::to_string(threads)});
}

bool WaitFor(const std::function<bool()> &done, int seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The condition is tested before the clock, so it is asked at least once even with 0 seconds.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::string> AsUser(uid_t uid, std::vector<std::string> command)
{
    // The group gets the same number as the user, and the supplementary groups are dropped so that
    // root's do not lend the command extra access.
    std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid), "--clear-groups"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

int RunAsUser(uid_t uid, std::vector<std::string> command)
{
    Process p(AsUser(uid, std::move(command)), true);
    Process::Result r = p.Finish();
    // 128 stands for an end by signal. A setpriv that cannot switch users also shows as a nonzero
    // code.
    return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : 128;
}

bool CanRunAs(uid_t uid)
{
    // Being root is not enough, as in a user namespace that does not map uid, so a harmless
    // command is tried.
    return geteuid() == 0 && RunAsUser(uid, {"/bin/true"}) == 0;
}

std::vector<std::string> ForOtherUsers(const std::string &program, const std::string &dir)
{
    namespace fs = std::filesystem;
    const fs::path from = fs::path(program).parent_path();
    const std::string name = fs::path(program).filename().string();
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0755));
    // canonical follows the library links to the real files, which are then copied under the names
    // the loader looks for.
    for (const std::string &file :
         {name, std::string("libzavocloudservice.so.1"), std::string("libzavoplatform.so.1")})
        fs::copy_file(fs::canonical(from / file), fs::path(dir) / file,
                      fs::copy_options::overwrite_existing);
    return {"/usr/bin/env", "LD_LIBRARY_PATH=" + dir, (fs::path(dir) / name).string()};
}

std::optional<bool> InChildAs(uid_t uid, const std::function<bool()> &act)
{
    // Exit code 3 says the child could not become `uid`; 0 and 1 are what
    // `act` returned.
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        // The order matters: once setuid has given up root, the groups could no longer be changed.
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            _exit(3);
        // _exit runs no exit handlers and does not flush stdio buffers copied from the parent,
        // which would print their text twice.
        _exit(act() ? 0 : 1);
    }
    int status = 0;
    // A child that crashed counts as false, not as unable to become the user.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return false;
    if (WEXITSTATUS(status) == 3)
        return std::nullopt;
    return WEXITSTATUS(status) == 0;
}

std::string ProcFile(pid_t pid, const std::string &name)
{
    return ReadFile("/proc/" + std::to_string(pid) + "/" + name);
}

std::map<int, std::string> Descriptors(pid_t pid)
{
    std::map<int, std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    // Listing the caller's own descriptors opens one more for the listing itself, which is left
    // out.
    int own = pid == getpid() ? dirfd(d) : -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == own)
            continue;
        char target[256] = {};
        std::string link = dir + "/" + e->d_name;
        if (readlink(link.c_str(), target, sizeof(target) - 1) > 0)
            out[atoi(e->d_name)] = target;
    }
    closedir(d);
    return out;
}

int KeyFileDescriptor(pid_t pid, std::string *flags)
{
    int found = -1;
    for (const auto &[fd, target] : Descriptors(pid))
        if (target.rfind(kKeyFile, 0) == 0)
            found = fd;
    if (found >= 0 && flags != nullptr) {
        std::string info = ProcFile(pid, "fdinfo/" + std::to_string(found));
        // In "pos:\t0\nflags:\t0100002\n" the label is at 7 and its newline at 21, so 21 - 7 - 6 =
        // 8 characters are taken: the tab and the octal digits.
        size_t pos = info.find("flags:");
        *flags =
            pos == std::string::npos ? "" : info.substr(pos + 6, info.find('\n', pos) - pos - 6);
    }
    return found;
}

// Lowers the limit so that n descriptors can still be opened. With 0 to 4 open and n = 2, the free
// numbers 5 and 6 are passed and the loop stops at 7, which becomes the limit.
DescriptorLimit::DescriptorLimit(int n)
{
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0)
        throw std::runtime_error("getrlimit");
    rlim_t limit = 0;
    for (int free_below = 0;; limit++) {
        bool open = fcntl(static_cast<int>(limit), F_GETFD) != -1 || errno != EBADF;
        if (!open && free_below++ == n)
            break;
    }
    struct rlimit lowered = saved_;
    // Only the soft limit changes, so the destructor can raise it again without privileges.
    lowered.rlim_cur = limit;
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
        throw std::runtime_error("setrlimit");
}

DescriptorLimit::~DescriptorLimit()
{
    (void)setrlimit(RLIMIT_NOFILE, &saved_);
}

bool WaitsInSemaphore(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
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

// A process is stopped when each of its threads that has not ended is: its
// main thread may have ended (pthread_exit) while the others run on.
bool Stopped(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    int live = 0, stopped = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string stat = ReadFile(dir + "/" + e->d_name + "/stat");
        // The name in parentheses may itself hold a ")", so the last one counts: in "12 (a) b) S"
        // it is at 8 and the state at 10. An unreadable file counts as an ended thread.
        size_t pos = stat.rfind(')');
        char state = pos != std::string::npos && pos + 2 < stat.size() ? stat[pos + 2] : 'X';
        if (state == 'Z' || state == 'X')
            continue;
        live++;
        stopped += state == 'T';
    }
    closedir(d);
    // A process with no live thread left is ended, not stopped.
    return live > 0 && stopped == live;
}

}  // namespace zt
