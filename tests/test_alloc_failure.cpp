// Allocation failure: each main scenario is run again and again with its
// first, second, third ... allocation failing (through the failmalloc
// preload), until a run passes with no failure injected.  Every run must end
// without a crash, without a leak, and with either the correct result or a
// failure result that leaves the key file unchanged.
//
// The normal suite fails every allocation up to 400 and every 7th after
// that; with ZAVO_LONG_TESTS=1 every single one.
#include <dlfcn.h>
#include <malloc.h>
#include <openssl/err.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "sandbox_test.h"
#include "zavocloudservice.h"

namespace zt {
namespace {

using ArmFn = void (*)(long);
using DisarmFn = long (*)(int *);

const std::string kHost = ZAVO_TEST_API_HOST;

class AllocFailureTest : public SandboxTest {
  protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        arm_ = reinterpret_cast<ArmFn>(dlsym(RTLD_DEFAULT, "failmalloc_arm"));
        disarm_ = reinterpret_cast<DisarmFn>(dlsym(RTLD_DEFAULT, "failmalloc_disarm"));
        ASSERT_NE(arm_, nullptr) << "run with LD_PRELOAD=libfailmalloc.so";
        ASSERT_NE(disarm_, nullptr);
        const char *v = getenv("ZAVO_LONG_TESTS");
        every_ = v != nullptr && strcmp(v, "1") == 0;
    }

    // Runs `scenario` with allocation n failing for n = 1, 2, ... until a run
    // injects no failure; `check` judges each run's outcome (n 0: no failure).
    void Sweep(const std::function<void()> &setup, const std::function<int()> &scenario,
               const std::function<void(long, int)> &check)
    {
        // Warm-up: libcurl's and OpenSSL's once-per-process set-up is done
        // and kept by the first transfers, and is not a leak.  OpenSSL also
        // keeps the text of a thread's last errors in buffers it allocates
        // once and then reuses: filling its whole queue once makes it
        // allocate them all before the counting starts.
        for (int i = 0; i < 64; i++)
            ERR_raise_data(ERR_LIB_USER, 1, "%s", std::string(512, 'w').c_str());
        ERR_clear_error();
        for (int i = 0; i < 2; i++) {
            setup();
            check(0, scenario());
        }
        long runs = 0, failed_allocations = 0;
        for (long n = 1;; n += (every_ || n < 400) ? 1 : 7) {
            setup();
            arm_(n);
            int rc = scenario();
            // A failure leaves its record in OpenSSL's per-thread error
            // queue, which OpenSSL empties at its next use: not a leak.
            ERR_clear_error();
            int injected = 0;
            disarm_(&injected);
            std::string leaked_blocks;
            long leaked = Leaks(&leaked_blocks);
            runs++;
            if (!injected) {
                check(0, rc);
                EXPECT_EQ(leaked, 0) << "no failure injected:" << leaked_blocks;
                break;
            }
            failed_allocations++;
            check(n, rc);
            EXPECT_EQ(leaked, 0) << "allocation " << n << " failed, blocks leaked:" << leaked_blocks;
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "stopped at allocation " << n;
                break;
            }
            ASSERT_LT(n, 1000000) << "the scenario never ends without a failure";
        }
        Logs();
        printf("  %ld runs, %ld with an allocation failing\n", runs, failed_allocations);
    }

    // The blocks of the last armed run still live, less OpenSSL's own: it
    // keeps what it fetched in a process-wide cache, also when a failure
    // cut a set-up short, and frees it at exit.  Everything the library,
    // libcurl, jsoncpp, the C++ runtime or the C library allocated counts.
    static long Leaks(std::string *description)
    {
        using LiveFn = long (*)(void **, void **, long);
        auto live = reinterpret_cast<LiveFn>(dlsym(RTLD_DEFAULT, "failmalloc_live"));
        static void *blocks[4096], *callers[4096];
        long n = live(blocks, callers, 4096), leaks = 0;
        for (long i = 0; i < n; i++) {
            Dl_info info{};
            std::string object = dladdr(callers[i], &info) && info.dli_fname ? info.dli_fname : "?";
            if (object.find("libcrypto.so") != std::string::npos ||
                object.find("libssl.so") != std::string::npos)
                continue;
            leaks++;
            size_t size = malloc_usable_size(blocks[i]);
            const unsigned char *p = static_cast<const unsigned char *>(blocks[i]);
            *description += "\n  " + std::to_string(size) + " bytes from " + object + " (" +
                            (info.dli_sname ? info.dli_sname : "?") + "): ";
            for (size_t j = 0; j < size && j < 40; j++)
                *description += (p[j] >= 32 && p[j] < 127) ? static_cast<char>(p[j]) : '.';
        }
        return leaks;
    }

    std::string ServerKey() { return server::Keys()[id_.serial].asString(); }
    std::string KeyLine(const std::string &key) { return "key=\"" + key + "\"\n"; }

    void StoreKey(const std::string &key, bool server_knows)
    {
        WriteFile(kKeyFile, KeyLine(key), 0600);
        Json::Value keys(Json::objectValue);
        if (server_knows)
            keys[id_.serial] = key;
        server::SetKeys(keys);
    }

    char key_[1024];

  private:
    ArmFn arm_ = nullptr;
    DisarmFn disarm_ = nullptr;
    bool every_ = false;
};

TEST_F(AllocFailureTest, GetWithRegistration)
{
    Sweep(
        [&] {
            RemoveFile(kKeyFile);
            server::SetKeys(Json::Value(Json::objectValue));
        },
        [&] { return ZAVOCloudServiceGetApiKey(key_, 1); },
        [&](long n, int rc) {
            std::string file = ReadFile(kKeyFile);
            if (n == 0 || rc == 0) {
                ASSERT_EQ(rc, 0) << n;
                EXPECT_EQ(key_, ServerKey()) << n;
                // Stored, or (the store failed) still empty: never another key.
                EXPECT_TRUE(file == KeyLine(key_) || (n != 0 && file.empty())) << n << ": " << file;
            } else {
                EXPECT_STREQ(key_, "") << n;
                EXPECT_EQ(file, "") << n;
            }
            EXPECT_EQ(LockSemaphoreCount(), 1) << n;
        });
}

TEST_F(AllocFailureTest, ValidateAStoredKey)
{
    Sweep([&] { StoreKey("stored-key-alloc-1", true); },
          [&] { return ZAVOCloudServiceValidateApiKey(key_); },
          [&](long n, int rc) {
              if (n == 0) {
                  ASSERT_EQ(rc, 0);
              }
              // A server that cannot be asked leaves the key in force (0); an
              // allocation the operation itself needs fails it (-1).
              EXPECT_TRUE(rc == 0 || rc == -1) << n;
              if (rc == 0) {
                  EXPECT_STREQ(key_, "stored-key-alloc-1") << n;
              }
              EXPECT_EQ(ReadFile(kKeyFile), KeyLine("stored-key-alloc-1")) << n;
          });
    Secret("stored-key-alloc-1");
}

TEST_F(AllocFailureTest, RegisterAfterARejection)
{
    const std::string old_key = "rejected-key-alloc-2";
    Secret(old_key);
    Sweep([&] { StoreKey(old_key, false); }, [&] { return ZAVOCloudServiceRegisterApiKey(key_); },
          [&](long n, int rc) {
              std::string file = ReadFile(kKeyFile);
              std::string issued = ServerKey();
              if (n == 0) {
                  ASSERT_EQ(rc, 0);
                  EXPECT_EQ(key_, issued);
                  EXPECT_EQ(file, KeyLine(issued));
              } else if (rc == 0) {
                  // Either the validate exchange failed, which keeps the old
                  // key, or the new key is stored.
                  bool kept = key_ == old_key && file == KeyLine(old_key);
                  bool renewed = key_ == issued && file == KeyLine(issued);
                  EXPECT_TRUE(kept || renewed) << n << ": " << key_ << " / " << file;
              } else {
                  EXPECT_EQ(file, KeyLine(old_key)) << n;
              }
              EXPECT_EQ(LockSemaphoreCount(), 1) << n;
          });
}

// A stored key that the server accepts is never thrown away for want of
// memory: at no failing allocation does a register request go out or the key
// file change, and every validate request carries the key (one without it
// would be rejected, and a register would follow).  Also with a key file too
// large for the getter's one read, which it reads line by line with
// allocations of its own: a read that fails is no absent key.
TEST_F(AllocFailureTest, RegisterKeepsAKeyTheServerAccepts)
{
    const std::string key = "accepted-key-alloc-4";
    Secret(key);
    const size_t filler_size = 5000 - KeyLine(key).size();
    std::string filler;
    for (int i = 0; filler.size() + 40 < filler_size; i++)
        filler += "filler" + std::to_string(i) + "=\"0123456789abcdef\"\n";
    filler += std::string(filler_size - filler.size() - 1, '#') + "\n";
    for (const std::string &before : {std::string(), filler}) {
        const std::string content = before + KeyLine(key);
        if (!before.empty()) {
            ASSERT_EQ(content.size(), 5000u);
        }
        for (bool through_get : {false, true}) {
            Sweep(
                [&] {
                    server::Reset();
                    StoreKey(key, true);
                    WriteFile(kKeyFile, content, 0600);
                },
                [&] {
                    return through_get ? ZAVOCloudServiceGetApiKey(key_, 1)
                                       : ZAVOCloudServiceRegisterApiKey(key_);
                },
                [&](long n, int rc) {
                    EXPECT_EQ(ReadFile(kKeyFile), content) << n;
                    for (const auto &r : server::Requests()) {
                        EXPECT_EQ(r.Field("action"), "validate") << n;
                        EXPECT_EQ(r.Field("key"), key) << n;
                    }
                    if (n == 0 || rc == 0) {
                        EXPECT_EQ(rc, 0) << n;
                        EXPECT_EQ(key_, key) << n;
                    }
                    if (!through_get) {
                        EXPECT_EQ(LockSemaphoreCount(), 1) << n;
                    }
                });
        }
    }
}

// The key file's setter alone, every allocation: a failure reported means
// the old file, a success the new one (a store once reported a failure
// after its rename had already put the new key in place).
TEST_F(AllocFailureTest, StoreAKey)
{
    const std::string old_line = "other=\"1\"\nkey=\"old-key-alloc-3\"\n";
    const std::string new_line = "other=\"1\"\nkey=\"new-key-alloc-3\"\n";
    Sweep([&] { WriteFile(kKeyFile, old_line, 0600); },
          [&] { return ZALIBFileSetKeyValue(kKeyFile, "key", "new-key-alloc-3", "%s=\"%s\"\n"); },
          [&](long n, int rc) {
              EXPECT_EQ(ReadFile(kKeyFile), rc == 0 ? new_line : old_line) << n << " rc " << rc;
              if (n == 0) {
                  EXPECT_EQ(rc, 0);
              }
              EXPECT_EQ(Shell("ls -a /etc | grep -q application_key.conf.tmp"), 1) << n;
          });
}

// The same through a symbolic link (the store resolves it and writes
// beside the final file) and over a bind-mounted key file (rewritten in
// place): every allocation comes before the file is touched.
TEST_F(AllocFailureTest, StoreAKeyThroughALinkAndInPlace)
{
    const std::string old_line = "other=\"1\"\nkey=\"old-key-alloc-4\"\n";
    const std::string new_line = "other=\"1\"\nkey=\"new-key-alloc-4\"\n";
    const std::string stored = "/run/persist/key.conf";
    for (bool mounted : {false, true}) {
        ASSERT_EQ(Shell("rm -rf /run/persist && mkdir -p /run/persist"), 0);
        RemoveFile(kKeyFile);
        WriteFile(stored, old_line, 0600);
        // Unmounted again however the sweep ends.
        struct Unmount {
            bool armed = false;
            ~Unmount()
            {
                if (armed) {
                    EXPECT_EQ(Shell(std::string("umount ") + kKeyFile), 0);
                }
            }
        } unmount;
        if (mounted) {
            WriteFile(kKeyFile, "");
            ASSERT_EQ(Shell("mount --bind " + stored + " " + kKeyFile), 0);
            unmount.armed = true;
        } else {
            ASSERT_EQ(symlink(stored.c_str(), kKeyFile), 0);
        }
        struct stat before;
        ASSERT_EQ(stat(stored.c_str(), &before), 0);
        Sweep([&] { WriteFile(stored, old_line, 0600); },
              [&] {
                  return ZALIBFileSetKeyValue(kKeyFile, "key", "new-key-alloc-4", "%s=\"%s\"\n");
              },
              [&](long n, int rc) {
                  EXPECT_EQ(ReadFile(stored), rc == 0 ? new_line : old_line) << n << " rc " << rc;
                  if (n == 0) {
                      EXPECT_EQ(rc, 0);
                  }
                  struct stat now;
                  EXPECT_EQ(stat(stored.c_str(), &now), 0);
                  if (mounted) {
                      EXPECT_EQ(now.st_ino, before.st_ino) << n;
                  } else {
                      EXPECT_EQ(Shell(std::string("test -L ") + kKeyFile), 0) << n;
                  }
                  EXPECT_EQ(Shell("ls -a /etc /run/persist | grep -q 'key.conf.tmp'"), 1) << n;
              });
    }
    RemoveFile(kKeyFile);
    Shell("rm -rf /run/persist");
}

TEST_F(AllocFailureTest, ARequestWithAReplyBody)
{
    ZALIBSzHash *fields = ZALIBSzHashAlloc(8);
    for (const char *f : {"action", "serial", "token", "model", "mac"})
        ZALIBSzHashSetValue(&fields, f, "v");
    ZALIBSzHashSetValue(&fields, "action", "validate");
    CloudServiceHttpsRequest request = {kHost.c_str(), "api.php", fields, 0};
    static char body[256];
    static long status;
    static bool had_body;
    Sweep([] {},
          [&] {
              CloudServiceHttpsResponse response = {0, 0, nullptr};
              int rc = ZAVOCloudServiceHttpsRequestSend(&request, &response);
              status = response.status;
              had_body = response.body != nullptr;
              snprintf(body, sizeof(body), "%s", had_body ? response.body : "");
              ZAVOCloudServiceHttpsResponseFree(&response);
              return rc;
          },
          [&](long n, int rc) {
              const std::string reply = "{\"errno\": 2, \"error\": \"no key\"}";
              if (n == 0) {
                  ASSERT_EQ(rc, 0);
                  EXPECT_EQ(status, 200);
                  EXPECT_EQ(body, reply);
                  return;
              }
              if (rc == -1)
                  return;  // nothing sent
              ASSERT_EQ(rc, 0) << n;
              if (status == 200) {  // the reply, or its copy failed
                  EXPECT_TRUE(body == reply || !had_body) << n << ": " << body;
              } else {  // the transfer failed
                  EXPECT_TRUE(status == 0 && (std::string(body) == "badnetwork" || !had_body))
                      << n << ": " << status << " " << body;
              }
          });
    ZALIBSzHashFree(fields);
}

}  // namespace
}  // namespace zt
