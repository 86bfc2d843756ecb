// The exported HTTPS client against the reference server in the sandbox:
// what reaches the wire, how every outcome is reported, and the limits.
#include <syslog.h>

#include <cctype>
#include <cstdio>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "sandbox_test.h"
#include "zavocloudservice.h"

namespace zt {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Serves as the default host of Send() and as the expected Host header; its length also counts
// toward the URL limit tested further down.
const std::string kHost = ZAVO_TEST_API_HOST;

// Lets a unique_ptr release the hash through the library's own free function, also when a failed
// ASSERT leaves a test early.
struct HashDeleter {
    void operator()(ZALIBSzHash *h) const { ZALIBSzHashFree(h); }
};
using HashPtr = std::unique_ptr<ZALIBSzHash, HashDeleter>;

// The setter takes the address of h and so may change the pointer. The raw pointer is therefore
// wrapped only after the last field is set; a HashPtr made earlier could be left holding a stale
// one. An empty list gives an allocated hash without entries, which is not the same case as a null
// hash.
HashPtr MakeHash(const Fields &fields)
{
    ZALIBSzHash *h = ZALIBSzHashAlloc(4);
    for (const auto &f : fields)
        ZALIBSzHashSetValue(&h, f.first.c_str(), f.second.c_str());
    return HashPtr(h);
}

// The order is part of the contract: the client writes these five fields first in this order
// whatever the hash holds, and tests pick fields by index (1 is the serial). The colons in the mac
// make every form body exercise the encoding.
Fields Required()
{
    return {{"action", "register"}, {"serial", "ZV0123456789"}, {"token", "tk1"},
            {"model", "ZV-220j"}, {"mac", "0A:1B:2C:3D:4E:5F"}};
}

// Percent-encoding as the form carries it: every byte but an ASCII letter,
// a digit, "-", ".", "_" and "~" as "%" and two upper-case hex digits.
std::string Encode(const std::string &value)
{
    std::string out;
    // Unsigned, because isalnum() is undefined for negative values and a sign-extended byte would
    // print wrongly: 0xC3 as a negative char would format as FFFFFFC3 and be cut to "%FF" by the
    // buffer instead of giving "%C3".
    for (unsigned char c : value) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for "%", two digits and the terminating NUL.
            char hex[4];
            snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Builds the expected form text independently of the client. Names go in as they are and only
// values are encoded, so {"a", "b c"}, {"d", ""} becomes "a=b%20c&d=".
std::string Pairs(const Fields &fields)
{
    std::string out;
    for (const auto &f : fields)
        out += (out.empty() ? "" : "&") + f.first + "=" + Encode(f.second);
    return out;
}

// Holds one response for the whole test. Send() releases the previous result before each request
// and TearDown() releases the last one, so test bodies may send in a loop without freeing
// anything.
class HttpsRequestTest : public SandboxTest {
  protected:
    void TearDown() override
    {
        ZAVOCloudServiceHttpsResponseFree(&response_);
        SandboxTest::TearDown();
    }

    // Returns the client's own result code. Zero does not mean that the transfer worked: a failed
    // one also returns 0 and is told apart by the body and the status.
    int Send(const Fields &fields, const std::string &host = kHost,
             const std::string &path = "api.php", int verbose = 0)
    {
        HashPtr hash = MakeHash(fields);
        // The record only borrows its pointers. The host, path and hash live until this function
        // returns, which covers the call; the hash is gone afterwards, while response_ stays for
        // the checks.
        CloudServiceHttpsRequest request = {host.c_str(), path.c_str(), hash.get(), verbose};
        // Clears body and status too, so that a case cannot pass on values left by the one before
        // it.
        ZAVOCloudServiceHttpsResponseFree(&response_);
        return ZAVOCloudServiceHttpsRequestSend(&request, &response_);
    }

    // Gives a null body a printable form that differs from an empty one, since the client returns
    // both.
    std::string Body() const { return response_.body ? response_.body : "(null)"; }

    CloudServiceHttpsResponse response_ = {0, 0, nullptr};
};

TEST_F(HttpsRequestTest, NullRecordsAreRefusedWithoutSideEffects)
{
    HashPtr hash = MakeHash(Required());
    CloudServiceHttpsRequest request = {kHost.c_str(), "api.php", hash.get(), 1};
    // A stack array, so a refusal that freed or replaced the body would show. The check further
    // down compares the pointer, not the text.
    char sentinel[] = "untouched";
    CloudServiceHttpsResponse response = {5, 77, sentinel};

    // The error code is cleared before each call, so that the 0x0D00 read afterwards must come
    // from that call and not from an earlier one.
    ZALIBErrSet(0);
    EXPECT_EQ(ZAVOCloudServiceHttpsRequestSend(nullptr, &response), -1);
    EXPECT_EQ(ZALIBErrGet(), 0x0D00);
    ZALIBErrSet(0);
    EXPECT_EQ(ZAVOCloudServiceHttpsRequestSend(&request, nullptr), -1);
    EXPECT_EQ(ZALIBErrGet(), 0x0D00);
    // A request without its host or its path names no resource.
    const CloudServiceHttpsRequest partial[] = {{nullptr, "api.php", hash.get(), 1},
                                                {kHost.c_str(), nullptr, hash.get(), 1}};
    for (const CloudServiceHttpsRequest &p : partial) {
        ZALIBErrSet(0);
        EXPECT_EQ(ZAVOCloudServiceHttpsRequestSend(&p, &response), -1) << (p.host ? "path" : "host");
        EXPECT_EQ(ZALIBErrGet(), 0x0D00);
    }

    EXPECT_EQ(response.status, 77);
    EXPECT_EQ(response.body, sentinel);
    EXPECT_EQ(response.reserved, 5);
    // The requests above ask for verbose logging, so the silence is not due to the flag being off.
    EXPECT_TRUE(Logs().empty());
    EXPECT_TRUE(server::Requests().empty());
}

TEST_F(HttpsRequestTest, PostsTheFormWithTheDeviceHeaders)
{
    Fields fields = Required();
    fields.push_back({"key", "k-1"});
    ASSERT_EQ(Send(fields), 0);
    EXPECT_EQ(response_.status, 200);

    auto requests = server::Requests();
    ASSERT_EQ(requests.size(), 1u);
    const Request &r = requests[0];
    EXPECT_EQ(r.listener, "127.0.0.1:443");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api.php");
    // The five required fields in their fixed order, then every field of the
    // hash again in insertion order; nothing before, between or after.
    EXPECT_EQ(r.body, Pairs(Required()) + "&" + Pairs(fields));
    EXPECT_EQ(r.Header("User-Agent"), "Zavolith-" + id_.model + "-" + id_.build);
    EXPECT_EQ(r.HeaderCount("Host"), 1);
    EXPECT_EQ(r.Header("Host"), kHost);
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_TRUE(Logs().empty());
}

TEST_F(HttpsRequestTest, ValuesArePercentEncodedAndNamesAreNot)
{
    struct Case {
        std::string value, encoded;
    } cases[] = {
        {"a b", "a%20b"},       {"a&b=c", "a%26b%3Dc"},  {"0A:1B", "0A%3A1B"},
        {"-._~", "-._~"},       {"", ""},                {"+/?#%", "%2B%2F%3F%23%25"},
        {"\xc3\xa9\n", "%C3%A9%0A"},
    };
    for (const Case &c : cases) {
        server::Reset();
        Fields fields = Required();
        fields[1].second = c.value;
        fields.push_back({"x.y_z", c.value});
        ASSERT_EQ(Send(fields), 0) << c.value;
        auto requests = server::Requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::string &body = requests[0].body;
        // The leading "&" and the trailing one pin the whole value. The first match must start at
        // 15, the length of "action=register"; the second, found from the end, is the copy written
        // from the hash.
        std::string serial = "&serial=" + c.encoded + "&";
        EXPECT_EQ(body.find(serial), std::string("action=register").size()) << body;
        EXPECT_NE(body.rfind(serial), body.find(serial)) << body;
        // The extra field is the last one in the hash, so it must end the body. With an empty
        // value the body ends in "=".
        std::string tail = "&x.y_z=" + c.encoded;
        EXPECT_EQ(body.substr(body.size() - tail.size()), tail) << body;
        // What the server decodes is what was put in.
        EXPECT_EQ(requests[0].Field("serial"), c.value);
    }
}

TEST_F(HttpsRequestTest, AMissingRequiredFieldSendsNothingAndLogsNothing)
{
    for (size_t drop = 0; drop < 5; drop++) {
        Fields fields = Required();
        // Copied before the erase, which shifts the later fields down into this position.
        std::string name = fields[drop].first;
        fields.erase(fields.begin() + static_cast<long>(drop));
        // Keeps the hash at five entries, so the refusal must come from the missing name and not
        // from the number of fields.
        fields.push_back({"extra", "1"});
        EXPECT_EQ(Send(fields), -1) << name;
        EXPECT_TRUE(Logs().empty()) << name;
    }
    EXPECT_TRUE(server::Requests().empty());
}

TEST_F(HttpsRequestTest, AnEmptyOrMissingHashIsLoggedWithThePlatformCode)
{
    // An allocated hash without entries is reported as 0x0300, the null pointer below as 0x0100.
    // Both are logged although verbose is 0.
    EXPECT_EQ(Send({}), -1);
    auto lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_ERR, "no key in the hash, ERR=[0x0300]"), 1) << Describe(lines);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].source, "https_request");

    // Filled in by hand because Send() passes a hash even for an empty list.
    CloudServiceHttpsRequest request = {kHost.c_str(), "api.php", nullptr, 0};
    EXPECT_EQ(ZAVOCloudServiceHttpsRequestSend(&request, &response_), -1);
    lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_ERR, "no key in the hash, ERR=[0x0100]"), 1) << Describe(lines);
    EXPECT_TRUE(server::Requests().empty());
}

TEST_F(HttpsRequestTest, RepliesMapToStatusAndBody)
{
    struct Case {
        int status;
        // The case with a NUL gives its length explicitly, or the string would already end at "ab"
        // here and the server would not send all five bytes. White space is trimmed at both ends:
        // a blank reply becomes an empty string, while a reply without any bytes leaves the body
        // null. Any status here other than 200, even 201, replaces the body with "badsys".
        std::string body;
        const char *expect_body;  // nullptr: body stays null
    } cases[] = {
        {200, " \t{\"errno\":0}\r\n ", "{\"errno\":0}"},
        {200, "", nullptr},
        {200, std::string("ab\0cd", 5), "ab"},
        {200, "   ", ""},
        {404, "{\"errno\":0}", "badsys"},
        {500, "", "badsys"},
        {201, "created", "badsys"},
    };
    for (const Case &c : cases) {
        server::Reset();
        server::Push(server::Reply(c.status, c.body));
        ASSERT_EQ(Send(Required()), 0) << c.status << " " << c.body;
        EXPECT_EQ(response_.status, c.status);
        if (c.expect_body == nullptr)
            EXPECT_EQ(response_.body, nullptr);
        else
            EXPECT_EQ(Body(), c.expect_body) << c.status;
        EXPECT_TRUE(Logs().empty());
    }
}

TEST_F(HttpsRequestTest, RedirectsAreNotFollowed)
{
    for (int status : {301, 302, 307}) {
        server::Reset();
        Json::Value reply = server::Reply(status, "");
        // Points back at the same host, so a client that followed it would show up as a second
        // request.
        reply["headers"]["Location"] = "https://" + kHost + "/elsewhere.php";
        server::Push(reply);
        ASSERT_EQ(Send(Required()), 0);
        EXPECT_EQ(response_.status, status);
        EXPECT_EQ(Body(), "badsys");
        EXPECT_EQ(server::Requests().size(), 1u);
    }
}

TEST_F(HttpsRequestTest, FailedTransfersReportBadNetworkAndAreLoggedOnlyWhenVerbose)
{
    struct Case {
        std::string host;
        const char *why;
        // libcurl's result codes: 6 is an unresolved host, 7 a refused connection and 60 a failed
        // certificate check.
        int curl_code;
    } cases[] = {
        {"localhost:1", "nothing listens", 7},
        {"no-such-host.invalid", "name not resolved", 6},
        {"wrong-name.test", "certificate for another name", 60},
        {"rogue-ca.test", "certificate from an unknown CA", 60},
    };
    for (const Case &c : cases) {
        // The flag may change the logging only; body, status and error code are checked the same
        // way for both values.
        for (int verbose : {0, 1}) {
            ZALIBErrSet(0);
            ASSERT_EQ(Send(Required(), c.host, "api.php", verbose), 0) << c.why;
            EXPECT_EQ(Body(), "badnetwork") << c.why;
            EXPECT_EQ(response_.status, 0) << c.why;
            EXPECT_EQ(ZALIBErrGet(), 0x8100) << c.why;
            auto lines = Logs();
            if (verbose) {
                EXPECT_EQ(CountLines(lines, LOG_ERR,
                                     "curl_easy_perform. res: " + std::to_string(c.curl_code)),
                          1)
                    << c.why << "\n" << Describe(lines);
            } else {
                EXPECT_TRUE(lines.empty()) << c.why << "\n" << Describe(lines);
            }
        }
    }
    // The certificate checks fail before a single byte of the request is sent.
    EXPECT_TRUE(server::Requests().empty());
}

TEST_F(HttpsRequestTest, ADroppedConnectionIsABadNetwork)
{
    server::Push(server::Answer("drop"));
    ASSERT_EQ(Send(Required()), 0);
    EXPECT_EQ(Body(), "badnetwork");
    EXPECT_EQ(response_.status, 0);
}

TEST_F(HttpsRequestTest, AServerThatNeverAnswersTimesOutAfterThirtySeconds)
{
    server::Push(server::Answer("hang"));
    // Verbose is on because the body alone cannot tell a timeout from other failures; the logged
    // code 28 is libcurl's timeout.
    ASSERT_EQ(Send(Required(), kHost, "api.php", 1), 0);
    EXPECT_EQ(Body(), "badnetwork");
    auto lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_ERR, "curl_easy_perform. res: 28"), 1) << Describe(lines);
}

TEST_F(HttpsRequestTest, AMissingDeviceValueSendsNothingAndLogsNothing)
{
    struct Case {
        const char *path;
        std::string content;  // empty: the file is removed
    } cases[] = {
        {"/etc.defaults/VERSION", "majorversion=\"7\"\n"},
        {"/etc.defaults/VERSION", ""},
        {"/etc.defaults/zavoinfo.conf", "company=\"Zavolith\"\n"},
        {"/etc.defaults/zavoinfo.conf", ""},
    };
    for (const Case &c : cases) {
        // Restores both files first, so that each case breaks only one of them.
        ResetDevice(id_);
        if (c.content.empty())
            RemoveFile(c.path);
        else
            WriteFile(c.path, c.content);
        EXPECT_EQ(Send(Required()), -1) << c.path;
        EXPECT_TRUE(Logs().empty()) << c.path;
    }
    EXPECT_TRUE(server::Requests().empty());
}

TEST_F(HttpsRequestTest, AUrlLongerThan255CharactersIsRefusedNotCut)
{
    // "https://" + host + "/" + path: 255 characters go out whole.
    size_t room = 255 - 8 - kHost.size() - 1;
    std::string path(room, 'p');
    server::Push(server::Reply(200, "{}"));
    ASSERT_EQ(Send(Required(), kHost, path), 0);
    auto requests = server::Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/" + path);
    // Takes anything logged by the accepted request out of the exact line count below.
    Logs();

    ZALIBErrSet(0);
    EXPECT_EQ(Send(Required(), kHost, path + "p"), -1);
    EXPECT_EQ(ZALIBErrGet(), 0x0D00);
    auto lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_ERR, "url of 256 characters is longer than 255"), 1)
        << Describe(lines);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(server::Requests().size(), 1u);
}

TEST_F(HttpsRequestTest, ALongHostNameTravelsWholeInTheHostHeader)
{
    const std::string host = ZAVO_TEST_LONG_HOST;
    // Guards the test itself: with a shorter configured host it would pass without testing a long
    // name.
    ASSERT_GT(host.size(), 121u);
    ASSERT_EQ(Send(Required(), host), 0) << Body();
    EXPECT_EQ(response_.status, 200);
    auto requests = server::Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Host"), host);
}

TEST_F(HttpsRequestTest, AFormBodyOver2047BytesIsRefusedAndNeverWrittenPastItsBuffer)
{
    // The five fields twice, plus "&pad=" and a pad of n bytes, once.
    auto body_for = [](size_t n) {
        Fields f = Required();
        f.push_back({"pad", std::string(n, 'a')});
        return f;
    };
    // The body with an empty pad: 91 bytes for the five encoded fields, twice, plus "&" and
    // "&pad=", 188 in all. That leaves 1859 for the pad, whose letters take one byte each.
    size_t fixed = (Pairs(Required()) + "&" + Pairs(body_for(0))).size();
    size_t fits = 2047 - fixed;

    ASSERT_EQ(Send(body_for(fits)), 0);
    auto requests = server::Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The largest body accepted: 2047 bytes and a terminating NUL fill the 2048.
    EXPECT_EQ(requests[0].body.size(), 2047u);
    Logs();

    for (size_t n : {fits + 1, fits + 3, size_t{5000}}) {
        EXPECT_EQ(Send(body_for(n)), -1) << n;
        auto lines = Logs();
        EXPECT_EQ(CountLines(lines, LOG_ERR, "form body does not fit its 2048 bytes"), 1)
            << n << "\n" << Describe(lines);
        EXPECT_EQ(lines.size(), 1u);
    }
    // Encoding triples a byte: a value that fits raw can still overflow.
    Fields f = Required();
    // 929 spaces would fit raw, but as "%20" they take 2787 bytes, more than the 1859 left.
    f.push_back({"pad", std::string(fits / 2, ' ')});
    EXPECT_EQ(Send(f), -1);
    EXPECT_EQ(server::Requests().size(), 1u);
}

TEST_F(HttpsRequestTest, ResponseFreeReleasesOnceAndKeepsReserved)
{
    ZAVOCloudServiceHttpsResponseFree(nullptr);
    // An error status gives a "badsys" body even for an empty reply, so there is something to
    // release.
    server::Push(server::Reply(404, ""));
    ASSERT_EQ(Send(Required()), 0);
    response_.reserved = 9;
    ASSERT_NE(response_.body, nullptr);
    ZAVOCloudServiceHttpsResponseFree(&response_);
    EXPECT_EQ(response_.body, nullptr);
    EXPECT_EQ(response_.status, 0);
    // A second release must be harmless, because Send() and TearDown() both release a response
    // that may already be empty.
    ZAVOCloudServiceHttpsResponseFree(&response_);
    EXPECT_EQ(response_.body, nullptr);
    EXPECT_EQ(response_.status, 0);
    EXPECT_EQ(response_.reserved, 9);
}

// ---- libcurl, loaded on the first transfer ---------------------------------
// A program of nothing but the library: each step's line is "STEP rc=N
// libcurl=yes|no", whether libcurl is mapped after it.
std::vector<std::string> Probe(const std::vector<std::string> &steps,
                               const std::string &library_path = "")
{
    std::vector<std::string> args;
    if (!library_path.empty())
        args = {"/usr/bin/env", "LD_LIBRARY_PATH=" + library_path};
    args.push_back(ZAVO_TEST_CURL_PROBE);
    args.insert(args.end(), steps.begin(), steps.end());
    Process probe(args, true);
    Process::Result r = probe.Finish();
    EXPECT_TRUE(r.Exited(0)) << r.out << r.err;
    return r.Lines();
}

TEST_F(HttpsRequestTest, LibcurlIsLoadedByTheFirstTransferAndKept)
{
    StoreKey("5f1e0c9a7b3d4e2f8a6b1c0d9e8f7a6b");
    EXPECT_EQ(Probe({"get", "get", "validate", "send", "get"}),
              (std::vector<std::string>{"get rc=0 libcurl=no", "get rc=0 libcurl=no",
                                        "validate rc=0 libcurl=yes", "send rc=200 libcurl=yes",
                                        "get rc=0 libcurl=yes"}));
    EXPECT_EQ(server::CountRequests("validate"), 2u);
    EXPECT_EQ(Logs().size(), 0u);
}

// The loader's own refusal, one line per call that needed libcurl; a call
// that does not need it is not touched, and a later call tries again.
TEST_F(HttpsRequestTest, ALibcurlThatCannotBeUsedFailsEachTransferWithOneLine)
{
    StoreKey("5f1e0c9a7b3d4e2f8a6b1c0d9e8f7a6b");
    const struct {
        const char *dir;
        std::string why;
    } cases[] = {
        {"wrong_version", std::string("curl_easy_init, version ") + ZAVO_TEST_CURL_VERSION},
        {"no_escape", std::string("curl_easy_escape, version ") + ZAVO_TEST_CURL_VERSION},
    };
    for (const auto &c : cases) {
        std::vector<std::string> lines =
            Probe({"get", "send", "send"}, std::string(ZAVO_TEST_CURL_STAND_INS "/") + c.dir);
        ASSERT_EQ(lines.size(), 3u) << c.dir;
        EXPECT_EQ(lines[0], "get rc=0 libcurl=no") << c.dir;
        EXPECT_EQ(lines[1].rfind("send rc=-1 ", 0), 0u) << c.dir << ": " << lines[1];
        EXPECT_EQ(lines[2].rfind("send rc=-1 ", 0), 0u) << c.dir << ": " << lines[2];
        std::vector<LogLine> logged = Logs();
        EXPECT_EQ(CountPrefix(logged, LOG_ERR, "cannot load libcurl: "), 2) << Describe(logged);
        EXPECT_EQ(logged.size(), 2u) << Describe(logged);
        for (const LogLine &l : logged)
            EXPECT_NE(l.text.find(c.why), std::string::npos) << c.dir << ": " << l.message;
    }
    EXPECT_EQ(server::Requests().size(), 0u);
}

// As a linked reference binds: a program's own (unversioned) definition of
// a libcurl function sees the library's transfers, as zavo-apikey's
// curl_easy_perform does; another flavour's definition (another symbol
// version) is never called, though it comes first in the process's scope.
TEST_F(HttpsRequestTest, LibcurlFunctionsBindAsALinkedReferenceWould)
{
    EXPECT_EQ(Probe({std::string("global:") + ZAVO_TEST_CURL_PERFORM_SPY, "send"}),
              (std::vector<std::string>{std::string("global:") + ZAVO_TEST_CURL_PERFORM_SPY +
                                            " rc=0 libcurl=no",
                                        "spy saw a transfer", "send rc=200 libcurl=yes"}));
    EXPECT_EQ(Probe({std::string("global:") + ZAVO_TEST_CURL_PERFORM_OTHER, "send"}),
              (std::vector<std::string>{std::string("global:") + ZAVO_TEST_CURL_PERFORM_OTHER +
                                            " rc=0 libcurl=no",
                                        "send rc=200 libcurl=yes"}));
    EXPECT_EQ(server::CountRequests("validate"), 2u);
}

}  // namespace
}  // namespace zt
