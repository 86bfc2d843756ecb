// Peak memory of a large reply, run inside the device sandbox
// (scripts/bench): a 64 MiB body fetched with ZAVOCloudServiceHttpsRequestSend,
// and for comparison with a bare libcurl POST that throws the body away.
//
// Each is measured in a fresh process (this program run again with
// --measure), as a service would be: one small transfer first, so that
// libcurl's and OpenSSL's once-per-process set-up is part of the baseline;
// then the kernel's peak-RSS mark is reset, the large transfer made and the
// new peak read.  The figure is the peak over that baseline, divided by the
// body's size (goal for the library: at most 1.2).
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device.h"
#include "process.h"
#include "reference_server.h"
#include "sandbox_test.h"
#include "zavocloudservice.h"

namespace {

const std::string kHost = ZAVO_TEST_API_HOST;
constexpr size_t kBodySize = 64u << 20;

long StatusKb(const char *field)
{
    std::string status = zt::ReadFile("/proc/self/status");
    size_t pos = status.find(field);
    return pos == std::string::npos ? -1 : atol(status.c_str() + pos + strlen(field) + 1);
}

void ResetPeak()
{
    FILE *fp = fopen("/proc/self/clear_refs", "w");
    if (fp != nullptr) {
        fputs("5", fp);
        fclose(fp);
    }
}

// The library's client: the body is kept, as every caller gets it.
long LibraryTransfer(const char *action, size_t *got)
{
    ZALIBSzHash *fields = ZALIBSzHashAlloc(8);
    for (const char *f : {"serial", "token", "model", "mac"})
        ZALIBSzHashSetValue(&fields, f, "v");
    ZALIBSzHashSetValue(&fields, "action", action);
    CloudServiceHttpsRequest request = {kHost.c_str(), "api.php", fields, 0};
    CloudServiceHttpsResponse response = {0, 0, nullptr};
    int rc = ZAVOCloudServiceHttpsRequestSend(&request, &response);
    *got = rc == 0 && response.status == 200 && response.body ? strlen(response.body) : 0;
    long peak = StatusKb("VmHWM:");
    ZAVOCloudServiceHttpsResponseFree(&response);
    ZALIBSzHashFree(fields);
    return peak;
}

size_t Discard(char *, size_t size, size_t n, void *user)
{
    *static_cast<size_t *>(user) += size * n;
    return size * n;
}

// libcurl alone, the body counted and dropped: what a transfer costs.
long BareTransfer(const char *action, size_t *got)
{
    std::string body = std::string("action=") + action + "&serial=v&token=v&model=v&mac=v";
    std::string url = "https://" + kHost + "/api.php";
    *got = 0;
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, got);
    curl_easy_perform(curl);
    long peak = StatusKb("VmHWM:");
    curl_easy_cleanup(curl);
    return peak;
}

int Measure(const std::string &mode)
{
    auto transfer = mode == "library" ? LibraryTransfer : BareTransfer;
    size_t got = 0;
    transfer("validate", &got);
    ResetPeak();
    long baseline = StatusKb("VmRSS:");
    long peak = transfer("large", &got);
    if (got != kBodySize) {
        fprintf(stderr, "%s: got %zu bytes of %zu\n", mode.c_str(), got, kBodySize);
        return 1;
    }
    printf("%ld %ld\n", baseline, peak);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--measure") == 0)
        return Measure(argv[2]);
    if (!zt::InSandbox()) {
        fprintf(stderr, "%s: runs only inside the device sandbox (scripts/bench)\n", argv[0]);
        return 2;
    }
    zt::ResetDevice();
    zt::server::Start();
    zt::server::Reset();
    int failed = 0;
    for (const char *mode : {"library", "bare_curl_discarding"}) {
        {
            Json::Value reply = zt::server::Reply(200, std::string(kBodySize, 'm'));
            reply["when"]["action"] = "large";
            zt::server::Push(reply);
        }
        zt::Process child({"/proc/self/exe", "--measure", mode});
        zt::Process::Result r = child.Finish();
        long baseline = 0, peak = 0;
        if (!r.Exited(0) || sscanf(r.out.c_str(), "%ld %ld", &baseline, &peak) != 2) {
            fprintf(stderr, "%s: the measuring process failed\n", mode);
            failed = 1;
            continue;
        }
        double over = (peak - baseline) * 1024.0;
        printf("memory/%-22s body %zu MiB, baseline %.1f MiB, peak %.1f MiB, "
               "peak over baseline %.1f MiB = %.3f x the body%s\n",
               mode, kBodySize >> 20, baseline / 1024.0, peak / 1024.0, over / (1 << 20),
               over / kBodySize, strcmp(mode, "library") == 0 ? "  (goal <= 1.2)" : "");
    }
    zt::server::Stop();
    return failed;
}
