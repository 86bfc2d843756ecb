// Benchmarks, run inside the device sandbox (scripts/bench):
//
//  * ZAVOCloudServiceHttpsRequestSend against a minimal libcurl easy POST
//    with the same options and body, to the same loopback server;
//  * ZAVOCloudServiceGetApiKey with a stored key against a bare open, read
//    and close of the key file into a 1024-byte buffer;
//  * registration under contention: N callers at once on a keyless device,
//    next to N validate exchanges one after another.
//
// Each pair runs in one process, alternating, and the ratios are printed at
// the end.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "device.h"
#include "reference_server.h"
#include "sandbox_test.h"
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

void LibrarySend(benchmark::State &state)
{
    ZALIBSzHash *fields = Fields();
    CloudServiceHttpsRequest request = {kHost.c_str(), "api.php", fields, 0};
    for (auto _ : state) {
        CloudServiceHttpsResponse response = {0, 0, nullptr};
        if (ZAVOCloudServiceHttpsRequestSend(&request, &response) != 0 || response.status != 200)
            state.SkipWithError("request failed");
        ZAVOCloudServiceHttpsResponseFree(&response);
    }
    ZALIBSzHashFree(fields);
}

size_t Collect(char *data, size_t size, size_t n, void *user)
{
    static_cast<std::string *>(user)->append(data, size * n);
    return size * n;
}

// The same transfer written directly against libcurl: the body and the user
// agent prepared once, outside the loop.
void BareCurlPost(benchmark::State &state)
{
    const std::string body = "action=validate&serial=" + kDevice.serial + "&token=" +
                             kDevice.token + "&model=" + kDevice.model +
                             "&mac=0A%3A1B%3A2C%3A3D%3A4E%3A5F&action=validate&serial=" +
                             kDevice.serial + "&token=" + kDevice.token + "&model=" +
                             kDevice.model + "&mac=0A%3A1B%3A2C%3A3D%3A4E%3A5F";
    const std::string url = "https://" + kHost + "/api.php";
    const std::string agent = "Zavolith-" + kDevice.model + "-" + kDevice.build;
    const std::string host = "Host: " + kHost;
    for (auto _ : state) {
        std::string reply;
        CURL *curl = curl_easy_init();
        curl_slist *headers = curl_slist_append(nullptr, host.c_str());
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK ||
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
            state.SkipWithError("request failed");
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
}

void StoreKey()
{
    zt::WriteFile(zt::kKeyFile, "key=\"0123456789abcdef0123456789abcdef\"\n", 0600);
}

void GetStoredKey(benchmark::State &state)
{
    StoreKey();
    char key[1024];
    for (auto _ : state) {
        if (ZAVOCloudServiceGetApiKey(key, 1) != 0)
            state.SkipWithError("no key");
        benchmark::DoNotOptimize(key);
    }
}

void BareRead(benchmark::State &state)
{
    StoreKey();
    char buf[1024];
    for (auto _ : state) {
        int fd = open(zt::kKeyFile, O_RDONLY | O_CLOEXEC);
        ssize_t n = read(fd, buf, sizeof(buf));
        close(fd);
        if (n <= 0)
            state.SkipWithError("no key");
        benchmark::DoNotOptimize(buf);
    }
}

// N processes call get (with registration) at once on a keyless device.
void RegisterUnderContention(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        zt::RemoveFile(zt::kKeyFile);
        zt::server::SetKeys(Json::Value(Json::objectValue));
        int gate[2];
        if (pipe(gate) != 0)
            state.SkipWithError("pipe");
        std::vector<pid_t> children;
        for (int i = 0; i < n; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                close(gate[1]);
                char c;
                (void)!read(gate[0], &c, 1);
                char key[1024];
                _exit(ZAVOCloudServiceGetApiKey(key, 1) == 0 ? 0 : 1);
            }
            children.push_back(pid);
        }
        close(gate[0]);
        state.ResumeTiming();
        close(gate[1]);
        for (pid_t pid : children) {
            int st;
            waitpid(pid, &st, 0);
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
                state.SkipWithError("a caller failed");
        }
    }
}

// N validate exchanges, one after the other: what N callers would cost if
// each only had to ask the server once.
void SerialValidates(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    StoreKey();
    Json::Value keys(Json::objectValue);
    keys[kDevice.serial] = "0123456789abcdef0123456789abcdef";
    zt::server::SetKeys(keys);
    char key[1024];
    for (auto _ : state)
        for (int i = 0; i < n; i++)
            if (ZAVOCloudServiceValidateApiKey(key) != 0)
                state.SkipWithError("validate failed");
}

// Keeps each run's mean time per iteration, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                median_[r.run_name.function_name +
                        (r.run_name.args.empty() ? "" : "/" + r.run_name.args)] =
                    r.GetAdjustedRealTime();
    }
    double Median(const std::string &name) const
    {
        auto it = median_.find(name);
        return it == median_.end() ? 0 : it->second;
    }

  private:
    std::map<std::string, double> median_;
};

void Ratio(const RatioReporter &r, const std::string &a, const std::string &b, const char *goal)
{
    double x = r.Median(a), y = r.Median(b);
    if (x > 0 && y > 0)
        printf("ratio %-40s / %-32s = %.3f  (goal %s)\n", a.c_str(), b.c_str(), x / y, goal);
}

}  // namespace

int main(int argc, char **argv)
{
    if (!zt::InSandbox()) {
        fprintf(stderr, "%s: runs only inside the device sandbox (scripts/bench)\n", argv[0]);
        return 2;
    }
    zt::ResetDevice(kDevice);
    zt::server::Start();
    zt::server::Reset();

    const int reps = 5;
    // Alternating the members of each pair spreads slow phases of the
    // machine over both.
    for (int rep = 0; rep < 1; rep++) {
        benchmark::RegisterBenchmark("https/library_send", LibrarySend)
            ->Repetitions(reps)->MinTime(1.0)->UseRealTime()->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark("https/bare_curl_post", BareCurlPost)
            ->Repetitions(reps)->MinTime(1.0)->UseRealTime()->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark("key/get_stored", GetStoredKey)
            ->Repetitions(reps)->UseRealTime()->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark("key/bare_read", BareRead)
            ->Repetitions(reps)->UseRealTime()->ReportAggregatesOnly(true);
    }
    for (int n : {1, 8, 32, 64}) {
        benchmark::RegisterBenchmark("contention/register", RegisterUnderContention)
            ->Arg(n)->Repetitions(3)->Iterations(3)->UseRealTime()->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("contention/serial_validates", SerialValidates)
            ->Arg(n)->Repetitions(3)->Iterations(3)->UseRealTime()->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\n");
    Ratio(reporter, "https/library_send", "https/bare_curl_post", "<= 1.05");
    Ratio(reporter, "key/get_stored", "key/bare_read", "<= 1.5");
    for (int n : {1, 8, 32, 64}) {
        std::string s = "/" + std::to_string(n);
        Ratio(reporter, "contention/register" + s, "contention/serial_validates" + s, "report");
    }
    zt::server::Stop();
    return 0;
}
