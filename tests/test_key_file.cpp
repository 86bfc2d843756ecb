// The key file as devices keep it: behind symbolic links, on a read-only
// /etc, bind-mounted from other storage; what a reader sees while it is
// rewritten in place; and the temporary files of killed stores.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>
#include <zalib.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "sandbox_test.h"
#include "zavocloudservice.h"

namespace zt {
namespace {

constexpr const char *kPersist = "/run/persist";  // writable storage, another file system than /etc
constexpr const char *kLineFormat = "%s=\"%s\"\n";

int Store(const std::string &path, const std::string &value)
{
    return ZALIBFileSetKeyValue(path.c_str(), "key", value.c_str(), kLineFormat);
}

// The value read back, or "<absent>".
std::string Read(const std::string &path)
{
    char buf[1024];
    if (ZALIBFileGetKeyValue(path.c_str(), "key", buf, sizeof(buf), 0) <= 0)
        return "<absent>";
    return buf;
}

std::string LinkTarget(const std::string &path)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    return n < 0 ? "<not a link>" : std::string(buf, static_cast<size_t>(n));
}

struct stat Stat(const std::string &path)
{
    struct stat st;
    memset(&st, 0, sizeof(st));
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

// Whether the name exists, as whatever it is (a dangling link too).
bool Present(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::set<std::string> Names(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (const dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    closedir(d);
    return names;
}

// Names in dir that look like a store's temporary file.
std::set<std::string> TemporaryFiles(const std::string &dir)
{
    std::set<std::string> out;
    for (const std::string &name : Names(dir))
        if (name.find(".tmp.") != std::string::npos)
            out.insert(name);
    return out;
}

// Mounts made by a test, undone in reverse order whatever happens.
class Mounts {
  public:
    Mounts() = default;
    Mounts(const Mounts &) = delete;
    Mounts &operator=(const Mounts &) = delete;
    ~Mounts()
    {
        for (auto it = undo_.rbegin(); it != undo_.rend(); ++it)
            EXPECT_EQ(Shell(*it), 0) << *it;
    }
    // source bound over target.
    bool Bind(const std::string &source, const std::string &target)
    {
        if (Shell("mount --bind " + source + " " + target) != 0)
            return false;
        undo_.push_back("umount " + target);
        return true;
    }
    // /etc made read-only by a read-only bind of itself.  With the mounts
    // below it (the sandbox's CA bundle and hosts file), which a plain bind
    // would hide; the whole bound tree goes again in one lazy unmount.
    bool ReadOnlyEtc()
    {
        if (Shell("mount --rbind /etc /etc") != 0)
            return false;
        undo_.push_back("umount -l /etc");
        return Shell("mount -o remount,bind,ro /etc") == 0;
    }

  private:
    std::vector<std::string> undo_;
};

class KeyFileTest : public SandboxTest {
  protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        Fresh();
    }
    void TearDown() override
    {
        RemoveFile(kKeyFile);
        Shell(std::string("rm -rf /etc/zavo/link1 ") + kPersist);
        SandboxTest::TearDown();
    }

    // An empty writable storage and no key file.
    void Fresh()
    {
        RemoveFile(kKeyFile);
        RemoveFile("/etc/zavo/link1");
        ASSERT_EQ(Shell(std::string("rm -rf ") + kPersist + " && mkdir -p " + kPersist + "/sub"), 0);
    }

    std::string Register()
    {
        char key[1024];
        memset(key, 'X', sizeof(key));
        last_rc_ = ZAVOCloudServiceRegisterApiKey(key);
        return key;
    }
    std::string Get(int allow_register)
    {
        char key[1024];
        memset(key, 'X', sizeof(key));
        last_rc_ = ZAVOCloudServiceGetApiKey(key, allow_register);
        return key;
    }

    // An empty file at `stored` bind-mounted on the key file, so a store
    // rewrites it in place.
    static bool BindStoredFile(const std::string &stored, Mounts &mounts)
    {
        WriteFile(stored, "", 0600);
        WriteFile(kKeyFile, "");
        return mounts.Bind(stored, kKeyFile);
    }

    int last_rc_ = 0;
};

// ---- links ---------------------------------------------------------------------

struct Layout {
    const char *name;
    std::vector<std::pair<std::string, std::string>> links;  // link, its target text
    std::string final_file;
    bool final_exists;
};

const std::vector<Layout> &Layouts()
{
    static const std::vector<Layout> layouts = {
        {"absolute", {{kKeyFile, "/run/persist/key.conf"}}, "/run/persist/key.conf", true},
        {"relative", {{kKeyFile, "../run/persist/key.conf"}}, "/run/persist/key.conf", true},
        {"chain of absolute and relative links",
         {{kKeyFile, "zavo/link1"},
          {"/etc/zavo/link1", "/run/persist/sub/link2"},
          {"/run/persist/sub/link2", "../key.conf"}},
         "/run/persist/key.conf",
         true},
        {"dangling", {{kKeyFile, "/run/persist/new.conf"}}, "/run/persist/new.conf", false},
        {"dangling at the end of a chain",
         {{kKeyFile, "zavo/link1"}, {"/etc/zavo/link1", "../../run/persist/sub/new.conf"}},
         "/run/persist/sub/new.conf",
         false},
    };
    return layouts;
}

// Makes the links of the layout, and its final file with `content` when the
// layout has one; whether that file could be given another group.  (Another
// owner's file is refused: see test_key_path.)
bool MakeLayout(const Layout &l, const std::string &content)
{
    for (const auto &link : l.links)
        EXPECT_EQ(symlink(link.second.c_str(), link.first.c_str()), 0) << link.first;
    if (!l.final_exists)
        return false;
    WriteFile(l.final_file, content, 0640);
    return chown(l.final_file.c_str(), geteuid(), 1235) == 0;
}

void ExpectLinksAsMade(const Layout &l)
{
    for (const auto &link : l.links)
        EXPECT_EQ(LinkTarget(link.first), link.second) << l.name << ": " << link.first;
    std::set<std::string> dirs = {"/etc", "/etc/zavo", kPersist, std::string(kPersist) + "/sub"};
    for (const std::string &dir : dirs)
        EXPECT_TRUE(TemporaryFiles(dir).empty()) << l.name << ": left in " << dir;
}

TEST_F(KeyFileTest, AStoreWritesTheFileTheLinksEndAtAndLeavesTheLinks)
{
    for (const Layout &l : Layouts()) {
        Fresh();
        bool other_group = MakeLayout(l, "other=\"1\"\nkey=\"old\"\n");
        ASSERT_EQ(Store(kKeyFile, "new"), 0) << l.name;
        ExpectLinksAsMade(l);
        EXPECT_EQ(ReadFile(l.final_file),
                  l.final_exists ? "other=\"1\"\nkey=\"new\"\n" : "key=\"new\"\n")
            << l.name;
        struct stat st = Stat(l.final_file);
        EXPECT_EQ(st.st_mode & 07777, l.final_exists ? 0640u : 0600u) << l.name;
        EXPECT_EQ(st.st_uid, geteuid()) << l.name;
        if (other_group) {
            EXPECT_EQ(st.st_gid, 1235u) << l.name;
        }
        EXPECT_EQ(Read(kKeyFile), "new") << l.name;
    }
}

// A POSIX access ACL (the kernel's xattr form) that lets `uid` read.
std::string AclLettingRead(uid_t uid)
{
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    } entries[] = {{0x01, 6, ~0u}, {0x02, 4, uid}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
    uint32_t version = 2;
    std::string blob(reinterpret_cast<const char *>(&version), sizeof(version));
    blob.append(reinterpret_cast<const char *>(entries), sizeof(entries));
    return blob;
}

std::string Xattr(const std::string &path, const char *name)
{
    char buf[256];
    ssize_t n = getxattr(path.c_str(), name, buf, sizeof(buf));
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

// What a device gave the key file beyond its mode and owner (an ACL that
// lets a service's user read it, a label, a mark of the maker's) stays
// with the key: a store by rename gives the new file the old one's
// extended attributes, and one that has others than the old file (a
// directory's default ACL) loses those.
TEST_F(KeyFileTest, AStoreKeepsTheKeyFilesAclAndExtendedAttributes)
{
    const std::string acl = AclLettingRead(4321);
    const struct {
        const char *name;
        std::string value;
    } attrs[] = {{"system.posix_acl_access", acl}, {"user.maker", "m1"}, {"trusted.maker", "t1"}};
    WriteFile(kKeyFile, "other=\"1\"\nkey=\"old\"\n", 0640);
    for (const auto &a : attrs) {
        if (setxattr(kKeyFile, a.name, a.value.data(), a.value.size(), 0) != 0)
            GTEST_SKIP() << "no " << a.name << " on /etc here: " << strerror(errno);
    }
    ASSERT_EQ(Store(kKeyFile, "new"), 0);
    EXPECT_EQ(ReadFile(kKeyFile), "other=\"1\"\nkey=\"new\"\n");
    for (const auto &a : attrs)
        EXPECT_EQ(Xattr(kKeyFile, a.name), a.value) << a.name;
    EXPECT_EQ(Stat(kKeyFile).st_mode & 07777, 0640u);
    EXPECT_TRUE(TemporaryFiles("/etc").empty());
    // The user the ACL names reads the new key, as it read the old one.
    EXPECT_EQ(Shell("setpriv --reuid 4321 --regid 4321 --clear-groups cat /etc/application_key.conf "
                    ">/dev/null"),
              0);

    // An ACL the new file inherits from its directory, which the old file
    // had not, goes: nobody gains the right to read the key by a store.
    ASSERT_EQ(removexattr(kKeyFile, "system.posix_acl_access"), 0);
    ASSERT_EQ(chmod(kKeyFile, 0600), 0);
    ASSERT_EQ(setxattr("/etc", "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
    int stored = Store(kKeyFile, "newer");
    ASSERT_EQ(removexattr("/etc", "system.posix_acl_default"), 0);
    ASSERT_EQ(stored, 0);
    EXPECT_EQ(Read(kKeyFile), "newer");
    EXPECT_EQ(Xattr(kKeyFile, "system.posix_acl_access"), "<none>");
    EXPECT_EQ(Stat(kKeyFile).st_mode & 07777, 0600u);
    EXPECT_EQ(Xattr(kKeyFile, "trusted.maker"), "t1");
    EXPECT_NE(Shell("setpriv --reuid 4321 --regid 4321 --clear-groups cat /etc/application_key.conf "
                    "2>/dev/null"),
              0);
}

// A key file and directory whose times lie past January 2038 (stored
// while the clock ran ahead, as a device's may at boot, or simply after
// 2038) are read, validated and replaced as any: on a 32-bit device the
// walk's stat calls must not fail for a time a 32-bit time_t cannot hold.
TEST_F(KeyFileTest, FileTimesPast2038AreNoObstacle)
{
    StoreKey("key-stored-in-2040");
    ASSERT_EQ(Shell("touch -d '2040-02-29 12:00:00 UTC' /etc/application_key.conf /etc"), 0);
    EXPECT_EQ(Get(0), "key-stored-in-2040");
    EXPECT_EQ(last_rc_, 0);
    ServerKnows("");
    std::string key = Register();
    ASSERT_EQ(last_rc_, 0);
    EXPECT_EQ(key, ServerKey());
    EXPECT_EQ(Read(kKeyFile), key);
    EXPECT_EQ(CountPrefix(Logs(), LOG_ERR, ""), 0) << Describe(Logs());
}

TEST_F(KeyFileTest, ARegistrationThroughLinksKeepsTheKeyInTheFinalFile)
{
    for (const Layout &l : Layouts()) {
        Fresh();
        // A stored key the server no longer knows: validate, then register.
        MakeLayout(l, "key=\"revoked-key-1\"\n");
        ServerKnows("");
        std::string key = Register();
        ASSERT_EQ(last_rc_, 0) << l.name;
        EXPECT_EQ(key, ServerKey()) << l.name;
        ExpectLinksAsMade(l);
        EXPECT_EQ(ReadFile(l.final_file), "key=\"" + key + "\"\n") << l.name;
        // The lock created a dangling link's target; the store kept its mode.
        EXPECT_EQ(Stat(l.final_file).st_mode & 07777, l.final_exists ? 0640u : 0600u) << l.name;
        EXPECT_EQ(Get(0), key) << l.name;
        EXPECT_EQ(last_rc_, 0);
    }
    EXPECT_EQ(CountPrefix(Logs(), LOG_ERR, ""), 0);
}

TEST_F(KeyFileTest, ServicesRegisteringAtOnceThroughALinkMakeOneRegistration)
{
    // Each store replaces the final file; a waiter that locked the file
    // replaced meanwhile must notice it through the link and lock anew.
    ASSERT_EQ(symlink("/run/persist/key.conf", kKeyFile), 0);
    server::Push(server::Delayed("register", 0.3));
    std::vector<Process> callers;
    for (int i = 0; i < 8; i++)
        callers.push_back(Caller("get-register"));
    std::set<std::string> lines;
    for (Process &c : callers) {
        Process::Result r = c.Finish();
        EXPECT_TRUE(r.Exited(0));
        for (const std::string &line : r.Lines())
            lines.insert(line);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines.begin(), "rc=0 key=" + ServerKey());
    EXPECT_EQ(ReadFile("/run/persist/key.conf"), "key=\"" + ServerKey() + "\"\n");
    EXPECT_EQ(LinkTarget(kKeyFile), "/run/persist/key.conf");
    EXPECT_EQ(server::CountRequests("register"), 1u);
}

TEST_F(KeyFileTest, LinksBeyondTheKernelsLimitFailTheStoreAsTheyFailOpen)
{
    // A chain of n links ending at a file: open (and with it the lock)
    // follows 40 and no more, and so does the store.
    for (int n : {40, 41}) {
        Fresh();
        std::string dir = std::string(kPersist) + "/";
        WriteFile(dir + "final", "key=\"old\"\n", 0600);
        for (int i = 0; i < n; i++) {
            std::string target = i == n - 1 ? "final" : "l" + std::to_string(i + 1);
            ASSERT_EQ(symlink(target.c_str(), (dir + "l" + std::to_string(i)).c_str()), 0);
        }
        int fd = open((dir + "l0").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        int open_errno = errno;
        if (fd >= 0)
            close(fd);
        int rc = Store(dir + "l0", "new");
        if (n == 40) {
            EXPECT_GE(fd, 0);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(ReadFile(dir + "final"), "key=\"new\"\n");
        } else {
            EXPECT_LT(fd, 0);
            EXPECT_EQ(open_errno, ELOOP);
            EXPECT_LT(rc, 0);
            EXPECT_EQ(ReadFile(dir + "final"), "key=\"old\"\n");
        }
        EXPECT_TRUE(TemporaryFiles(kPersist).empty()) << n;
    }

    // A loop: nothing is created, nothing replaced.
    Fresh();
    ASSERT_EQ(symlink("/run/persist/b", "/run/persist/a"), 0);
    ASSERT_EQ(symlink("a", "/run/persist/b"), 0);
    EXPECT_LT(Store("/run/persist/a", "new"), 0);
    EXPECT_EQ(Names(kPersist), (std::set<std::string>{"a", "b", "sub"}));
    EXPECT_EQ(LinkTarget("/run/persist/b"), "a");
}

// ---- a read-only /etc, a bind-mounted key file ------------------------------------

TEST_F(KeyFileTest, AReadOnlyEtcWithTheKeyFileLinkedToWritableStorage)
{
    ASSERT_EQ(symlink("/run/persist/key.conf", kKeyFile), 0);
    Mounts mounts;
    ASSERT_TRUE(mounts.ReadOnlyEtc());
    ASSERT_LT(open("/etc/probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 0);
    ASSERT_EQ(errno, EROFS);

    // No key yet: the lock creates the link's target, the key lands in it.
    std::string first = Get(1);
    ASSERT_EQ(last_rc_, 0);
    EXPECT_EQ(first, ServerKey());
    EXPECT_EQ(ReadFile("/run/persist/key.conf"), "key=\"" + first + "\"\n");
    EXPECT_EQ(Stat("/run/persist/key.conf").st_mode & 07777, 0600u);

    // The server revokes it: the next registration replaces it there.
    ServerKnows("");
    std::string second = Register();
    ASSERT_EQ(last_rc_, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(ReadFile("/run/persist/key.conf"), "key=\"" + second + "\"\n");
    EXPECT_EQ(LinkTarget(kKeyFile), "/run/persist/key.conf");
    EXPECT_EQ(Get(0), second);
    EXPECT_TRUE(TemporaryFiles(kPersist).empty());
    EXPECT_EQ(CountPrefix(Logs(), LOG_ERR, ""), 0);
}

TEST_F(KeyFileTest, AKeyFileOnAReadOnlyEtcItselfCannotBeRegistered)
{
    // Neither replaced nor writable: the registration fails and says so
    // (today already at the lock, which opens the file for writing), and
    // the file stays as it was.
    StoreKey("revoked-key-2", false);
    Mounts mounts;
    ASSERT_TRUE(mounts.ReadOnlyEtc());
    Register();
    EXPECT_EQ(last_rc_, -1);
    EXPECT_EQ(ReadFile(kKeyFile), "key=\"revoked-key-2\"\n");
    auto lines = Logs();
    EXPECT_EQ(CountLines(lines, LOG_ERR, "lock failed") + CountLines(lines, LOG_ERR, "Cannot set key"),
              1);
}

TEST_F(KeyFileTest, ABindMountedKeyFileIsRewrittenInPlace)
{
    const std::string stored = std::string(kPersist) + "/key.conf";
    for (bool read_only_etc : {false, true}) {
        Fresh();
        WriteFile(stored, "other=\"1\"\nkey=\"old\"\n", 0640);
        bool other_group = chown(stored.c_str(), geteuid(), 1235) == 0;
        WriteFile(kKeyFile, "");
        Mounts mounts;
        if (read_only_etc) {
            ASSERT_TRUE(mounts.ReadOnlyEtc());
        }
        ASSERT_TRUE(mounts.Bind(stored, kKeyFile));
        ino_t inode = Stat(stored).st_ino;
        ASSERT_EQ(Stat(kKeyFile).st_ino, inode);

        // The setter alone: a rename over the mount point fails (or no
        // temporary file can be made in /etc), the file is written in place.
        ASSERT_EQ(Store(kKeyFile, "new"), 0) << read_only_etc;
        EXPECT_EQ(ReadFile(stored), "other=\"1\"\nkey=\"new\"\n");
        struct stat st = Stat(stored);
        EXPECT_EQ(st.st_ino, inode);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, geteuid());
        if (other_group) {
            EXPECT_EQ(st.st_gid, 1235u);
        }
        EXPECT_TRUE(TemporaryFiles("/etc").empty());

        // A whole registration, its lock on the mounted file.
        ServerKnows("");
        std::string key = Register();
        ASSERT_EQ(last_rc_, 0) << read_only_etc;
        EXPECT_EQ(key, ServerKey());
        EXPECT_EQ(ReadFile(stored), "other=\"1\"\nkey=\"" + key + "\"\n");
        EXPECT_EQ(Stat(kKeyFile).st_ino, inode);
        EXPECT_EQ(Get(0), key);
        EXPECT_EQ(CountPrefix(Logs(), LOG_ERR, ""), 0);

        // A file a reader cannot take in one read.  The bytes that change
        // are written in one write, which a device writes whole or not at
        // all only inside one aligned 512-byte sector: a key of the old
        // one's length is stored, and so is a longer one in the last
        // sector; a longer one before other lines moves every line after
        // it, and one that spans two sectors would be left by a power cut
        // that tears the write as old and new halves (a maker's line of
        // 506 bytes before the key is enough, in a file of any size): both
        // refused, the file as it was.
        std::string big;
        for (int i = 0; big.size() < 5000; i++)
            big += "filler" + std::to_string(i) + "=\"0123456789\"\n";
        // The key's value from byte 4095 on: across the first block's end.
        std::string straddle = big.substr(0, 4095 - 5);
        straddle.back() = '\n';
        std::string across_sector = "maker=\"" + std::string(506 - 9, 'm') + "\"\n";
        const struct {
            std::string before, after;
            bool same_length_stored, longer_stored;
        } layouts[] = {{big, "", true, true},
                       {"", big, true, false},
                       {straddle, big, false, false},
                       {across_sector, "", false, false},
                       {across_sector, "other=\"1\"\n", false, false}};
        for (const auto &l : layouts) {
            for (const std::string &value : {std::string("new"), std::string("newer")}) {
                bool stored_ok = value.size() == 3 ? l.same_length_stored : l.longer_stored;
                WriteFile(stored, l.before + "key=\"old\"\n" + l.after, 0640);
                EXPECT_EQ(Store(kKeyFile, value) == 0, stored_ok) << l.before.size() << " " << value;
                EXPECT_EQ(ReadFile(stored),
                          l.before + "key=\"" + (stored_ok ? value : "old") + "\"\n" + l.after);
                EXPECT_EQ(Stat(stored).st_ino, inode);
            }
        }
    }
}

TEST_F(KeyFileTest, AnInPlaceRewriteWritesOverTheOldContentAndCutsItAfter)
{
    // Content longer and shorter than the old, and the same, on a
    // bind-mounted file: each ends as the new content exactly, in the same
    // inode, with no padding or old tail left behind.
    const std::string stored = std::string(kPersist) + "/key.conf";
    Mounts mounts;
    ASSERT_TRUE(BindStoredFile(stored, mounts));
    ino_t inode = Stat(stored).st_ino;
    const struct {
        std::string old_content, value, new_content;
    } cases[] = {
        {"", "k1", "key=\"k1\"\n"},
        {"key=\"short\"\n", "a-much-longer-key", "key=\"a-much-longer-key\"\n"},
        {"key=\"a-much-longer-key\"\ntail=\"1\"\n", "s", "key=\"s\"\ntail=\"1\"\n"},
        {"a=\"1\"\nkey=\"same\"\nb=\"2\"\n", "SAME", "a=\"1\"\nkey=\"SAME\"\nb=\"2\"\n"},
        {"key=unquoted", "q", "key=\"q\"\n"},
        {"a=\"1\"", "k", "a=\"1\"\nkey=\"k\"\n"},
    };
    for (const auto &c : cases) {
        WriteFile(stored, c.old_content, 0600);
        EXPECT_EQ(Store(kKeyFile, c.value), 0) << c.old_content;
        EXPECT_EQ(ReadFile(stored), c.new_content) << c.old_content;
        EXPECT_EQ(Stat(stored).st_ino, inode);
    }
}

TEST_F(KeyFileTest, AFileItsOwnerMayWriteInADirectoryItMayNotIsRewrittenInPlace)
{
    // Another user's key file in root's directory: that user can make no
    // temporary file beside it, but can write the file itself.
    const std::string dir = std::string(kPersist) + "/root-only";
    const std::string file = dir + "/key.conf";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    WriteFile(file, "key=\"old\"\n", 0600);
    if (chown(file.c_str(), 1234, 1234) != 0)
        GTEST_SKIP() << "no second user in this user namespace";
    ino_t inode = Stat(file).st_ino;
    std::optional<bool> stored = InChildAs(1234, [&] { return Store(file, "new") == 0; });
    if (!stored)
        GTEST_SKIP() << "cannot become another user here";
    EXPECT_TRUE(*stored);
    EXPECT_EQ(ReadFile(file), "key=\"new\"\n");
    struct stat st = Stat(file);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(TemporaryFiles(dir).empty());
}

// A directory that takes new files but lets none be renamed or removed
// (append-only): the temporary file is made and written, the rename over
// the key file fails, the key file is rewritten in place, and the
// temporary file that cannot be removed keeps no copy of the key.
TEST_F(KeyFileTest, ATemporaryFileThatCannotBeRemovedKeepsNoKey)
{
    const std::string dir = std::string(kPersist) + "/append-only";
    const std::string file = dir + "/key.conf";
    ASSERT_EQ(Shell("mkdir -p " + dir), 0);
    WriteFile(file, "key=\"old-key-append\"\n", 0600);
    unlink(kKeyFile);
    ASSERT_EQ(symlink(file.c_str(), kKeyFile), 0);
    if (Shell("chattr +a " + dir + " 2>/dev/null") != 0)
        GTEST_SKIP() << "no append-only directories here";
    int rc = Store(kKeyFile, "new-key-append");
    std::string got = Read(kKeyFile);
    std::set<std::string> left = TemporaryFiles(dir);
    std::vector<std::string> contents;
    for (const std::string &name : left)
        contents.push_back(ReadFile(dir + "/" + name));
    Shell("chattr -a " + dir + " && rm -rf " + dir);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(got, "new-key-append");
    EXPECT_EQ(left.size(), 1u) << "the directory lets none be removed";
    for (const std::string &c : contents)
        EXPECT_EQ(c, "") << "a copy of the key left beside it";
}

TEST_F(KeyFileTest, AFailedInPlaceRewriteIsReported)
{
    // A bind-mounted key file, empty, on storage with no room left: the
    // rewrite cannot write, and the store and the registration say so.
    ASSERT_EQ(Shell("mkdir -p /run/tiny && mount -t tmpfs -o size=4k tmpfs /run/tiny"), 0);
    struct Unmount {
        ~Unmount() { EXPECT_EQ(Shell("umount /run/tiny"), 0); }
    } unmount_tiny;
    WriteFile("/run/tiny/key.conf", "", 0600);
    Shell("dd if=/dev/zero of=/run/tiny/filler bs=4k count=1 2>/dev/null");
    WriteFile(kKeyFile, "");
    Mounts mounts;
    ASSERT_TRUE(mounts.Bind("/run/tiny/key.conf", kKeyFile));

    EXPECT_LT(Store(kKeyFile, "new"), 0);
    EXPECT_EQ(ReadFile("/run/tiny/key.conf"), "");
    EXPECT_TRUE(TemporaryFiles("/etc").empty());

    std::string key = Register();
    EXPECT_EQ(last_rc_, -1);
    EXPECT_EQ(key, ServerKey());
    EXPECT_EQ(ReadFile("/run/tiny/key.conf"), "");
    EXPECT_EQ(CountLines(Logs(), LOG_ERR, "Cannot set key"), 1);
}

// A store in a process that may open no descriptor, then one, two, ...
// until it succeeds: the new file beside the key file, the directory synced
// after the rename, the key file rewritten in place.  Each failure leaves
// the old key, no temporary file and no descriptor open.
TEST_F(KeyFileTest, AStoreOutOfDescriptorsLeavesTheOldKeyAndNoTemporaryFile)
{
    const std::string persisted = std::string(kPersist) + "/key.conf";
    struct Case {
        const char *name;
        std::string path, dir;
        bool bind;  // a file bind-mounted on the key file: rewritten in place
    } cases[] = {
        {"beside the file, renamed over it", persisted, kPersist, false},
        {"a bind-mounted file, rewritten in place", kKeyFile, "/etc", true},
    };
    for (const Case &c : cases) {
        Mounts mounts;
        if (c.bind) {
            ASSERT_TRUE(BindStoredFile(persisted, mounts)) << c.name;
        }
        for (int n = 0;; n++) {
            WriteFile(c.path, "key=\"old-key-0001\"\n", 0600);
            const auto before = Descriptors(getpid());
            int rc;
            {
                DescriptorLimit limit(n);
                rc = Store(c.path, "new-key-of-another-length-0002");
            }
            EXPECT_EQ(Descriptors(getpid()), before) << c.name << ", " << n << " descriptors free";
            EXPECT_TRUE(TemporaryFiles(c.dir).empty()) << c.name << ", " << n;
            if (rc == 0) {
                EXPECT_EQ(Read(c.path), "new-key-of-another-length-0002") << c.name;
                printf("  %s: %d runs\n", c.name, n + 1);
                break;
            }
            EXPECT_EQ(rc, -1) << c.name << ", " << n;
            EXPECT_EQ(ReadFile(c.path), "key=\"old-key-0001\"\n") << c.name << ", " << n;
            if (::testing::Test::HasFailure())
                FAIL() << c.name << ": stopped at " << n << " descriptors free";
            ASSERT_LT(n, 16) << c.name << ": never succeeds";
        }
    }
}

// Storage whose write-back fails: a FUSE file system over a directory, whose
// fsync (of a file, or of a directory) reports EIO while its control file
// exists.  Mounted for one test, unmounted and its program reaped after.
class SyncFailStorage {
  public:
    static constexpr const char *kMount = "/run/syncfail";
    static constexpr const char *kBacking = "/run/syncfail-backing";
    static constexpr const char *kControl = "/run/syncfail-control";

    // Empty when mounted, else why not.
    std::string Mount()
    {
#ifndef ZAVO_TEST_SYNCFAIL_FS
        return "built without libfuse3";
#else
        // The sandbox's /dev has no /dev/fuse; real root can make one.
        if (access("/dev/fuse", F_OK) != 0 && mknod("/dev/fuse", S_IFCHR | 0666, makedev(10, 229)) != 0)
            return "cannot make /dev/fuse here";
        for (const char *dir : {kMount, kBacking, kControl})
            if (mkdir(dir, 0755) != 0 && errno != EEXIST)
                return std::string("mkdir ") + dir;
        pid_ = fork();
        if (pid_ == 0) {
            execl(ZAVO_TEST_SYNCFAIL_FS, ZAVO_TEST_SYNCFAIL_FS, kBacking, kControl, kMount,
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500; i++) {
            struct stat mnt, run;
            if (stat(kMount, &mnt) == 0 && stat("/run", &run) == 0 && mnt.st_dev != run.st_dev)
                return "";
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return "the FUSE file system did not start (no /dev/fuse access here?)";
            }
            usleep(10000);
        }
        return "the FUSE file system did not mount";
#endif
    }
    // fsync of files ("file") or of directories ("dir") fails from now on,
    // or no longer.
    static void Fail(const std::string &what, bool on)
    {
        std::string control = std::string(kControl) + "/" + what;
        if (on)
            WriteFile(control, "");
        else
            RemoveFile(control);
    }
    ~SyncFailStorage()
    {
        if (pid_ <= 0)
            return;
        EXPECT_EQ(Shell(std::string("umount ") + kMount), 0);
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    }

  private:
    pid_t pid_ = -1;
};

TEST_F(KeyFileTest, AStoreWhoseSyncFailsIsNoStoredKey)
{
    SyncFailStorage storage;
    std::string why = storage.Mount();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string stored = std::string(SyncFailStorage::kMount) + "/key.conf";
    // Reached through a link (a rename into place) or bind-mounted (an in-place
    // rewrite, which changes no directory: its directory's sync is not needed).
    const struct {
        const char *failing;
        const char *left;  // the key in the file afterwards
        bool bind;
        bool stored_ok;
    } cases[] = {
        {"file", "old", false, false}, {"dir", "new", false, false}, {"", "new", false, true},
        {"file", "new", true, false},  {"dir", "new", true, true},   {"", "new", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.bind ? "bind-mounted" : "linked") + ", failing: " + c.failing);
        RemoveFile(kKeyFile);
        WriteFile(stored, "key=\"old\"\n", 0600);
        Mounts mounts;
        if (c.bind) {
            WriteFile(kKeyFile, "");
            ASSERT_TRUE(mounts.Bind(stored, kKeyFile));
        } else {
            ASSERT_EQ(symlink(stored.c_str(), kKeyFile), 0);
        }
        if (*c.failing)
            SyncFailStorage::Fail(c.failing, true);
        EXPECT_EQ(Store(kKeyFile, "new") == 0, c.stored_ok);
        SyncFailStorage::Fail("file", false);
        SyncFailStorage::Fail("dir", false);
        EXPECT_EQ(Read(stored), c.left);
        EXPECT_TRUE(TemporaryFiles(SyncFailStorage::kMount).empty());
    }

    // A registration whose store cannot be made durable fails, says so
    // once, and hands the key it obtained to the caller all the same.
    RemoveFile(kKeyFile);
    WriteFile(stored, "", 0600);
    ASSERT_EQ(symlink(stored.c_str(), kKeyFile), 0);
    ServerKnows("");
    SyncFailStorage::Fail("dir", true);
    std::string key = Register();
    SyncFailStorage::Fail("dir", false);
    EXPECT_EQ(last_rc_, -1);
    EXPECT_EQ(key, ServerKey());
    EXPECT_EQ(CountLines(Logs(), LOG_ERR, "Cannot set key"), 1);
    RemoveFile(kKeyFile);
}

// ---- what a reader sees during an in-place rewrite ---------------------------------

TEST_F(KeyFileTest, AKeyFileCutShortReadsAsTheNewKeyOrAsNone)
{
    // A file system that showed an in-place rewrite cut short would show the
    // new content cut somewhere: the key reads whole or not at all.  (A key
    // with a quote inside, cut just after that quote, would look closed; it
    // relies on the rewrite being one write a reader sees whole, which the
    // reader processes below check.)
    const std::string file = std::string(kPersist) + "/key.conf";
    for (const std::string &key :
         std::vector<std::string>{"plain-key-123", "", "a b", "x", "key=\\n"}) {
        for (const std::string &tail : {std::string("tail=\"2\"\n"), std::string()}) {
            std::string content = "other=\"1\"\nkey=\"" + key + "\"\n" + tail;
            size_t whole = content.find("key=") + key.size() + 6;  // through the closing quote
            for (size_t cut = 0; cut <= content.size(); cut++) {
                WriteFile(file, content.substr(0, cut));
                std::string got = Read(file);
                if (cut < whole)
                    EXPECT_EQ(got, "<absent>") << "key [" << key << "] cut at " << cut;
                else
                    EXPECT_EQ(got, key) << "key [" << key << "] cut at " << cut;
            }
        }
    }
}

TEST_F(KeyFileTest, ReadersDuringInPlaceRewritesSeeTheOldKeyOrTheNewKey)
{
    const std::string stored = std::string(kPersist) + "/key.conf";
    // Two keys with quotes inside, behind other lines, each filling the
    // third 512-byte sector (the most a rewrite in place changes, as it
    // writes one sector at most), so that each rewrite is a large write.
    std::string filler;
    for (int i = 0; filler.size() < 1024 - 5; i++)
        filler += "line" + std::to_string(i) + "=\"0123456789abcdef\"\n";
    filler.resize(1024 - 5);
    filler.back() = '\n';
    const std::string keys[2] = {std::string(500, 'a') + "\"" + std::string(10, 'A'),
                                 std::string(300, 'b') + "\"b\"" + std::string(208, 'B')};
    WriteFile(stored, filler + "key=\"" + keys[0] + "\"\n", 0600);
    WriteFile(kKeyFile, "");
    Mounts mounts;
    ASSERT_TRUE(mounts.Bind(stored, kKeyFile));
    ino_t inode = Stat(stored).st_ino;

    struct Shared {
        std::atomic<int> stop;
        std::atomic<long> reads, absent, bad;
        char bad_value[1024];
    };
    void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    Shared *shared = new (mem) Shared();
    std::vector<pid_t> readers;
    for (int r = 0; r < 2; r++) {
        pid_t pid = fork();
        if (pid == 0) {
            char buf[1024];
            while (!shared->stop.load()) {
                int rc = ZALIBFileGetKeyValue(kKeyFile, "key", buf, sizeof(buf), 0);
                shared->reads++;
                if (rc <= 0) {
                    shared->absent++;
                } else if (keys[0] != buf && keys[1] != buf) {
                    if (shared->bad++ == 0)
                        memcpy(shared->bad_value, buf, sizeof(buf));
                }
            }
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        readers.push_back(pid);
    }
    // Bounded waits: readers that died fail the test instead of hanging it.
    auto wait_for_reads = [&](long count) {
        for (int ms = 0; ms < 60000 && shared->reads.load() < count; ms++)
            usleep(1000);
        return shared->reads.load() >= count;
    };
    EXPECT_TRUE(wait_for_reads(1));
    int failed_stores = 0;
    for (int i = 1; i <= 3000; i++)
        failed_stores += Store(kKeyFile, keys[i % 2]) != 0;
    // Every reader reads on for a while after the last rewrite.
    EXPECT_TRUE(wait_for_reads(shared->reads.load() + 20));
    shared->stop = 1;
    for (pid_t pid : readers) {
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failed_stores, 0);
    EXPECT_EQ(Stat(stored).st_ino, inode) << "rewritten in place";
    EXPECT_EQ(Read(kKeyFile), keys[0]);
    EXPECT_EQ(shared->bad.load(), 0) << "read a mangled key: " << shared->bad_value;
    // The new content is written over the old and cut to length after it:
    // the file never holds no key, so no reader finds none.
    EXPECT_EQ(shared->absent.load(), 0) << "of " << shared->reads.load() << " reads";
    printf("  %ld reads during 3000 rewrites, %ld found no key\n", shared->reads.load(),
           shared->absent.load());
    munmap(mem, sizeof(Shared));
}

// ---- leftovers of killed stores ----------------------------------------------------

TEST_F(KeyFileTest, ARegistrationRemovesLeftoversOfEarlierStoresAndNothingElse)
{
    for (bool linked : {false, true}) {
        Fresh();
        const std::string final_file = linked ? "/run/persist/key.conf" : kKeyFile;
        const std::string dir = linked ? kPersist : "/etc";
        const std::string base = final_file.substr(dir.size() + 1) + ".tmp.";
        if (linked) {
            ASSERT_EQ(symlink(final_file.c_str(), kKeyFile), 0);
        }
        WriteFile(final_file, "key=\"accepted-key-1\"\n", 0600);
        ServerKnows("accepted-key-1");

        const std::vector<std::string> leftovers = {base + "AbC123", base + "q1W2e3", base + "000000"};
        for (const std::string &name : leftovers)
            WriteFile(dir + "/" + name, "key=\"leaked-key-1\"\n", 0600);
        // Near misses of the name, and files of that name that are not
        // regular files: all stay.
        std::vector<std::string> kept = {base + "Zz9ab", base + "ABCDEFG", base + "ab-def",
                                         base + "ab.def", "x" + base + "abc123",
                                         base.substr(0, base.size() - 1) + "Xabc123",
                                         "other.conf.tmp.abc123"};
        for (const std::string &name : kept)
            WriteFile(dir + "/" + name, "not mine\n", 0600);
        WriteFile("/run/victim", "victim\n", 0600);
        ASSERT_EQ(symlink("/run/victim", (dir + "/" + base + "Lnk123").c_str()), 0);
        ASSERT_EQ(symlink("/run/nothing", (dir + "/" + base + "Dng123").c_str()), 0);
        ASSERT_EQ(Shell("mkdir " + dir + "/" + base + "Dir123 && touch " + dir + "/" + base +
                        "Dir123/inside"),
                  0);
        kept.insert(kept.end(), {base + "Lnk123", base + "Dng123", base + "Dir123"});
        if (linked) {
            // Beside the link, not beside the file a store writes.
            WriteFile("/etc/application_key.conf.tmp.Etc123", "key=\"x\"\n", 0600);
        }

        // Reading takes no lock, and removes nothing.
        EXPECT_EQ(Get(1), "accepted-key-1");
        char key[1024];
        EXPECT_EQ(ZAVOCloudServiceValidateApiKey(key), 0);
        for (const std::string &name : leftovers)
            EXPECT_TRUE(Present(dir + "/" + name)) << name;

        EXPECT_EQ(Register(), "accepted-key-1");
        EXPECT_EQ(last_rc_, 0);
        for (const std::string &name : leftovers)
            EXPECT_FALSE(Present(dir + "/" + name)) << linked << " " << name;
        for (const std::string &name : kept)
            EXPECT_TRUE(Present(dir + "/" + name)) << linked << " " << name;
        EXPECT_EQ(ReadFile("/run/victim"), "victim\n");
        EXPECT_EQ(LinkTarget(dir + "/" + base + "Lnk123"), "/run/victim");
        EXPECT_TRUE(FileExists(dir + "/" + base + "Dir123/inside"));
        EXPECT_EQ(ReadFile(final_file), "key=\"accepted-key-1\"\n");
        if (linked) {
            EXPECT_TRUE(FileExists("/etc/application_key.conf.tmp.Etc123"));
            RemoveFile("/etc/application_key.conf.tmp.Etc123");
        } else {
            for (const std::string &name : kept)
                Shell("rm -rf " + dir + "/" + name);
        }
        RemoveFile("/run/victim");
    }
}

#if defined(__x86_64__)
// Runs a registration in the api_key_caller helper under ptrace and kills
// it with SIGKILL on its first rename(2), when the store's temporary file is
// written and not yet renamed.  Run in a process of its own, so that its
// waits see the helper's threads only.  Exits 0 once the kill landed there.
[[noreturn]] void KillRegistrationAtItsRename()
{
    pid_t caller = fork();
    if (caller == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(126);
        execl(ZAVO_TEST_CALLER, ZAVO_TEST_CALLER, "register", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (caller < 0 || waitpid(caller, &status, 0) != caller)
        _exit(2);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 126)
        _exit(3);  // no tracing here
    if (!WIFSTOPPED(status))
        _exit(2);
    ptrace(PTRACE_SETOPTIONS, caller, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL);
    ptrace(PTRACE_SYSCALL, caller, nullptr, nullptr);
    bool killed = false;
    for (;;) {
        pid_t tid = waitpid(-1, &status, __WALL);
        if (tid < 0)
            break;
        if (!WIFSTOPPED(status))
            continue;
        int deliver = 0;
        int sig = WSTOPSIG(status);
        if (sig == (SIGTRAP | 0x80)) {
            struct user_regs_struct regs;
            ptrace(PTRACE_GETREGS, tid, nullptr, &regs);
            long nr = static_cast<long>(regs.orig_rax);
            bool entry = static_cast<long>(regs.rax) == -ENOSYS;
            if (entry && !killed && (nr == SYS_rename || nr == SYS_renameat || nr == SYS_renameat2)) {
                kill(caller, SIGKILL);
                killed = true;
            }
        } else if (sig != SIGTRAP && sig != SIGSTOP) {
            deliver = sig;  // not a stop of the tracing itself
        }
        ptrace(PTRACE_SYSCALL, tid, nullptr, deliver);
    }
    _exit(killed ? 0 : 1);
}

TEST_F(KeyFileTest, AStoreKilledBeforeItsRenameLeavesAFileTheNextRegistrationRemoves)
{
    StoreKey("revoked-key-3", false);
    pid_t tracer = fork();
    if (tracer == 0)
        KillRegistrationAtItsRename();
    ASSERT_GT(tracer, 0);
    int status = 0;
    ASSERT_EQ(waitpid(tracer, &status, 0), tracer);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "ptrace is not allowed here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    // The old key stays; beside it, the new one in the store's temporary file.
    const std::string issued = ServerKey();
    ASSERT_FALSE(issued.empty());
    EXPECT_EQ(ReadFile(kKeyFile), "key=\"revoked-key-3\"\n");
    std::set<std::string> left = TemporaryFiles("/etc");
    ASSERT_EQ(left.size(), 1u);
    const std::string leftover = "/etc/" + *left.begin();
    EXPECT_EQ(leftover.size(), std::string("/etc/application_key.conf.tmp.XXXXXX").size());
    EXPECT_EQ(ReadFile(leftover), "key=\"" + issued + "\"\n");

    // Reading leaves it; the next registration removes it.
    EXPECT_EQ(Get(0), "revoked-key-3");
    EXPECT_TRUE(Present(leftover));
    std::string key = Register();
    EXPECT_EQ(last_rc_, 0);
    EXPECT_EQ(key, ServerKey());
    EXPECT_EQ(ReadFile(kKeyFile), "key=\"" + key + "\"\n");
    EXPECT_TRUE(TemporaryFiles("/etc").empty());
    Logs();
}

// Stores `value` in the key file in a traced child and kills it with SIGKILL
// at the `at`-th stop (entry or exit) of a call that changes or syncs a file.
// Returns 1 when the kill landed there, 0 when the store ended first, -1 when
// tracing is not allowed here.
int StoreKilledAtFileCall(const std::string &value, int at)
{
    pid_t child = fork();
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(126);
        raise(SIGSTOP);
        _exit(Store(kKeyFile, value) == 0 ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    if (!WIFSTOPPED(status))
        return -1;
    ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    int stops = 0;
    bool killed = false;
    while (waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
        int deliver = 0;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            struct user_regs_struct regs;
            ptrace(PTRACE_GETREGS, child, nullptr, &regs);
            long nr = static_cast<long>(regs.orig_rax);
            bool file_call = nr == SYS_write || nr == SYS_pwrite64 || nr == SYS_ftruncate ||
                             nr == SYS_fsync || nr == SYS_fdatasync || nr == SYS_syncfs;
            if (file_call && stops++ == at) {
                kill(child, SIGKILL);
                killed = true;
            }
        } else if (WSTOPSIG(status) != SIGTRAP && WSTOPSIG(status) != SIGSTOP) {
            deliver = WSTOPSIG(status);
        }
        ptrace(PTRACE_SYSCALL, child, nullptr, deliver);
    }
    return killed ? 1 : 0;
}

TEST_F(KeyFileTest, AnInPlaceRewriteKilledAnywhereLeavesTheOldKeyOrTheNewKey)
{
    // Killed at each write, truncation and sync of the rewrite in turn, for
    // new content longer, shorter and as long as the old: the file always
    // reads as one of the two keys, never as no key.
    const std::string stored = std::string(kPersist) + "/key.conf";
    Mounts mounts;
    ASSERT_TRUE(BindStoredFile(stored, mounts));
    const std::pair<std::string, std::string> changes[] = {
        {"old-key-1234", "new-key-with-more-characters-1234"},
        {"old-key-with-more-characters-1234", "new-key-1234"},
        {"old-key-1234", "new-key-5678"}};
    for (const auto &[from, to] : changes) {
        int kills = 0;
        for (int at = 0;; at++) {
            WriteFile(stored, "a=\"1\"\nkey=\"" + from + "\"\nz=\"2\"\n", 0600);
            int killed = StoreKilledAtFileCall(to, at);
            if (killed < 0)
                GTEST_SKIP() << "ptrace is not allowed here";
            std::string got = Read(stored);
            EXPECT_TRUE(got == from || got == to) << from << " -> " << to << ", killed at call stop "
                                                  << at << ": reads " << got;
            if (killed == 0) {
                EXPECT_EQ(ReadFile(stored), "a=\"1\"\nkey=\"" + to + "\"\nz=\"2\"\n");
                break;
            }
            kills++;
        }
        EXPECT_GE(kills, 4) << from << " -> " << to;  // at least a write and a sync, entry and exit
    }
}
#endif

}  // namespace
}  // namespace zt
