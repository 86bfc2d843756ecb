// The key file's path as a local attacker lays it out: links, FIFOs and
// files that another user (uid 4321) plants in a directory others may write,
// where the key file's link leads.  Every operation refuses such a path,
// sends nothing and writes nothing; the resolver itself is checked on the
// layouts it must follow and the ones it must refuse.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "key_path.h"
#include "process.h"
#include "sandbox_test.h"

namespace zt {
namespace {

// Several shell commands and expected messages below spell this uid out as 4321, in "chown 4321
// /run/u4321" and "belongs to uid 4321" for example, so a new value has to go in there too.
constexpr uid_t kAttacker = 4321;
// Root's directory that anyone may write, without the sticky bit: where the
// kernel's link protections never apply.
constexpr const char *kDrop = "/run/drop";
// Has to name an entry directly in kDrop. The listing check below expects its last part,
// "key.conf", as the one name in that directory.
constexpr const char *kDropEntry = "/run/drop/key.conf";

// Runs `act` as the attacker in a child of its own.  False when this
// sandbox has no second uid (an unprivileged user namespace).
bool AsAttacker(const std::function<bool()> &act)
{
    // An empty result means that the step never ran, and callers skip on it. A step that ran and
    // returned false fails the test, yet true is still returned, so the caller goes on.
    std::optional<bool> done = InChildAs(kAttacker, act);
    EXPECT_TRUE(!done || *done) << "the attacker's step failed";
    return done.has_value();
}

// What a file is, without opening it (a FIFO would block a read): its
// type, mode, owner, inode, and its content when it is a regular file.
struct Snapshot {
    // The defaults describe an absent file, so two looks at a missing path compare equal, and a
    // file created between them shows as a difference.
    bool exists = false;
    mode_t mode = 0;
    uid_t uid = 0;
    ino_t ino = 0;
    std::string content;
    bool operator==(const Snapshot &o) const
    {
        // The inode counts as well: a file replaced by another with the same bytes, mode and owner
        // is still a changed file.
        return exists == o.exists && mode == o.mode && uid == o.uid && ino == o.ino &&
               content == o.content;
    }
};

Snapshot Look(const std::string &path)
{
    Snapshot s;
    struct stat st;
    // lstat looks at a link itself and not at its target, so a swapped link is noticed. Any
    // failure is taken as absent.
    if (lstat(path.c_str(), &st) != 0)
        return s;
    s.exists = true;
    s.mode = st.st_mode;
    s.uid = st.st_uid;
    s.ino = st.st_ino;
    if (S_ISREG(st.st_mode))
        s.content = ReadFile(path);
    return s;
}

std::string Show(const Snapshot &s)
{
    if (!s.exists)
        return "<absent>";
    char head[64];
    // The mode is printed in octal with its type bits: a regular 0644 file reads 100644, a FIFO of
    // mode 0666 reads 010666. The widest values still fit the 64 bytes.
    snprintf(head, sizeof(head), "mode %06o uid %u ino %lu: ", static_cast<unsigned>(s.mode),
             static_cast<unsigned>(s.uid), static_cast<unsigned long>(s.ino));
    return head + s.content;
}

std::vector<std::string> Names(const std::string &dir)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives the same empty list as an empty one. The caller
    // expects exactly one name, so either fails there, and readdir's order does not matter.
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Prints errno in the child, where it is known; the parent gets only a bool back. The result code
// is handed through so that a step can compare it with 0 in the same expression.
int Plant(const char *what, int rc)
{
    if (rc != 0)
        fprintf(stderr, "attacker: %s: %s\n", what, strerror(errno));
    return rc;
}

class KeyPathTest : public SandboxTest {
  protected:
    // Clean runs both before and after a test, because something left by a run that died would
    // make the plain mkdir and symlink calls fail with EEXIST.
    void SetUp() override
    {
        SandboxTest::SetUp();
        Clean();
    }
    void TearDown() override
    {
        Clean();
        SandboxTest::TearDown();
    }
    void Clean()
    {
        // The unmount comes first, since rm cannot remove a file that is a mount point. The
        // semicolon lets the removal go on when nothing was mounted.
        Shell("umount /etc/bound.conf 2>/dev/null; rm -rf /run/drop /run/safe /run/u4321 "
              "/run/bound-src /etc/bound.conf /etc/victim.conf /etc/victim600.conf /etc/nologin "
              "/etc/app");
        RemoveFile(kKeyFile);
    }

    // The device maker's link into the shared directory.
    void LinkKeyFileIntoDrop()
    {
        // With -m the mode is set as given, whatever the umask, so the directory really is
        // writable by all. A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(Shell(std::string("mkdir -m 0777 ") + kDrop), 0);
        ASSERT_EQ(symlink(kDropEntry, kKeyFile), 0);
    }

    // Runs `op` in an api_key_caller process, bounded in time: a call that
    // waits for ever fails the test instead of hanging it.
    std::string Run(const std::string &op)
    {
        // An operation must print exactly one line. Any other number becomes a marker such as "<0
        // lines>", which equals no expected answer and shows the count in the failure message.
        Process caller = Caller(op);
        EXPECT_TRUE(caller.EndsWithin(20)) << op << " did not return";
        Process::Result r = caller.Finish();
        std::vector<std::string> lines = r.Lines();
        return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
    }
};

// ---- attacks ---------------------------------------------------------------------

struct Attack {
    const char *name;
    std::function<void()> victims;      // root's files, made before the attack
    std::function<bool()> plant;        // as the attacker, in the shared directory
    std::vector<std::string> watched;   // must stay exactly as they were (or absent)
};

const std::vector<Attack> &Attacks()
{
    // An entry adds the last step of a chain. For the first one it is /etc/application_key.conf to
    // /run/drop/key.conf, made by root, and from there to /etc/victim.conf, made by the other uid.
    static const std::vector<Attack> attacks = {
        {"append the key to a root-owned 0644 file",
         [] { WriteFile("/etc/victim.conf", "setting=\"1\"\n", 0644); },
         [] { return Plant("symlink", symlink("/etc/victim.conf", kDropEntry)) == 0; },
         {"/etc/victim.conf"}},
        {"rewrite a root-owned 0600 file",
         [] { WriteFile("/etc/victim600.conf", "key=\"root-only\"\nother=\"2\"\n", 0600); },
         [] { return Plant("symlink", symlink("/etc/victim600.conf", kDropEntry)) == 0; },
         {"/etc/victim600.conf"}},
        {"create a file through a dangling link", [] {},
         [] { return Plant("symlink", symlink("/etc/nologin", kDropEntry)) == 0; },
         {"/etc/nologin"}},
        {"write into the attacker's own 0644 file", [] {},
         [] {
             // O_EXCL makes sure that the file is new and so belongs to the uid that runs this
             // step; fchmod then gives it 0644 even under a stricter umask.
             int fd = open(kDropEntry, O_WRONLY | O_CREAT | O_EXCL, 0644);
             bool ok = fd >= 0 && fchmod(fd, 0644) == 0;
             if (fd >= 0)
                 close(fd);
             return ok;
         },
         {kDropEntry}},
        {"rewrite a bind-mounted 0644 file in place",
         [] {
             // A bind mount needs an existing file to cover, hence the empty one. Renaming a new
             // file onto a mount point fails with EBUSY, so a change could only be made in place,
             // and it would show through both paths; both are watched.
             WriteFile("/run/bound-src", "mounted=\"1\"\n", 0644);
             WriteFile("/etc/bound.conf", "", 0644);
             EXPECT_EQ(Shell("mount --bind /run/bound-src /etc/bound.conf"), 0);
         },
         [] { return Plant("symlink", symlink("/etc/bound.conf", kDropEntry)) == 0; },
         {"/run/bound-src", "/etc/bound.conf"}},
        {"have the leftover cleanup delete another program's file",
         [] {
             // The second file plays a half-written temporary that lies beside the link's target.
             // Both are watched, so a deletion would turn a snapshot into "<absent>".
             EXPECT_EQ(Shell("mkdir -p /etc/app"), 0);
             WriteFile("/etc/app/db", "db\n", 0600);
             WriteFile("/etc/app/db.tmp.Ab12Cd", "half-written db\n", 0600);
         },
         [] { return Plant("symlink", symlink("/etc/app/db", kDropEntry)) == 0; },
         {"/etc/app/db", "/etc/app/db.tmp.Ab12Cd"}},
        {"hang every get and registration on a FIFO", [] {},
         [] { return Plant("mkfifo", mkfifo(kDropEntry, 0666)) == 0; }, {kDropEntry}},
    };
    return attacks;
}

TEST_F(KeyPathTest, NoOperationFollowsWhatAnotherUserPlantedWhereTheKeyFileLeads)
{
    // Each attack meets each operation on a fresh layout: 7 entries by 3 operations make 21
    // rounds. Without Clean, the second round would already fail at mkdir and symlink.
    for (const Attack &a : Attacks()) {
        for (const std::string op : {"register", "get-register", "validate"}) {
            Clean();
            LinkKeyFileIntoDrop();
            a.victims();
            if (!AsAttacker(a.plant))
                GTEST_SKIP() << "no second uid in this sandbox";
            // Taken after the planting, so that a planted file or FIFO is itself part of the state
            // that must not change.
            std::map<std::string, Snapshot> before;
            for (const std::string &path : a.watched)
                before[path] = Look(path);
            // The result is dropped on purpose: lines logged during the set-up must not enter the
            // counts below.
            Logs();

            EXPECT_EQ(Run(op), "rc=-1 key=") << a.name << ", " << op;

            for (const std::string &path : a.watched)
                EXPECT_EQ(Look(path), before[path])
                    << a.name << ", " << op << ": " << path << " was " << Show(before[path])
                    << ", is " << Show(Look(path));
            // The planted entry must be the only name, which also rules out a temporary or a lock
            // file left in the shared directory.
            EXPECT_EQ(Names(kDrop), std::vector<std::string>{"key.conf"}) << a.name << ", " << op;
            EXPECT_TRUE(server::Requests().empty()) << a.name << ", " << op << ": sent a request";
            // One line says why, naming the directory; a registration adds
            // the lock's own.
            auto lines = Logs();
            const std::string why = "refused: directory /run/drop (owner uid 0, mode 0777) on the way";
            int refusals = 0;
            for (const LogLine &l : lines)
                refusals += l.severity == LOG_ERR && l.text.find(why) != std::string::npos;
            // Exactly one, not at least one: the same refusal reported by two layers would fail
            // here.
            EXPECT_EQ(refusals, 1) << a.name << ", " << op << Describe(lines);
            // The empty prefix fits every line, so this counts all lines of severity LOG_ERR. A
            // registration has two, the refusal and "lock failed"; the other operations have the
            // refusal alone.
            int errors = CountPrefix(lines, LOG_ERR, "");
            EXPECT_EQ(errors, op == "register" ? 2 : 1) << a.name << ", " << op << Describe(lines);
            if (op == "register") {
                EXPECT_EQ(CountLines(lines, LOG_ERR, "lock failed"), 1) << a.name;
            }
        }
    }
}

TEST_F(KeyPathTest, TheSameLinksThroughDirectoriesOnlyRootWritesAreFollowed)
{
    // The layout of the attacks, made by root in directories of mode 0755:
    // a registration stores the key where the links lead, and reads find it.
    ASSERT_EQ(Shell("mkdir -m 0755 /run/drop /run/safe"), 0);
    ASSERT_EQ(symlink(kDropEntry, kKeyFile), 0);
    // A relative target counts from the directory that holds the link: from /run/drop,
    // "../safe/key.conf" is /run/safe/key.conf. That file does not exist yet, so the registration
    // has to create it at the end of two links.
    ASSERT_EQ(symlink("../safe/key.conf", kDropEntry), 0);
    std::string registered = Run("get-register");
    Json::Value keys = server::Keys();
    ASSERT_EQ(keys.size(), 1u);
    const std::string key = keys[id_.serial].asString();
    EXPECT_EQ(registered, "rc=0 key=" + key);
    EXPECT_EQ(ReadFile("/run/safe/key.conf"), "key=\"" + key + "\"\n");
    // Run starts a new process each time, so these two calls cannot have the key from the first
    // one's memory.
    EXPECT_EQ(Run("get"), "rc=0 key=" + key);
    EXPECT_EQ(Run("validate"), "rc=0 key=" + key);
    EXPECT_EQ(CountPrefix(Logs(), LOG_ERR, ""), 0);
}

// ---- files the key store does not touch, in a directory it trusts ---------------------

struct Unusable {
    const char *name;
    std::function<void()> make;
    std::string refusal;  // the end of the line after "refused: "
};

TEST_F(KeyPathTest, OnlyARegularFileOfTheCallersIsUsedAndNoneMakesAnOperationWait)
{
    // An ASSERT that fails inside one of these lambdas leaves only the lambda; the loop below
    // still runs the operation and its checks.
    const std::vector<Unusable> cases = {
        {"a FIFO", [] { ASSERT_EQ(mkfifo(kKeyFile, 0600), 0); },
         "/etc/application_key.conf is a FIFO"},
        {"a directory", [] { ASSERT_EQ(mkdir(kKeyFile, 0700), 0); },
         "/etc/application_key.conf is a directory"},
        {"a socket",
         [] {
             // bind is what creates the file, and the file stays after close, so the path holds a
             // socket on which nobody listens.
             int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             struct sockaddr_un at = {};
             at.sun_family = AF_UNIX;
             snprintf(at.sun_path, sizeof(at.sun_path), "%s", kKeyFile);
             // The whole structure's size may be passed as the length because at was zeroed and
             // the path ends at its first NUL.
             ASSERT_EQ(bind(s, reinterpret_cast<const struct sockaddr *>(&at), sizeof(at)), 0);
             close(s);
         },
         "/etc/application_key.conf is a socket"},
        {"a FIFO the link leads to",
         [] {
             // The directory is 0755 and root's, so the walk itself succeeds and the refusal has
             // to come from the file's type. The message names the file reached, not the link.
             ASSERT_EQ(Shell("mkdir -m 0755 /run/safe && mkfifo -m 0600 /run/safe/key.conf"), 0);
             ASSERT_EQ(symlink("/run/safe/key.conf", kKeyFile), 0);
         },
         "/run/safe/key.conf is a FIFO"},
        {"another user's key file",
         [] {
             // A regular file of mode 0600 with a well-formed key line: the owner is the only
             // thing left to refuse it for.
             WriteFile(kKeyFile, "key=\"planted-key-4321\"\n", 0600);
             ASSERT_EQ(chown(kKeyFile, kAttacker, kAttacker), 0);
         },
         "/etc/application_key.conf belongs to uid 4321"},
    };
    Secret("planted-key-4321");
    // A sandbox that maps only root has no uid 4321 to give a file to.
    const bool other_uid = CanRunAs(kAttacker);
    for (const Unusable &u : cases) {
        // The skip goes by the words "another user" in the case's name, so renaming that case, or
        // using these words in a new one, changes what is skipped.
        if (!other_uid && std::string(u.name).find("another user") != std::string::npos)
            continue;
        for (const std::string op : {"get", "get-register", "validate", "register"}) {
            Clean();
            // One case puts a directory at the key file's path; rm -rf clears the path whatever
            // its type is.
            Shell("rm -rf /etc/application_key.conf");
            u.make();
            // For the case with a link this records the link and not the FIFO behind it, since
            // Look does not follow links.
            Snapshot before = Look(kKeyFile);
            Logs();
            EXPECT_EQ(Run(op), "rc=-1 key=") << u.name << ", " << op;
            EXPECT_EQ(Look(kKeyFile), before) << u.name << ", " << op;
            EXPECT_TRUE(server::Requests().empty()) << u.name << ", " << op;
            auto lines = Logs();
            int refusals = 0;
            for (const LogLine &l : lines)
                refusals += l.severity == LOG_ERR &&
                            l.text.find("refused: " + u.refusal) != std::string::npos;
            EXPECT_EQ(refusals, 1) << u.name << ", " << op << Describe(lines);
            EXPECT_EQ(CountPrefix(lines, LOG_ERR, ""), op == "register" ? 2 : 1)
                << u.name << ", " << op << Describe(lines);
        }
    }
    Shell("rm -rf /etc/application_key.conf");
}

// ---- the resolver ---------------------------------------------------------------------

struct Resolved {
    int rc;
    zavo_key_path_result result;
    std::string path;  // the final path, or where it stopped
    std::string name;  // the final name
    int err;
    bool dir_open;
};

// Runs the resolver and copies out what the tests compare, because the structure is closed before
// the return. On success it also checks that the open descriptor and the textual path mean the
// same directory.
Resolved Resolve(const std::string &path, uid_t euid = geteuid())
{
    // Left uninitialised. The result, path, errno and descriptor are read after a failure too, so
    // the resolver has to fill them in on every outcome.
    zavo_key_path kp;
    int rc = zavo_resolve_key_path(path.c_str(), euid, &kp);
    Resolved r = {rc, kp.result, kp.path, rc == 0 ? kp.path + kp.name_at : "", kp.err,
                  kp.dir_fd >= 0};
    if (rc == 0) {
        // The descriptor is the final file's directory itself.
        struct stat held, named;
        // Cuts the slash and the name off. In /run/safe/key.conf the name starts at 10, so 9
        // characters remain, /run/safe. In /zavo-top.conf it starts at 1, and the one character
        // kept is the root's own slash.
        std::string dir = r.path.substr(0, kp.name_at > 1 ? kp.name_at - 1 : 1);
        EXPECT_EQ(fstat(kp.dir_fd, &held), 0);
        EXPECT_EQ(stat(dir.c_str(), &named), 0) << dir;
        // An inode number is unique only within one file system, so the device has to match as
        // well.
        EXPECT_TRUE(held.st_ino == named.st_ino && held.st_dev == named.st_dev) << dir;
    }
    zavo_key_path_close(&kp);
    return r;
}

TEST_F(KeyPathTest, TheResolverFollowsLinksThroughDirectoriesOnlyRootAndTheCallerChange)
{
    // With -p the mode applies only to the directories named, sub and er. The parents /run/safe
    // and /run/safe/deep take theirs from the umask, which must keep out write access for group
    // and others or these walks are refused.
    ASSERT_EQ(Shell("mkdir -p -m 0755 /run/safe/sub /run/safe/deep/er"), 0);
    WriteFile("/run/safe/key.conf", "", 0600);
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> links;  // link, target
        std::string path, final_path;
    };
    // The chain in numbers of steps: l1 lies in /run/safe/sub, so "../deep/l2" is
    // /run/safe/deep/l2. From there "./er/../../key.conf" goes into er, back to deep, up to
    // /run/safe and ends at key.conf. In the last case ".." at the root stays at the root.
    const std::vector<Case> cases = {
        {"a plain file", {}, "/run/safe/key.conf", "/run/safe/key.conf"},
        {"absolute", {{kKeyFile, "/run/safe/key.conf"}}, kKeyFile, "/run/safe/key.conf"},
        {"relative, upwards", {{kKeyFile, "../run/safe/key.conf"}}, kKeyFile,
         "/run/safe/key.conf"},
        {"a chain of both",
         {{kKeyFile, "/run/safe/sub/l1"}, {"/run/safe/sub/l1", "../deep/l2"},
          {"/run/safe/deep/l2", "./er/../../key.conf"}},
         kKeyFile, "/run/safe/key.conf"},
        {"a link to a directory on the way", {{"/run/safe/d", "deep/er"}}, "/run/safe/d/new.conf",
         "/run/safe/deep/er/new.conf"},
        {"dangling: the file to create", {{kKeyFile, "/run/safe/sub/new.conf"}}, kKeyFile,
         "/run/safe/sub/new.conf"},
        {"dangling at the end of a chain", {{kKeyFile, "/run/safe/sub/l1"}, {"/run/safe/sub/l1", "n"}},
         kKeyFile, "/run/safe/sub/n"},
        {"a file of the root directory", {{kKeyFile, "/../../zavo-top.conf"}}, kKeyFile,
         "/zavo-top.conf"},
    };
    for (const Case &c : cases) {
        for (const auto &l : c.links)
            ASSERT_EQ(symlink(l.second.c_str(), l.first.c_str()), 0) << c.name;
        Resolved r = Resolve(c.path);
        EXPECT_EQ(r.rc, 0) << c.name << " errno " << r.err << " at " << r.path;
        EXPECT_EQ(r.path, c.final_path) << c.name;
        EXPECT_EQ(r.name, c.final_path.substr(c.final_path.rfind('/') + 1)) << c.name;
        // Most cases reuse the key file's path for their first link, so it has to be gone before
        // the next symlink call.
        for (const auto &l : c.links)
            RemoveFile(l.first);
    }
}

TEST_F(KeyPathTest, TheResolverRefusesEveryDirectoryOthersCouldChange)
{
    if (!CanRunAs(kAttacker))
        GTEST_SKIP() << "no second uid in this sandbox (a user namespace that maps only root)";
    // The sticky bit does not make a directory safe: anyone may still make
    // the name that is missing there, and /tmp is no place for a key.
    struct Case {
        const char *name;
        std::string setup;  // shell, as root
        std::string path;
        std::string refused_at;
        uid_t owner;
        mode_t mode;
    };
    // A good final directory is not enough. Whoever may write /run/drop can rename inner away and
    // put another in its place, and the same goes for sub under another user's directory. The file
    // k is missing in most cases: the directory alone decides.
    const std::vector<Case> cases = {
        {"the final directory writable by others", "mkdir -m 0777 /run/drop && touch /run/drop/k",
         "/run/drop/k", "/run/drop", 0, 0777},
        {"the final directory writable by its group", "mkdir -m 0775 /run/drop", "/run/drop/k",
         "/run/drop", 0, 0775},
        {"a sticky directory writable by all", "mkdir -m 1777 /run/drop", "/run/drop/k",
         "/run/drop", 0, 01777},
        {"a directory that holds a link",
         "mkdir -m 0777 /run/drop && mkdir -m 0755 /run/safe && ln -s /run/safe/k /run/drop/l",
         "/run/drop/l", "/run/drop", 0, 0777},
        {"a directory only passed through",
         "mkdir -m 0777 /run/drop && mkdir -m 0755 /run/drop/inner", "/run/drop/inner/k",
         "/run/drop", 0, 0777},
        {"another user's directory",
         "mkdir -m 0755 /run/u4321 && chown 4321 /run/u4321 && mkdir -m 0755 /run/u4321/sub",
         "/run/u4321/sub/k", "/run/u4321", kAttacker, 0755},
        {"a link into /tmp", "ln -s /tmp/k /run/k-link", "/run/k-link", "/tmp", 0, 01777},
    };
    for (const Case &c : cases) {
        Clean();
        // Clean does not know this link, so it is removed here and once more after the loop.
        Shell("rm -f /run/k-link");
        ASSERT_EQ(Shell(c.setup), 0) << c.name;
        Resolved r = Resolve(c.path);
        EXPECT_EQ(r.rc, -1) << c.name;
        EXPECT_EQ(r.result, ZAVO_KEY_PATH_UNSAFE_DIR) << c.name << " errno " << r.err;
        EXPECT_EQ(r.path, c.refused_at) << c.name;
        EXPECT_FALSE(r.dir_open) << c.name;
        // Resolve has already closed its structure and the description needs one, so the walk is
        // repeated. This one is not closed, as a refused walk holds no descriptor, which the check
        // above confirms.
        zavo_key_path kp;
        zavo_resolve_key_path(c.path.c_str(), geteuid(), &kp);
        char why[PATH_MAX + 256];
        zavo_key_path_describe(&kp, geteuid(), why, sizeof(why));
        char expected[128];
        // %04o keeps three-digit modes at four digits, 0777, and shows the sticky bit as 1777.
        snprintf(expected, sizeof(expected), "directory %s (owner uid %u, mode %04o) on the way",
                 c.refused_at.c_str(), static_cast<unsigned>(c.owner),
                 static_cast<unsigned>(c.mode));
        // rfind from position 0 is a test for a prefix: the description must start with this text
        // and may go on after it.
        EXPECT_EQ(std::string(why).rfind(expected, 0), 0u) << c.name << ": " << why;
    }
    Shell("rm -f /run/k-link");

    // A directory of the caller's own is as good as root's, for that caller.
    ASSERT_EQ(Shell("mkdir -m 0700 /run/u4321 && chown 4321 /run/u4321"), 0);
    // Only the uid passed in changes; the process stays as it is. Uid 1000 is neither root nor the
    // owner, so the same directory is refused for it.
    EXPECT_EQ(Resolve("/run/u4321/k", kAttacker).rc, 0);
    EXPECT_EQ(Resolve("/run/u4321/k", 1000).result, ZAVO_KEY_PATH_UNSAFE_DIR);
}

TEST_F(KeyPathTest, TheResolverFailsWhereOpenWould)
{
    ASSERT_EQ(Shell("mkdir -m 0755 /run/safe && touch /run/safe/file"), 0);
    // 40 links are followed, as open follows them, and no more.
    for (int n : {40, 41}) {
        Shell("rm -f /run/safe/l*");
        for (int i = 0; i < n; i++) {
            // Link i leads to link i + 1 and the last one to the file. With n = 40 that is l0 to
            // l39, 40 links; with 41 there is one more, l40, and the walk must give up with ELOOP.
            std::string target = i == n - 1 ? "file" : "l" + std::to_string(i + 1);
            ASSERT_EQ(symlink(target.c_str(), ("/run/safe/l" + std::to_string(i)).c_str()), 0);
        }
        Resolved r = Resolve("/run/safe/l0");
        if (n == 40) {
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.path, "/run/safe/file");
        } else {
            EXPECT_EQ(r.result, ZAVO_KEY_PATH_FAILED);
            EXPECT_EQ(r.err, ELOOP);
        }
    }
    struct Case {
        const char *name;
        std::string path;
        int err;
    };
    ASSERT_EQ(symlink("loop", "/run/safe/loop"), 0);
    // A slash after the last name asks for a directory. So the existing regular file gives EISDIR
    // and the missing name ENOENT, though a missing name without the slash counts as a file to
    // create.
    const std::vector<Case> cases = {
        {"a loop", "/run/safe/loop", ELOOP},
        {"a missing directory on the way", "/run/safe/none/k", ENOENT},
        {"a file on the way", "/run/safe/file/k", ENOTDIR},
        {"a relative path", "run/safe/file", EINVAL},
        {"a directory", "/run/safe/", EISDIR},
        {"the root directory", "/", EISDIR},
        {"a directory named by its dot", "/run/safe/.", EISDIR},
        {"a missing name with a slash after it", "/run/safe/new/", ENOENT},
        {"a file with a slash after it", "/run/safe/file/", EISDIR},
        {"a name too long", "/run/safe/" + std::string(NAME_MAX + 1, 'n'), ENAMETOOLONG},
    };
    for (const Case &c : cases) {
        Resolved r = Resolve(c.path);
        EXPECT_EQ(r.rc, -1) << c.name;
        EXPECT_EQ(r.result, ZAVO_KEY_PATH_FAILED) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_FALSE(r.dir_open) << c.name;
    }
}

// The final path is handed on to be opened by name, so it must fit PATH_MAX
// whole: one that would pass it is refused, never cut (a cut path names
// another file).  The walk's directories are reached through relative
// links, so the path given and each link's target stay short.
TEST_F(KeyPathTest, TheResolverRefusesAFinalPathThatWouldPassPathMax)
{
    // /run/safe/D/D/... 21 levels of 200-character names: 4230 characters.
    const std::string d(200, 'd');
    ASSERT_EQ(Shell("mkdir -m 0755 /run/safe"), 0);
    // The tree is built from descriptors, one level at a time, because its full path is longer
    // than a single call accepts.
    int dir = open("/run/safe", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 21 && dir >= 0; i++) {
        int below = mkdirat(dir, d.c_str(), 0755) == 0
                        ? openat(dir, d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                        : -1;
        // The parent is no longer needed once the level below is open. If that failed, dir becomes
        // -1, which ends the loop and fails the check after it.
        close(dir);
        dir = below;
    }
    ASSERT_GE(dir, 0) << "cannot make the directories";
    close(dir);
    std::string ten;  // D/D/... 10 levels
    for (int i = 0; i < 10; i++)
        ten += d + "/";
    const std::string middle = "/run/safe/" + ten;  // 2019 characters
    std::string dots;
    for (int i = 0; i < 2040; i++)
        dots += "./";
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> links;  // link, target
        std::string path;
    };
    // The target of 4090 characters is legal by itself; the 8 of key.conf take it past 4096. In
    // the last two cases each link goes 10 levels down, to 9 + 20 * 201 = 4029 characters. A slash
    // and a name of 255 then make 4285, and one more directory makes 4230.
    const std::vector<Case> cases = {
        {"a path given past PATH_MAX", {}, "/" + std::string(PATH_MAX, 'n')},
        {"a link's target and the rest after it",
         {{"/run/safe/long", "/run/safe/" + dots}},  // 4090 characters
         "/run/safe/long/key.conf"},
        {"a final name past PATH_MAX, 20 directories down",
         {{"/run/safe/l1", ten + "l2"}, {middle + "l2", ten + std::string(NAME_MAX, 'k')}},
         "/run/safe/l1"},
        {"a 21st directory past PATH_MAX",
         {{"/run/safe/l1", ten + "l2"}, {middle + "l2", ten + d + "/k"}}, "/run/safe/l1"},
    };
    for (const Case &c : cases) {
        for (const auto &l : c.links)
            ASSERT_EQ(symlink(l.second.c_str(), l.first.c_str()), 0) << c.name;
        Resolved r = Resolve(c.path);
        EXPECT_EQ(r.rc, -1) << c.name;
        EXPECT_EQ(r.result, ZAVO_KEY_PATH_FAILED) << c.name;
        EXPECT_EQ(r.err, ENAMETOOLONG) << c.name << " at " << r.path.size() << " characters";
        // The path reported on failure must still fit its bound with the terminating NUL, so it
        // stops at a part that was reached.
        EXPECT_LT(r.path.size(), static_cast<size_t>(PATH_MAX)) << c.name;
        EXPECT_FALSE(r.dir_open) << c.name;
        for (const auto &l : c.links)
            RemoveFile(l.first);
    }
    Shell("rm -rf /run/safe");
}

TEST_F(KeyPathTest, TheOpenerWritesOnlyTheCallersFileAndReadsRootsToo)
{
    if (!CanRunAs(kAttacker))
        GTEST_SKIP() << "no second uid in this sandbox (a user namespace that maps only root)";
    ASSERT_EQ(Shell("mkdir -m 0755 /run/safe && mkdir -m 0755 /run/u4321 && chown 4321 /run/u4321"),
              0);
    WriteFile("/run/safe/root.conf", "key=\"k\"\n", 0644);
    // Resolves and opens as the library's callers do and returns one result for both steps: the
    // resolver's when the walk fails, otherwise the opener's, which is also left in kp.
    auto open_as = [](const std::string &path, int flags, uid_t euid) {
        zavo_key_path kp;
        if (zavo_resolve_key_path(path.c_str(), euid, &kp) != 0)
            return kp.result;
        int fd = zavo_open_key_file(&kp, flags, euid);
        zavo_key_path_result result = fd >= 0 ? ZAVO_KEY_PATH_OK : kp.result;
        if (fd >= 0) {
            int fl = fcntl(fd, F_GETFL);
            // Opening a FIFO to read without O_NONBLOCK waits for a writer, and without the
            // close-on-exec flag a program started later would inherit the key file.
            EXPECT_NE(fl & O_NONBLOCK, 0);
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            close(fd);
        }
        zavo_key_path_close(&kp);
        return result;
    };
    // The process keeps its own uid in all of these calls, so a refusal for another uid comes from
    // the ownership rules under test and not from the kernel's permission check.
    EXPECT_EQ(open_as("/run/safe/root.conf", O_RDONLY, 0), ZAVO_KEY_PATH_OK);
    EXPECT_EQ(open_as("/run/safe/root.conf", O_RDWR | O_CREAT, 0), ZAVO_KEY_PATH_OK);
    EXPECT_EQ(open_as("/run/safe/root.conf", O_RDONLY, kAttacker), ZAVO_KEY_PATH_OK);
    EXPECT_EQ(open_as("/run/safe/root.conf", O_RDWR | O_CREAT, kAttacker),
              ZAVO_KEY_PATH_FOREIGN_FILE);
    WriteFile("/run/u4321/own.conf", "", 0600);
    ASSERT_EQ(chown("/run/u4321/own.conf", kAttacker, kAttacker), 0);
    EXPECT_EQ(open_as("/run/u4321/own.conf", O_RDWR | O_CREAT, kAttacker), ZAVO_KEY_PATH_OK);
    // Root neither writes nor reads a file another user may change.
    EXPECT_EQ(open_as("/run/u4321/own.conf", O_RDONLY, 0), ZAVO_KEY_PATH_UNSAFE_DIR);
    // Now the directory is root's and only the file is not, so the walk succeeds and the opener
    // refuses. In the check before, the directory already ended the walk.
    ASSERT_EQ(chown("/run/safe/root.conf", kAttacker, kAttacker), 0);
    EXPECT_EQ(open_as("/run/safe/root.conf", O_RDONLY, 0), ZAVO_KEY_PATH_FOREIGN_FILE);
    // A missing file is created, 0600, by the writer.
    EXPECT_EQ(open_as("/run/safe/new.conf", O_RDWR | O_CREAT, 0), ZAVO_KEY_PATH_OK);
    struct stat st;
    ASSERT_EQ(stat("/run/safe/new.conf", &st), 0);
    // The mask drops the file type and keeps the permission and special bits. A wider creation
    // mode such as 0666 would show here as 0644 under a umask of 022.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace zt
