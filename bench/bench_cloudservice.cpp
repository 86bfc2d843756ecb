// Benchmarks, run inside the device sandbox (scripts/bench):
//
//  * ZAVOCloudServiceHttpsRequestSend against a minimal libcurl easy POST
//    with the same options and body, to the same loopback server, the two
//    interleaved round by round (their ratio: median, p10 and p90);
//  * a program that gets its stored key with ZAVOCloudServiceGetApiKey
//    against its bare twin that reads the key file, whole processes, in C
//    and in C++, interleaved round by round;
//  * N services asking for the key at once on a keyless device, against the
//    same N one after another (below).
//
// The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "device.h"
#include "process.h"
#include "reference_server.h"
#include "sandbox_test.h"
#include "secret_mask.h"
#include "zavocloudservice.h"

namespace {

const std::string kHost = ZAVO_TEST_API_HOST;
const zt::Identity kDevice;

ZALIBSzHash *Fields()
{
    ZALIBSzHash *h = ZALIBSzHashAlloc(1024);
    ZALIBSzHashSetValue(&h, "action", "validate");
    ZALIBSzHashSetValue(&h, "serial", kDevice.serial.c_str());
    ZALIBSzHashSetValue(&h, "token", kDevice.token.c_str());
    ZALIBSzHashSetValue(&h, "model", kDevice.model.c_str());
    ZALIBSzHashSetValue(&h, "mac", "0A:1B:2C:3D:4E:5F");
    return h;
}

// One request through the library; false when it did not get its 200.
bool LibraryOnce(const CloudServiceHttpsRequest &request)
{
    CloudServiceHttpsResponse response = {0, 0, nullptr};
    bool ok = ZAVOCloudServiceHttpsRequestSend(&request, &response) == 0 && response.status == 200;
    ZAVOCloudServiceHttpsResponseFree(&response);
    return ok;
}

size_t Collect(char *data, size_t size, size_t n, void *user)
{
    static_cast<std::string *>(user)->append(data, size * n);
    return size * n;
}

// The same transfer written directly against libcurl: the body and the user
// agent prepared once, outside the rounds.
struct BarePost {
    std::string body = "action=validate&serial=" + kDevice.serial + "&token=" + kDevice.token +
                       "&model=" + kDevice.model +
                       "&mac=0A%3A1B%3A2C%3A3D%3A4E%3A5F&action=validate&serial=" + kDevice.serial +
                       "&token=" + kDevice.token + "&model=" + kDevice.model +
                       "&mac=0A%3A1B%3A2C%3A3D%3A4E%3A5F";
    std::string url = "https://" + kHost + "/api.php";
    std::string agent = "Zavolith-" + kDevice.model + "-" + kDevice.build;
    std::string host = "Host: " + kHost;
};

bool BareOnce(const BarePost &post)
{
    std::string reply;
    CURL *curl = curl_easy_init();
    curl_slist *headers = curl_slist_append(nullptr, post.host.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.body.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, post.url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, post.agent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    long status = 0;
    bool ok = curl_easy_perform(curl) == CURLE_OK &&
              curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return ok;
}

double Now();

// Seconds per request of `count` requests made by `once`, or -1 when one failed.
template <typename F>
double PerRequest(int count, F once)
{
    double start = Now();
    for (int i = 0; i < count; i++)
        if (!once())
            return -1;
    return (Now() - start) / count;
}

// Each round's ratio of the library's time per request to bare libcurl's.
std::vector<double> send_ratios;

// One round: a short block of requests through the library and one through
// bare libcurl, the side that goes first turning from round to round.  The
// two blocks of a round are close in time, so the machine's drift (which
// moved a ratio of whole runs between 0.88 and 2.30) falls on both alike;
// the median of the rounds' ratios and its spread are printed at the end.
void SendAgainstBare(benchmark::State &state)
{
    constexpr int kPerBlock = 10;
    ZALIBSzHash *fields = Fields();
    const CloudServiceHttpsRequest request = {kHost.c_str(), "api.php", fields, 0};
    const BarePost post;
    static int round = 0;
    for (auto _ : state) {
        double library = 0, bare = 0;
        for (int k = 0; k < 2; k++) {
            if ((round + k) % 2 == 0)
                library = PerRequest(kPerBlock, [&] { return LibraryOnce(request); });
            else
                bare = PerRequest(kPerBlock, [&] { return BareOnce(post); });
        }
        round++;
        if (library < 0 || bare < 0) {
            state.SkipWithError("request failed");
            break;
        }
        state.SetIterationTime(library);
        state.counters["bare_ms"] = bare * 1e3;
        send_ratios.push_back(library / bare);
    }
    ZALIBSzHashFree(fields);
}

void StoreKey()
{
    zt::WriteFile(zt::kKeyFile, "key=\"0123456789abcdef0123456789abcdef\"\n", 0600);
}

// ---- a stored key, whole processes -----------------------------------------
//
// A service that starts, gets its stored key (ZAVOCloudServiceGetApiKey(key,
// 0)) and ends, against its bare twin that reads the key file itself: what
// loading the library costs a service that never talks, in C and in C++
// (whose runtime the service loads anyway).  The two programs alternate
// round by round, the one that goes first turning, so that the machine's
// slow phases fall on both; each round's ratio counts, and their median
// with p10 and p90 is printed, beside each program's median time, its
// peak resident size and the shared objects it maps.  Those two the
// program reports itself, in a run of its own: the maximum resident size
// that wait4 reports of a child spawned from this process counts this
// process's pages, as the child shared them until its exec.

struct StoredKeyPair {
    const char *name, *library, *bare, *goal;
    std::vector<double> ratios, library_ms, bare_ms;
    int library_objects = 0, bare_objects = 0;
    long library_rss_kib = 0, bare_rss_kib = 0;
};
StoredKeyPair stored_key_pairs[] = {
    {"C", ZAVO_BENCH_STORED_KEY_C, ZAVO_BENCH_STORED_KEY_C_BARE, "<= 2.5", {}, {}, {}},
    {"C++", ZAVO_BENCH_STORED_KEY_CXX, ZAVO_BENCH_STORED_KEY_CXX_BARE, "<= 1.3", {}, {}, {}},
};
constexpr int kStoredKeyRounds = 301;

// One run of program, its output discarded: seconds from the spawn to the
// reaping; false when it failed.
bool RunProcess(const char *program, double *seconds)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>(program), nullptr};
    double start = Now();
    pid_t pid;
    int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *seconds = Now() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The masking of a reply as long as an exchange accepts (64 KiB) against a
// form body as long as the client builds (2 KiB): a text of random JSON-ish
// characters, and the same with the body quoted in its middle.
void MaskReply(benchmark::State &state)
{
    std::mt19937 rng(1);
    const std::string chars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/=%\\\" {}:,";
    std::string body = "action=register&serial=ZV0123456789&token=";
    while (body.size() < 2047)
        body += chars[rng() % 64];
    std::string reply;
    while (reply.size() < 64 * 1024)
        reply += chars[rng() % chars.size()];
    if (state.range(0) != 0)
        reply.replace(reply.size() / 2, body.size(), body);
    SentTexts sent;
    sent.Add(body);
    sent.Add("0123456789abcdef0123456789abcdef");
    for (auto _ : state)
        benchmark::DoNotOptimize(MaskSent(reply, sent));
}

// The shared objects program maps once it has its key, and its peak
// resident size.
void Footprint(const char *program, int *objects, long *peak_kib)
{
    zt::Process probe({program, "footprint"});
    std::string out = probe.Finish().out;
    if (sscanf(out.c_str(), "%d %ld", objects, peak_kib) != 2)
        *objects = 0, *peak_kib = 0;
}

void StoredKeyProcesses(benchmark::State &state)
{
    StoreKey();
    for (auto _ : state) {
        for (StoredKeyPair &pair : stored_key_pairs) {
            Footprint(pair.library, &pair.library_objects, &pair.library_rss_kib);
            Footprint(pair.bare, &pair.bare_objects, &pair.bare_rss_kib);
            for (int round = 0; round < kStoredKeyRounds; round++) {
                double library = 0, bare = 0;
                bool ok = true;
                for (int k = 0; k < 2; k++) {
                    if ((round + k) % 2 == 0)
                        ok = ok && RunProcess(pair.library, &library);
                    else
                        ok = ok && RunProcess(pair.bare, &bare);
                }
                if (!ok) {
                    state.SkipWithError("a stored-key program failed");
                    return;
                }
                pair.ratios.push_back(library / bare);
                pair.library_ms.push_back(library * 1e3);
                pair.bare_ms.push_back(bare * 1e3);
            }
        }
        state.SetIterationTime(1);
    }
}

// ---- registration under contention -----------------------------------------
//
// N services ask for the key at once on a keyless device, registration
// allowed (ZAVOCloudServiceGetApiKey(key, 1), as at boot): one of them
// registers, and the others wait for the lock and take the key it stored.
// The yardstick is the same N services one after another: the first
// registers, the others read the stored key.  Both sides make one exchange.
// The services are separate programs (bench_caller) that have loaded the
// library and wait for their start signal; they stay alive until the clock
// has stopped, so neither their start nor their exit is measured.  The
// reference server runs on CPUs of its own, as a remote server would.

struct CpuPlan {
    cpu_set_t server, callers;
    std::string server_text, callers_text;
};
CpuPlan cpu_plan;

std::string CpuText(const cpu_set_t &set)
{
    std::string out;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, &set))
            continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set))
            last++;
        out += (out.empty() ? "" : ",") + std::to_string(cpu) +
               (last > cpu ? "-" + std::to_string(last) : "");
        cpu = last;
    }
    return out;
}

// The server gets the last two of the CPUs this process may use (or the
// list in ZAVO_BENCH_SERVER_CPUS, such as "12-14"), the callers the rest.
void PlanCpus()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof(allowed), &allowed);
    CPU_ZERO(&cpu_plan.server);
    const char *list = getenv("ZAVO_BENCH_SERVER_CPUS");
    if (list != nullptr && *list != '\0') {
        for (const char *p = list; *p != '\0';) {
            char *end;
            long first = strtol(p, &end, 10), last = first;
            if (*end == '-')
                last = strtol(end + 1, &end, 10);
            for (long cpu = first; cpu <= last && cpu < CPU_SETSIZE; cpu++)
                if (cpu >= 0 && CPU_ISSET(cpu, &allowed))
                    CPU_SET(cpu, &cpu_plan.server);
            p = *end == ',' ? end + 1 : end + strlen(end);
        }
    } else {
        for (int cpu = CPU_SETSIZE - 1, taken = 0; cpu >= 0 && taken < 2; cpu--)
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &cpu_plan.server);
                taken++;
            }
    }
    CPU_XOR(&cpu_plan.callers, &allowed, &cpu_plan.server);
    if (CPU_COUNT(&cpu_plan.callers) == 0 || CPU_COUNT(&cpu_plan.server) == 0) {
        cpu_plan.server = allowed;
        cpu_plan.callers = allowed;
    }
    cpu_plan.server_text = CpuText(cpu_plan.server);
    cpu_plan.callers_text = CpuText(cpu_plan.callers);
}

void RunOn(const cpu_set_t &set)
{
    if (sched_setaffinity(0, sizeof(set), &set) != 0)
        perror("sched_setaffinity");
}

// The CA bundle libcurl reads for every transfer: the test CA alone, or the
// device's full bundle (the host's system bundle, copied by scripts/bench
// into ZAVO_BENCH_SYSTEM_CA, with the test CA after it).
const char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";
std::string test_ca, full_bundle;

void LoadBundles()
{
    const char *pki = getenv("ZAVO_TEST_PKI");
    test_ca = pki != nullptr ? zt::ReadFile(std::string(pki) + "/ca.pem") : "";
    const char *system_ca = getenv("ZAVO_BENCH_SYSTEM_CA");
    std::string system = system_ca != nullptr ? zt::ReadFile(system_ca) : "";
    if (!system.empty())
        full_bundle = system + (system.back() == '\n' ? "" : "\n") + test_ca;
}

int Certificates(const std::string &bundle)
{
    int n = 0;
    for (size_t pos = 0;
         (pos = bundle.find("-----BEGIN CERTIFICATE-----", pos)) != std::string::npos; pos++)
        n++;
    return n;
}

void InstallBundle(const std::string &bundle)
{
    std::string tmp = std::string(kBundle) + ".tmp";
    zt::WriteFile(tmp, bundle, 0644);
    rename(tmp.c_str(), kBundle);
}

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Moves a descriptor to 10 or above, close-on-exec, so that the three that
// a caller gets as 3, 4 and 5 never collide while they are put in place.
int HighFd(int fd)
{
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return high;
}

bool Pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    fds[0] = HighFd(fds[0]);
    fds[1] = HighFd(fds[1]);
    return fds[0] >= 0 && fds[1] >= 0;
}

// N bench_caller programs, started and ready: each has loaded the library
// and waits for its start.
class Callers {
  public:
    // One start pipe for all (they start at once) or one for each.
    Callers(int n, const char *op, bool together)
    {
        int report[2], release[2], shared[2] = {-1, -1};
        if (!Pipe(report))
            return;
        report_ = report[0];
        if (!Pipe(release)) {
            close(report[1]);
            return;
        }
        release_ = release[1];
        if (together && Pipe(shared))
            starts_.push_back(shared[1]);
        for (int i = 0; i < n && (!together || shared[0] >= 0); i++) {
            int start[2] = {shared[0], -1};
            if (!together) {
                if (!Pipe(start))
                    break;
                starts_.push_back(start[1]);
            }
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, start[0], 3);
            posix_spawn_file_actions_adddup2(&actions, report[1], 4);
            posix_spawn_file_actions_adddup2(&actions, release[0], 5);
            char *argv[] = {const_cast<char *>(ZAVO_BENCH_CALLER), const_cast<char *>(op), nullptr};
            pid_t pid;
            int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
            posix_spawn_file_actions_destroy(&actions);
            if (!together)
                close(start[0]);
            if (rc != 0)
                break;
            pids_.push_back(pid);
        }
        if (shared[0] >= 0)
            close(shared[0]);
        close(report[1]);
        close(release[0]);
        // Only the callers hold the report pipe's writing end now: it ends
        // early if one of them dies.
        std::vector<std::string> ready = Lines(n);
        ok_ = static_cast<int>(pids_.size()) == n && static_cast<int>(ready.size()) == n &&
              std::all_of(ready.begin(), ready.end(),
                          [](const std::string &l) { return l == "ready"; });
    }
    Callers(const Callers &) = delete;
    Callers &operator=(const Callers &) = delete;
    ~Callers() { (void)Release(); }

    bool ok() const { return ok_; }

    // Lets every caller go (one start pipe for all), or the next one.
    void StartNext()
    {
        if (next_ < starts_.size()) {
            close(starts_[next_]);
            starts_[next_++] = -1;
        }
    }

    // The next `count` lines the callers report (fewer if they end first).
    std::vector<std::string> Lines(int count)
    {
        std::vector<std::string> lines;
        while (static_cast<int>(lines.size()) < count) {
            size_t eol = buffer_.find('\n');
            if (eol != std::string::npos) {
                lines.push_back(buffer_.substr(0, eol));
                buffer_.erase(0, eol + 1);
                continue;
            }
            char chunk[4096];
            ssize_t got = read(report_, chunk, sizeof(chunk));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            buffer_.append(chunk, static_cast<size_t>(got));
        }
        return lines;
    }

    // Lets the callers end and reaps them; whether each exited with 0.
    bool Release()
    {
        for (int &fd : starts_)
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        if (release_ >= 0) {
            close(release_);
            release_ = -1;
        }
        bool clean = true;
        for (pid_t pid : pids_) {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        pids_.clear();
        if (report_ >= 0) {
            close(report_);
            report_ = -1;
        }
        return clean;
    }

  private:
    int report_ = -1;
    int release_ = -1;
    std::vector<int> starts_;
    size_t next_ = 0;
    std::vector<pid_t> pids_;
    std::string buffer_;
    bool ok_ = false;
};

// What one caller reported: its result, its key, and when its call began
// and ended (microseconds).
struct Answer {
    int rc = -1;
    std::string key;
    double begin = 0, end = 0;
};

std::vector<Answer> Answers(const std::vector<std::string> &lines)
{
    std::vector<Answer> out;
    for (const std::string &line : lines) {
        Answer a;
        char key[1024] = {};
        if (sscanf(line.c_str(), "%d %1023s %lf %lf", &a.rc, key, &a.begin, &a.end) != 4)
            a.rc = -1;
        a.key = key;
        out.push_back(a);
    }
    return out;
}

// Every one of n callers succeeded with one and the same key.
bool OneKey(const std::vector<Answer> &answers, size_t n)
{
    if (answers.size() != n)
        return false;
    for (const Answer &a : answers)
        if (a.rc != 0 || a.key.empty() || a.key != answers[0].key)
            return false;
    return true;
}

void KeylessDevice()
{
    zt::RemoveFile(zt::kKeyFile);
    zt::server::Reset();
}

// How many callers each contention run has.
constexpr int kContentionCallers[] = {8, 64};

struct Measure {
    double seconds = -1;  // -1: something failed
    // Milliseconds per caller after the first, from one answer to the next:
    // at once, the lock's hand-off from one waiter to the next and its
    // read of the key stored meanwhile.
    double each_ms = 0;
    int exchanges = 0;
};

// N get-register callers, all at once (one start pipe) or one after
// another, each started when the one before it has answered.
Measure RunCallers(int n, bool together)
{
    Measure m;
    KeylessDevice();
    Callers callers(n, "get-register", together);
    if (!callers.ok())
        return m;
    std::vector<std::string> lines;
    double t0 = Now();
    if (together) {
        callers.StartNext();
        lines = callers.Lines(n);
    } else {
        for (int i = 0; i < n; i++) {
            callers.StartNext();
            for (std::string &line : callers.Lines(1))
                lines.push_back(line);
        }
    }
    double t = Now() - t0;
    m.exchanges = static_cast<int>(zt::server::Requests().size());
    std::vector<Answer> answers = Answers(lines);
    if (!callers.Release() || !OneKey(answers, static_cast<size_t>(n)))
        return m;
    m.seconds = t;
    if (n > 1) {
        // The answers come in the order the callers finished.
        m.each_ms = (answers.back().end - answers.front().end) / (n - 1) / 1e3;
    }
    return m;
}

// Each contention run's rounds: the ratio of at once to one after another,
// and the most exchanges either side had the server make.
struct ContentionRounds {
    std::vector<double> ratios;
    int most_at_once = 0, most_in_row = 0;
};
std::map<std::string, ContentionRounds> contention_rounds;

// One round: N callers at once and N one after another, in an order that
// turns from round to round, so slow phases of the machine fall on each of
// them alike.
void Contention(benchmark::State &state, const std::string *bundle)
{
    const int n = static_cast<int>(state.range(0));
    static int round = 0;
    if (bundle->empty()) {
        state.SkipWithError("no system CA bundle (ZAVO_BENCH_SYSTEM_CA; scripts/bench sets it)");
        return;
    }
    InstallBundle(*bundle);
    ContentionRounds &rounds =
        contention_rounds[(bundle == &test_ca ? "test_ca/" : "full_bundle/") + std::to_string(n)];
    for (auto _ : state) {
        Measure at_once, in_row;
        for (int k = 0; k < 2; k++) {
            if ((round + k) % 2 == 0)
                at_once = RunCallers(n, true);
            else
                in_row = RunCallers(n, false);
        }
        round++;
        if (at_once.seconds < 0 || in_row.seconds < 0) {
            state.SkipWithError("a caller failed");
            break;
        }
        state.SetIterationTime(at_once.seconds);
        state.counters["in_row_ms"] = in_row.seconds * 1e3;
        state.counters["x_in_row"] = at_once.seconds / in_row.seconds;
        state.counters["each_at_once"] = at_once.each_ms;
        state.counters["each_in_row"] = in_row.each_ms;
        state.counters["exchanges"] = at_once.exchanges;
        rounds.ratios.push_back(at_once.seconds / in_row.seconds);
        rounds.most_at_once = std::max(rounds.most_at_once, at_once.exchanges);
        rounds.most_in_row = std::max(rounds.most_in_row, in_row.exchanges);
    }
    InstallBundle(test_ca);
}

// Keeps each run's median (and, where asked for, minimum) time and counters,
// to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate)
                aggregates_[Key(r.run_name.function_name +
                                    (r.run_name.args.empty() ? "" : "/" + r.run_name.args),
                                r.aggregate_name)] = r;
    }
    double Median(const std::string &name) const { return Time(name, "median"); }
    double Time(const std::string &name, const std::string &aggregate) const
    {
        auto it = aggregates_.find(Key(name, aggregate));
        return it == aggregates_.end() ? 0 : it->second.GetAdjustedRealTime();
    }
    double Counter(const std::string &name, const std::string &counter,
                   const std::string &aggregate = "median") const
    {
        auto it = aggregates_.find(Key(name, aggregate));
        if (it == aggregates_.end())
            return 0;
        auto c = it->second.counters.find(counter);
        return c == it->second.counters.end() ? 0 : c->second.value;
    }

  private:
    static std::string Key(const std::string &name, const std::string &aggregate)
    {
        return name + " " + aggregate;
    }
    std::map<std::string, Run> aggregates_;
};

// The q-quantile (0..1) of v, interpolated between its two nearest ranks.
double Quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    double at = q * static_cast<double>(v.size() - 1);
    size_t low = static_cast<size_t>(at);
    size_t high = std::min(low + 1, v.size() - 1);
    return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

// Rounds of the library-against-libcurl comparison.
constexpr int kSendRounds = 21;

void SendRatio()
{
    if (send_ratios.empty())
        return;
    printf("ratio %-40s / %-32s = %.3f  (p10 %.3f, p90 %.3f; median of %zu rounds; goal <= "
           "1.05)\n",
           "https library send", "bare libcurl post", Quantile(send_ratios, 0.5),
           Quantile(send_ratios, 0.1), Quantile(send_ratios, 0.9), send_ratios.size());
}

void StoredKeyTable()
{
    for (const StoredKeyPair &p : stored_key_pairs) {
        if (p.ratios.empty())
            continue;
        printf("ratio %-40s / %-32s = %.3f  (p10 %.3f, p90 %.3f; median of %zu rounds; goal %s)\n",
               (std::string("stored key get, ") + p.name + " process").c_str(),
               "its bare twin reading the file", Quantile(p.ratios, 0.5), Quantile(p.ratios, 0.1),
               Quantile(p.ratios, 0.9), p.ratios.size(), p.goal);
        printf("      %-3s %.3f ms against %.3f ms; peak RSS %.1f MiB against %.1f MiB; %d shared "
               "objects mapped against %d\n",
               p.name, Quantile(p.library_ms, 0.5), Quantile(p.bare_ms, 0.5),
               static_cast<double>(p.library_rss_kib) / 1024,
               static_cast<double>(p.bare_rss_kib) / 1024, p.library_objects, p.bare_objects);
    }
}

// Rounds of each contention benchmark: 11, or ZAVO_BENCH_ROUNDS.
int ContentionRoundCount()
{
    const char *v = getenv("ZAVO_BENCH_ROUNDS");
    int n = v != nullptr ? atoi(v) : 0;
    return n > 0 ? n : 11;
}

// The contention figures: the medians of the times, and the median of each
// round's own ratio with its spread (the two sides of a round are close in
// time, so the ratio sees less of the machine's slow phases).
void ContentionTable(const RatioReporter &r)
{
    printf("\ncontention: N get-register callers on a keyless device, at once against one "
           "after another; times are medians of %d rounds in ms; x_in_row is the median of "
           "each round's ratio (p10, p90); each_: ms per caller after the first; exch: the "
           "most exchanges a round of each side made\n",
           ContentionRoundCount());
    printf("%-11s %3s %8s %8s | %6s %6s %6s | %7s %7s | %4s %4s\n", "CA", "N", "at_once", "in_row",
           "x_med", "p10", "p90", "each_at", "each_in", "at", "row");
    for (const char *ca : {"test_ca", "full_bundle"})
        for (int n : kContentionCallers) {
            std::string run = std::string(ca) + "/" + std::to_string(n);
            std::string name = "contention/" + run;
            auto it = contention_rounds.find(run);
            double at_once = r.Median(name), in_row = r.Counter(name, "in_row_ms");
            if (it == contention_rounds.end() || it->second.ratios.empty() || at_once <= 0 ||
                in_row <= 0)
                continue;
            const ContentionRounds &c = it->second;
            printf("%-11s %3d %8.1f %8.1f | %6.3f %6.3f %6.3f | %7.2f %7.2f | %4d %4d\n", ca, n,
                   at_once, in_row, Quantile(c.ratios, 0.5), Quantile(c.ratios, 0.1),
                   Quantile(c.ratios, 0.9), r.Counter(name, "each_at_once"),
                   r.Counter(name, "each_in_row"), c.most_at_once, c.most_in_row);
        }
    printf("goal: x_in_row <= 2 at N = 64, and exactly 1 exchange at the server either way\n");
}

}  // namespace

int main(int argc, char **argv)
{
    if (!zt::InSandbox()) {
        fprintf(stderr, "%s: runs only inside the device sandbox (scripts/bench)\n", argv[0]);
        return 2;
    }
    zt::ResetDevice(kDevice);
    PlanCpus();
    LoadBundles();
    // The server's threads keep the CPUs it starts on; everything else,
    // this process and the callers it starts, runs on the others.
    RunOn(cpu_plan.server);
    zt::server::Start();
    RunOn(cpu_plan.callers);
    zt::server::Reset();
    printf("reference server on CPUs %s, callers on CPUs %s\n", cpu_plan.server_text.c_str(),
           cpu_plan.callers_text.c_str());
    printf("CA bundles: test CA alone (%d certificate), full bundle (%d certificates)\n",
           Certificates(test_ca), Certificates(full_bundle));

    benchmark::RegisterBenchmark("https/library_vs_bare_curl", SendAgainstBare)
        ->Repetitions(kSendRounds)
        ->Iterations(1)
        ->UseManualTime()
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("mask/64KiB_reply_2KiB_body", MaskReply)
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("key/stored_get_processes", StoredKeyProcesses)
        ->Iterations(1)
        ->UseManualTime();
    for (const std::string *bundle : {&test_ca, &full_bundle})
        for (int n : kContentionCallers) {
            std::string name =
                std::string("contention/") + (bundle == &test_ca ? "test_ca" : "full_bundle");
            benchmark::RegisterBenchmark(name.c_str(), Contention, bundle)
                ->Arg(n)
                ->Repetitions(ContentionRoundCount())
                ->Iterations(1)
                ->UseManualTime()
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kMillisecond);
        }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\n");
    SendRatio();
    StoredKeyTable();
    ContentionTable(reporter);
    zt::server::Stop();
    return 0;
}
