// The platform stand-in: key-value files, lists and hashes, the last-error
// code, trimming and the device services, as the library relies on them.
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zalib.h>
#include <zavo_device.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "sandbox_test.h"

namespace zt {
namespace {

// The scratch file that most tests here write, rewrite and remove. A test has to put it in the
// state it needs before calling the library on it.
constexpr const char *kFile = "/etc/zavo/platform-test.conf";

class PlatformTest : public SandboxTest {
  protected:
    // GoogleTest runs this even when an ASSERT_ ended the test early, so the scratch file does not
    // carry over into the next test. The base teardown comes last.
    void TearDown() override
    {
        RemoveFile(kFile);
        SandboxTest::TearDown();
    }
};

// What one read gave back. On rc > 0 value is the text up to its terminator; on rc <= 0 it is the
// whole raw buffer, so a test can see whether the call wrote to it.
struct GetResult {
    int rc;
    std::string value;
};

// Reads a key into a buffer prefilled with 'X'. With size 16 and a failed call the result is
// sixteen X characters, which shows that nothing was written, not even a terminator.
GetResult Get(const char *path, const char *key, int size = 1024)
{
    std::string buf(static_cast<size_t>(size), 'X');
    int rc = ZALIBFileGetKeyValue(path, key, buf.data(), size, 0);
    if (rc <= 0)
        return {rc, buf};
    // Going through c_str() stops at the terminator and drops the X characters that are left
    // behind it.
    return {rc, std::string(buf.c_str())};
}

TEST_F(PlatformTest, GetKeyValueReadsTheLineFormats)
{
    // One file content and the key looked up in it. When found is false, value is not compared;
    // the untouched buffer is checked instead.
    struct Case {
        std::string content, key;
        bool found;
        std::string value;
    } cases[] = {
        {"key=\"abc\"\n", "key", true, "abc"},
        {"key=abc\n", "key", true, "abc"},
        {"other=\"1\"\nkey=\"abc\"\n", "key", true, "abc"},
        {"  key = \"abc\"\n", "key", true, "abc"},
        {"key=\"abc\"\r\n", "key", true, "abc"},
        {"key=\"abc\" \t\n", "key", true, "abc"},
        {"key=\"\"\n", "key", true, ""},
        {"key=\n", "key", true, ""},
        {"key=\"a\"b\"\n", "key", true, "a\"b"},
        {"key=\"a=b c\"\n", "key", true, "a=b c"},
        {"key=\"first\"\nkey=\"second\"\n", "key", true, "first"},
        {"keys=\"abc\"\n", "key", false, ""},
        {"mykey=\"abc\"\n", "key", false, ""},
        {"# key=\"abc\"\n", "key", false, ""},
        {"", "key", false, ""},
        // A last line without its line end is read as it stands, but a value
        // that opens a quote must close it, and an empty unquoted value there
        // is what a file cut just after its "=" shows: no key.
        {"key=\"abc\"", "key", true, "abc"},
        {"key=abc", "key", true, "abc"},
        {"key=\"\"", "key", true, ""},
        {"other=\"1\"\nkey=\"a\"b\"", "key", true, "a\"b"},
        {"key=", "key", false, ""},
        {"key=\"abc", "key", false, ""},
        {"key=\"abc\n", "key", false, ""},
        {"key=\"\n", "key", false, ""},
        {"key=\"abc \"x\n", "key", false, ""},
        // The first line of the name decides, also when it is broken.
        {"key=\"broken\nkey=\"second\"\n", "key", false, ""},
    };
    for (const Case &c : cases) {
        // Rewriting the file for each row keeps the rows independent of each other.
        WriteFile(kFile, c.content);
        GetResult r = Get(kFile, c.key.c_str());
        if (c.found) {
            // An empty value that was found must also give a positive result, as in the key=""
            // rows, since 0 is how a key that is not there is reported.
            EXPECT_GT(r.rc, 0) << c.content;
            EXPECT_EQ(r.value, c.value) << c.content;
        } else {
            // A key that is not there gives exactly 0; a negative result is kept for failures such
            // as a file that does not exist.
            EXPECT_EQ(r.rc, 0) << c.content;
            EXPECT_EQ(r.value, std::string(1024, 'X')) << "buffer touched: " << c.content;
        }
    }
}

TEST_F(PlatformTest, GetKeyValueCutsToTheBufferAndFailsOnAMissingFile)
{
    WriteFile(kFile, "buildnumber=\"1234567890123456789\"\n");
    // The value has 19 digits and the buffer 16 bytes, so 15 digits and the terminator fit. The
    // cut still counts as success.
    GetResult r = Get(kFile, "buildnumber", 16);
    EXPECT_GT(r.rc, 0);
    EXPECT_EQ(r.value, "123456789012345");

    // A file larger than one read: the key on its last line is still found.
    std::string big;
    // The lines are 21 to 23 bytes long: 10 of 21, 90 of 22 and 300 of 23 make 9090 bytes, which
    // is above the 8192 asserted below.
    for (int i = 0; i < 400; i++)
        big += "filler" + std::to_string(i) + "=\"0123456789\"\n";
    WriteFile(kFile, big + "buildnumber=\"77\"\n");
    ASSERT_GT(big.size(), 8192u);
    r = Get(kFile, "buildnumber", 16);
    EXPECT_GT(r.rc, 0);
    EXPECT_EQ(r.value, "77");
    // The search has to run through the whole large file before it can answer 0.
    EXPECT_EQ(Get(kFile, "absent").rc, 0);

    RemoveFile(kFile);
    r = Get(kFile, "buildnumber", 16);
    // With the file gone the result turns negative, unlike the 0 just above for a key that is not
    // in an existing file.
    EXPECT_LT(r.rc, 0);
    EXPECT_EQ(r.value, std::string(16, 'X'));
}

TEST_F(PlatformTest, SetKeyValueRoundTripsAndKeepsOtherLines)
{
    // The last line has no line end on purpose, and the mode is not the 0600 that a newly created
    // file gets, so the checks at the end show what a rewrite keeps and what it completes.
    WriteFile(kFile, "a=\"1\"\nkey=\"old\"\nb=2", 0640);
    // Values that could upset a line format: inner quotes, an equals sign before a quote, outer
    // spaces, control and non-ASCII bytes. The 1023 characters of the last one, with the
    // terminator, exactly fill the 1024 bytes that Get uses by default.
    for (const std::string &value : std::vector<std::string>{"new", "", "with \"quotes\" inside", "=\"", " lead and trail ",
                              "\xc3\xa9\x01\x7f", std::string(1023, 'k')}) {
        ASSERT_EQ(ZALIBFileSetKeyValue(kFile, "key", value.c_str(), "%s=\"%s\"\n"), 0);
        GetResult r = Get(kFile, "key");
        EXPECT_GT(r.rc, 0);
        EXPECT_EQ(r.value, value);
        // The neighbours are read after each write, so a value that spilled out of its own line
        // would show up at once.
        EXPECT_EQ(Get(kFile, "a").value, "1");
        EXPECT_EQ(Get(kFile, "b").value, "2");
    }
    // The key keeps its place between the two other lines, holding the last value of the loop, and
    // b=2 has gained the line end it lacked.
    EXPECT_EQ(ReadFile(kFile), "a=\"1\"\nkey=\"" + std::string(1023, 'k') + "\"\nb=2\n");
    struct stat st;
    ASSERT_EQ(stat(kFile, &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permission, set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(PlatformTest, SetKeyValueAppendsCreatesKeepsTheGroupAndRefusesAnotherUsersFile)
{
    // With no file there, the next call has to create one, and with mode 0600.
    RemoveFile(kFile);
    ASSERT_EQ(ZALIBFileSetKeyValue(kFile, "key", "v1", "%s=\"%s\"\n"), 0);
    EXPECT_EQ(ReadFile(kFile), "key=\"v1\"\n");
    struct stat st;
    ASSERT_EQ(stat(kFile, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ASSERT_EQ(ZALIBFileSetKeyValue(kFile, "other", "v2", "%s=\"%s\"\n"), 0);
    // A key the file does not have yet goes on a new line at the end; the existing line stays as
    // it was.
    EXPECT_EQ(ReadFile(kFile), "key=\"v1\"\nother=\"v2\"\n");

    // Giving the file a second group works only where that group exists in the user namespace. The
    // checks above have already run by then, so only the ownership part is skipped.
    if (chown(kFile, geteuid(), 1234) != 0)
        GTEST_SKIP() << "no second group in this user namespace";
    // A rewrite that put a new file in place without restoring its group would lose 1234 here.
    ASSERT_EQ(ZALIBFileSetKeyValue(kFile, "key", "v3", "%s=\"%s\"\n"), 0);
    ASSERT_EQ(stat(kFile, &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, 1234u);

    // Another user's file is not the caller's to rewrite with its rights.
    ASSERT_EQ(chown(kFile, 1234, 1234), 0);
    // The refusal must leave both the content, still v3, and the owner unchanged.
    EXPECT_LT(ZALIBFileSetKeyValue(kFile, "key", "v4", "%s=\"%s\"\n"), 0);
    EXPECT_EQ(ReadFile(kFile), "key=\"v3\"\nother=\"v2\"\n");
    ASSERT_EQ(stat(kFile, &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
}

TEST_F(PlatformTest, SetKeyValueKeepsAGroupTheCallerIsNotInByRewritingInPlace)
{
    // uid 1234's file of root's group, in a directory of its own: a new
    // file beside it could not be given that group.
    const std::string file = "/run/grp/key.conf";
    ASSERT_EQ(Shell("rm -rf /run/grp && mkdir -m 0755 /run/grp"), 0);
    WriteFile(file, "key=\"old\"\nother=\"kept\"\n", 0640);
    // Ownership changes after the file is written. User 1234 then owns both the directory and the
    // file, while the file's group stays 0.
    if (chown("/run/grp", 1234, 1234) != 0 || chown(file.c_str(), 1234, 0) != 0)
        GTEST_SKIP() << "no second user in this user namespace";
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    // The optional is empty when the child could not become user 1234, which skips the test;
    // otherwise it holds whether the call succeeded.
    std::optional<bool> stored = InChildAs(1234, [&] {
        return ZALIBFileSetKeyValue(file.c_str(), "key", "new", "%s=\"%s\"\n") == 0;
    });
    if (!stored)
        GTEST_SKIP() << "cannot become another user here";
    EXPECT_TRUE(*stored);
    EXPECT_EQ(ReadFile(file), "key=\"new\"\nother=\"kept\"\n");
    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    // The same inode shows that the existing file was written in place.
    // SetKeyValueReplacesTheFileWhole expects the opposite for a file whose group poses no
    // problem.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 0u);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(Shell("ls /run/grp | grep -q tmp"), 1) << "a temporary file was left";
    Shell("rm -rf /run/grp");
}

TEST_F(PlatformTest, KeyValueCallsTouchRegularFilesOnlyAndNeverWait)
{
    // Each call in a child that an alarm ends: a call that waited for a
    // FIFO's writer would fail the test instead of hanging it.
    auto in_child = [](const std::function<int()> &call) {
        // The child reports through its exit status because its last-error code lives in its own
        // memory and cannot be read by the parent.
        pid_t pid = fork();
        if (pid == 0) {
            // SIGALRM ends a child that blocks for 5 seconds. WIFEXITED is then false, so the
            // check below fails and the lambda returns -1, which matches no expected code.
            alarm(5);
            int rc = call();
            // Exit codes: 0 for a result of 0 or more, 2 for a failure whose code is
            // ZALIB_ERR_NOT_FOUND, 1 for other failures. _exit skips the exit handlers and stdio
            // buffers inherited from the test process.
            _exit(rc < 0 ? (ZALIBErrGet() == ZALIB_ERR_NOT_FOUND ? 2 : 1) : 0);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const std::string fifo = "/etc/zavo/platform-test.fifo";
    // Opening a FIFO for reading normally blocks until a writer comes, and here none does.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, std::string("/etc/zavo"), std::string("/dev/null")}) {
        // Expecting 1 and not 2 means that a path of the wrong kind is refused as a failure and is
        // not mistaken for an absent file.
        EXPECT_EQ(in_child([&] { return Get(path.c_str(), "key").rc; }), 1) << path;
        EXPECT_EQ(in_child([&] {
                      return ZALIBFileSetKeyValue(path.c_str(), "key", "v", "%s=\"%s\"\n");
                  }),
                  1)
            << path;
    }
    struct stat st;
    // The FIFO must still be there under its name: a set that renamed a new file over it would
    // have turned it into a regular file.
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    RemoveFile(fifo);

    // Absence, told apart from failure by the last-error code.
    RemoveFile(kFile);
    EXPECT_EQ(in_child([&] { return Get(kFile, "key").rc; }), 2);
    WriteFile(kFile, "other=\"1\"\n");
    // Called directly, because in_child maps a result of 0 to exit code 0 and would hide the error
    // code. An absent key gives 0 and an absent file a negative result, but both set
    // ZALIB_ERR_NOT_FOUND.
    EXPECT_EQ(Get(kFile, "key").rc, 0);
    EXPECT_EQ(ZALIBErrGet(), ZALIB_ERR_NOT_FOUND);
}

TEST_F(PlatformTest, SetKeyValueReplacesTheFileWhole)
{
    WriteFile(kFile, "key=\"old\"\n");
    struct stat before, after;
    ASSERT_EQ(stat(kFile, &before), 0);
    // A reader that opened the old file keeps reading the old content whole.
    FILE *reader = fopen(kFile, "r");
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(ZALIBFileSetKeyValue(kFile, "key", "new", "%s=\"%s\"\n"), 0);
    ASSERT_EQ(stat(kFile, &after), 0);
    // The open reader keeps the old inode alive, so its number cannot be reused for the new file
    // and the comparison is reliable.
    EXPECT_NE(before.st_ino, after.st_ino);
    char line[64] = {};
    // This is the first read on the stream, so the line comes from the old inode after the
    // replacement and not from a buffer filled earlier.
    ASSERT_NE(fgets(line, sizeof(line), reader), nullptr);
    EXPECT_STREQ(line, "key=\"old\"\n");
    fclose(reader);
    // No temporary file is left beside it.
    EXPECT_EQ(Shell("ls -a /etc/zavo | grep -q tmp"), 1);
}

TEST_F(PlatformTest, SetKeyValueFailureLeavesTheOldFile)
{
    WriteFile(kFile, "key=\"old\"\n");
    // A directory that cannot be written: the temporary file cannot be made.
    ASSERT_EQ(Shell("mkdir -p /run/ro && mount -t tmpfs -o ro tmpfs /run/ro"), 0);
    EXPECT_LT(ZALIBFileSetKeyValue("/run/ro/file.conf", "key", "v", "%s=\"%s\"\n"), 0);
    Shell("umount /run/ro");

    // A full file system: the write fails, the old file stays whole.
    ASSERT_EQ(Shell("mkdir -p /run/full && mount -t tmpfs -o size=64k tmpfs /run/full"), 0);
    // The small file has to be stored before the filler takes up the remaining space.
    WriteFile("/run/full/file.conf", "key=\"old\"\nother=\"x\"\n");
    // Asks for 1 MiB on a 64 KiB file system, so dd is meant to run out of space and its status is
    // not checked.
    Shell("dd if=/dev/zero of=/run/full/filler bs=1k count=1024 2>/dev/null");
    // Far more than the full file system can still take, so the new content cannot be stored.
    std::string big(60000, 'v');
    EXPECT_LT(ZALIBFileSetKeyValue("/run/full/file.conf", "key", big.c_str(), "%s=\"%s\"\n"), 0);
    EXPECT_EQ(ReadFile("/run/full/file.conf"), "key=\"old\"\nother=\"x\"\n");
    // Status 1 is grep finding no match, so the failed write has cleaned up its temporary file; -a
    // lists dot names as well.
    EXPECT_EQ(Shell("ls -a /run/full | grep -q tmp"), 1);
    Shell("umount /run/full");
}

TEST_F(PlatformTest, KeyValueCallsDoNotWaitForAFileLock)
{
    WriteFile(kFile, "key=\"old\"\n");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child takes an exclusive lock and holds it while the parent makes its calls. A call that
    // waited for the lock would hang here, because the child is killed only after them.
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(kFile, O_RDWR);
        flock(fd, LOCK_EX);
        (void)!write(fds[1], "x", 1);
        // The lock lasts as long as the descriptor is open, so the child has to stay alive.
        pause();
        _exit(0);
    }
    char c;
    // Blocks until the child has written its byte, which it does after flock; without this the
    // calls could run before the lock is held.
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_EQ(Get(kFile, "key").value, "old");
    EXPECT_EQ(ZALIBFileSetKeyValue(kFile, "key", "new", "%s=\"%s\"\n"), 0);
    EXPECT_EQ(Get(kFile, "key").value, "new");
    // The child sleeps in pause() and does not end by itself, so it is killed and then reaped.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(PlatformTest, HashesKeepInsertionOrderAndMayMove)
{
    // Room for one entry and 100 insertions force the hash to grow. It may move when it does,
    // which is why the setter takes the address of the pointer.
    ZALIBSzHash *hash = ZALIBSzHashAlloc(1);
    ASSERT_NE(hash, nullptr);
    for (int i = 0; i < 100; i++) {
        std::string k = "k" + std::to_string(i);
        ASSERT_EQ(ZALIBSzHashSetValue(&hash, k.c_str(), std::to_string(i * 7).c_str()), 0);
    }
    // Replacing a value must neither add an entry nor move the key: the listing below still has
    // 100 keys, with k5 at index 5.
    ASSERT_EQ(ZALIBSzHashSetValue(&hash, "k5", "replaced"), 0);
    EXPECT_STREQ(ZALIBSzHashGetValue(hash, "k5"), "replaced");
    // The last value stored by the loop: 99 * 7 = 693.
    EXPECT_STREQ(ZALIBSzHashGetValue(hash, "k99"), "693");
    EXPECT_EQ(ZALIBSzHashGetValue(hash, "absent"), nullptr);

    ZALIBSzList *list = ZALIBSzListAlloc(1);
    ASSERT_EQ(ZALIBSzHashEnumKey(hash, &list), 100);
    ASSERT_EQ(list->nItem, 100);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(std::string(ZALIBSzListGet(list, i)), "k" + std::to_string(i));
    // The valid indexes are 0 to 99; one past the end and a negative index both give null.
    EXPECT_EQ(ZALIBSzListGet(list, 100), nullptr);
    EXPECT_EQ(ZALIBSzListGet(list, -1), nullptr);
    ZALIBSzListFree(list);
    ZALIBSzHashFree(hash);

    ZALIBSzHash *empty = ZALIBSzHashAlloc(1024);
    list = ZALIBSzListAlloc(512);
    // An empty hash is no failure: the result is 0 with ZALIB_ERR_NOT_FOUND, whereas a null hash
    // gives a negative result with ZALIB_ERR_BAD_PARAMETER. Neither adds to the list.
    EXPECT_EQ(ZALIBSzHashEnumKey(empty, &list), 0);
    EXPECT_EQ(ZALIBErrGet(), ZALIB_ERR_NOT_FOUND);
    EXPECT_LT(ZALIBSzHashEnumKey(nullptr, &list), 0);
    EXPECT_EQ(ZALIBErrGet(), ZALIB_ERR_BAD_PARAMETER);
    EXPECT_EQ(list->nItem, 0);
    ZALIBSzListFree(list);
    ZALIBSzHashFree(empty);
    // Both free functions must accept null.
    ZALIBSzListFree(nullptr);
    ZALIBSzHashFree(nullptr);
}

TEST_F(PlatformTest, EveryCallRefusesAMissingArgumentWithBadParameter)
{
    char buf[64];
    ZAVONetIFInfo info;
    ZALIBSzHash *hash = ZALIBSzHashAlloc(1);
    ZALIBSzList *list = ZALIBSzListAlloc(1);
    // These two let the table tell a null address from a valid address that holds a null pointer;
    // both must be refused.
    ZALIBSzHash *no_hash = nullptr;
    ZALIBSzList *no_list = nullptr;
    const char *format = "%s=\"%s\"\n";
    WriteFile(kFile, "k=\"v\"\n");
    // Each row spoils one argument and keeps the others usable, so the refusal can be put down to
    // that argument. The interface name is one character too long for Linux, where a name and its
    // terminator share 16 bytes.
    struct Case {
        const char *name;
        std::function<int()> call;
    } cases[] = {
        {"get, no path", [&] { return ZALIBFileGetKeyValue(nullptr, "k", buf, 64, 0); }},
        {"get, no key", [&] { return ZALIBFileGetKeyValue(kFile, nullptr, buf, 64, 0); }},
        {"get, no buffer", [&] { return ZALIBFileGetKeyValue(kFile, "k", nullptr, 64, 0); }},
        {"get, a size of 0", [&] { return ZALIBFileGetKeyValue(kFile, "k", buf, 0, 0); }},
        {"set, no path", [&] { return ZALIBFileSetKeyValue(nullptr, "k", "v", format); }},
        {"set, no key", [&] { return ZALIBFileSetKeyValue(kFile, nullptr, "v", format); }},
        {"set, no value", [&] { return ZALIBFileSetKeyValue(kFile, "k", nullptr, format); }},
        {"set, no line format", [&] { return ZALIBFileSetKeyValue(kFile, "k", "v", nullptr); }},
        {"hash set, no hash", [&] { return ZALIBSzHashSetValue(nullptr, "k", "v"); }},
        {"hash set, a null hash", [&] { return ZALIBSzHashSetValue(&no_hash, "k", "v"); }},
        {"hash set, no key", [&] { return ZALIBSzHashSetValue(&hash, nullptr, "v"); }},
        {"hash set, no value", [&] { return ZALIBSzHashSetValue(&hash, "k", nullptr); }},
        {"list add, no list", [&] { return ZALIBSzListAdd(nullptr, "x"); }},
        {"list add, a null list", [&] { return ZALIBSzListAdd(&no_list, "x"); }},
        {"list add, no item", [&] { return ZALIBSzListAdd(&list, nullptr); }},
        {"keys, no list", [&] { return ZALIBSzHashEnumKey(hash, nullptr); }},
        {"keys, a null list", [&] { return ZALIBSzHashEnumKey(hash, &no_list); }},
        {"token, no serial buffer", [&] { return ZAVODevtokenGetToken(nullptr, 64, buf, 64); }},
        {"token, no token buffer", [&] { return ZAVODevtokenGetToken(buf, 64, nullptr, 64); }},
        {"token, a serial size of 0", [&] { return ZAVODevtokenGetToken(buf, 0, buf, 64); }},
        {"token, a token size of 0", [&] { return ZAVODevtokenGetToken(buf, 64, buf, 0); }},
        {"cluster MAC, a second address", [&] { return ZAVOHAGetMacDL(1, buf, 64); }},
        {"cluster MAC, no buffer", [&] { return ZAVOHAGetMacDL(0, nullptr, 64); }},
        {"cluster MAC, a size of 0", [&] { return ZAVOHAGetMacDL(0, buf, 0); }},
        {"interface, no name", [&] { return ZAVONetIFGetInfo(nullptr, &info, 0); }},
        {"interface, no record", [&] { return ZAVONetIFGetInfo("eth0", nullptr, 0); }},
        {"interface, a name of 16 characters", [&] { return ZAVONetIFGetInfo("sixteen-chars-if", &info, 0); }},
    };
    for (const Case &c : cases) {
        // Clearing the code first keeps the one left by the previous row from satisfying the
        // check.
        ZALIBErrSet(0);
        EXPECT_LT(c.call(), 0) << c.name;
        EXPECT_EQ(ZALIBErrGet(), ZALIB_ERR_BAD_PARAMETER) << c.name;
    }
    // The refused set calls must not have changed the file.
    EXPECT_EQ(ReadFile(kFile), "k=\"v\"\n");
    EXPECT_EQ(ZALIBSzHashGetValue(nullptr, "k"), nullptr);
    EXPECT_EQ(ZALIBSzHashGetValue(hash, nullptr), nullptr);
    EXPECT_EQ(ZALIBStrTrimSpace(nullptr, 0), nullptr);
    ZALIBSzListFree(list);
    ZALIBSzHashFree(hash);

    // A size below 1 makes room for one, and grows from there.
    ZALIBSzHash *small = ZALIBSzHashAlloc(0);
    ZALIBSzList *few = ZALIBSzListAlloc(-1);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(few, nullptr);
    for (const char *k : {"a", "b", "c"}) {
        // Three entries go into containers that were asked for 0 and -1, so each has to grow at
        // least once from its single place.
        EXPECT_EQ(ZALIBSzHashSetValue(&small, k, k), 0);
        EXPECT_EQ(ZALIBSzListAdd(&few, k), 0);
    }
    EXPECT_STREQ(ZALIBSzHashGetValue(small, "c"), "c");
    EXPECT_STREQ(ZALIBSzListGet(few, 2), "c");
    ZALIBSzListFree(few);
    ZALIBSzHashFree(small);
}

TEST_F(PlatformTest, TheLastErrorCodeBelongsToItsThread)
{
    ZALIBErrSet(0x1111);
    std::thread other([] {
        // A new thread starts with code 0 and does not see the 0x1111 set by the thread that
        // started it.
        EXPECT_EQ(ZALIBErrGet(), 0);
        ZALIBErrSet(0x2222);
    });
    // Joining first makes sure the other thread has set its own code before this one is read
    // again.
    other.join();
    EXPECT_EQ(ZALIBErrGet(), 0x1111);
}

TEST_F(PlatformTest, TrimSpaceTrimsInPlace)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  a b \t\r\n", "a b"}, {"\v\fx", "x"}, {"x", "x"}, {"   ", ""}, {"", ""},
    };
    for (const Case &c : cases) {
        // Trimming writes into the buffer, so it works on a copy and leaves the table's input for
        // the failure message.
        std::string s = c.in;
        char *p = s.data();
        // The result is the start of the buffer even when leading blanks were removed, so the text
        // itself has moved to the front.
        EXPECT_EQ(ZALIBStrTrimSpace(p, 0), p);
        // Compared as a C string because the trim moves the terminator while the std::string keeps
        // its old length.
        EXPECT_STREQ(p, c.out.c_str()) << c.in;
    }
}

TEST_F(PlatformTest, DevtokenReadsSerialAndToken)
{
    char serial[64], token[64];
    ASSERT_EQ(ZAVODevtokenGetToken(serial, sizeof(serial), token, sizeof(token)), 0);
    EXPECT_EQ(serial, id_.serial);
    EXPECT_EQ(token, id_.token);

    WriteFile(ZAVO_DEVTOKEN_FILE, "serial=\"S1\"\ntoken=\"\"\n");
    // An empty token that is present counts as success; below, a file with no token line and then
    // no file at all both fail.
    ASSERT_EQ(ZAVODevtokenGetToken(serial, sizeof(serial), token, sizeof(token)), 0);
    EXPECT_STREQ(token, "");

    WriteFile(ZAVO_DEVTOKEN_FILE, "serial=\"S1\"\n");
    EXPECT_LT(ZAVODevtokenGetToken(serial, sizeof(serial), token, sizeof(token)), 0);
    RemoveFile(ZAVO_DEVTOKEN_FILE);
    EXPECT_LT(ZAVODevtokenGetToken(serial, sizeof(serial), token, sizeof(token)), 0);
}

TEST_F(PlatformTest, HighAvailabilityClusterState)
{
    char mac[32];
    // The fill shows that a failed call leaves the buffer alone.
    memset(mac, 'X', sizeof(mac));
    EXPECT_EQ(ZAVOHAIsRunning(), 0);
    EXPECT_LT(ZAVOHAGetMacDL(0, mac, sizeof(mac)), 0);
    EXPECT_EQ(mac[0], 'X');

    // The second line is there to show that only the first is taken, without its line end.
    StartHaCluster("00:11:22:33:44:55\nsecond line\n");
    EXPECT_NE(ZAVOHAIsRunning(), 0);
    ASSERT_EQ(ZAVOHAGetMacDL(0, mac, sizeof(mac)), 0);
    EXPECT_STREQ(mac, "00:11:22:33:44:55");
    // Six bytes hold five characters and the terminator, so the address is cut to 00:11 and the
    // call still succeeds.
    ASSERT_EQ(ZAVOHAGetMacDL(0, mac, 6), 0);
    EXPECT_STREQ(mac, "00:11");

    // A file with no line yields no address.
    WriteFile(ZAVO_HA_MAC_FILE, "");
    memset(mac, 'X', sizeof(mac));
    ZALIBErrSet(0);
    EXPECT_LT(ZAVOHAGetMacDL(0, mac, sizeof(mac)), 0);
    // The file exists but yields nothing, which is reported as an I/O error.
    EXPECT_EQ(ZALIBErrGet(), ZALIB_ERR_IO);
    EXPECT_EQ(mac[0], 'X');
}

TEST_F(PlatformTest, NetIfReadsTheHardwareAddress)
{
    ZAVONetIFInfo info;
    memset(&info, 0, sizeof(info));
    ASSERT_EQ(ZAVONetIFGetInfo("eth0", &info, 0), 0);
    EXPECT_STREQ(info.szName, "eth0");
    EXPECT_EQ(0, memcmp(info.hwaddr, id_.mac.data(), 6));
    // Reads the record by byte offset and not by field name, so a change in the layout of the
    // struct would be noticed.
    EXPECT_EQ(reinterpret_cast<unsigned char *>(&info)[16], 0x0A);

    ZALIBErrSet(0);
    EXPECT_LT(ZAVONetIFGetInfo("nosuch0", &info, 0), 0);
    EXPECT_EQ(ZALIBErrGet(), ZALIB_ERR_NOT_FOUND);
    // A process out of descriptors cannot ask: a failure, not an absence.
    {
        // The limit applies to this block only, so the lookup after it runs with descriptors
        // available again.
        DescriptorLimit none(0);
        ZALIBErrSet(0);
        EXPECT_LT(ZAVONetIFGetInfo("eth0", &info, 0), 0);
        EXPECT_EQ(ZALIBErrGet(), ZALIB_ERR_IO);
    }
    // The same name that was found at the start must fail once the interface is gone.
    RemoveEth0();
    EXPECT_LT(ZAVONetIFGetInfo("eth0", &info, 0), 0);
}

}  // namespace
}  // namespace zt
