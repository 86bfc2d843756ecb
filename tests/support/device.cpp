// The sandboxed device: its files, interfaces and lock set up afresh (see
// device.h).
#include "device.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zt {

namespace {

// Makes each directory above the last slash: "/run/zavo/ha/mac" gives /run, /run/zavo and
// /run/zavo/ha. The search starts at 1 to skip the root. Results are ignored because a directory
// that exists fails too; a real failure shows when WriteFile opens the file.
void MakeParents(const std::string &path)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        mkdir(path.substr(0, pos).c_str(), 0755);
}

bool InterfaceExists(const char *name)
{
    return if_nametoindex(name) != 0;
}

}  // namespace

void WriteFile(const std::string &path, const std::string &content, mode_t mode)
{
    MakeParents(path);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
    // The mode given to open is cut by the umask and has no effect on a file that already exists,
    // so it is set again here.
    fchmod(fd, mode);
    size_t done = 0;
    // write may take only part of the text, so the rest is offered again. A result of 0 counts as
    // a failure, or the loop could spin forever.
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            close(fd);
            throw std::runtime_error("short write to " + path);
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool FileExists(const std::string &path)
{
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void RemoveFile(const std::string &path)
{
    unlink(path.c_str());
}

int Shell(const std::string &command)
{
    int rc = system(command.c_str());
    // -1 covers both a shell ended by a signal and a failed system call.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void SetInterfaceMac(const char *ifname, const std::array<unsigned char, 6> &mac)
{
    // The socket carries no traffic; it is only a handle for the interface ioctl.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    // The zeroed structure and the spared last byte keep the name terminated.
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    ifr.ifr_hwaddr.sa_family = 1;  // ARPHRD_ETHER
    memcpy(ifr.ifr_hwaddr.sa_data, mac.data(), mac.size());
    int rc = ioctl(fd, SIOCSIFHWADDR, &ifr);
    // Saved before close, which may overwrite it.
    int err = errno;
    close(fd);
    if (rc != 0)
        throw std::runtime_error(std::string("cannot set the address of ") + ifname + ": " +
                                 strerror(err));
}

void RemoveEth0()
{
    if (InterfaceExists("eth0"))
        Shell("ip link del eth0");
}

void StartHaCluster(const std::string &mac_line)
{
    WriteFile("/run/zavo/ha/running", "");
    if (mac_line.empty())
        RemoveFile("/run/zavo/ha/mac");
    else
        WriteFile("/run/zavo/ha/mac", mac_line);
}

void SetKernelMacFile(const std::string &content)
{
    WriteFile("/proc/sys/kernel/zavo_mac_address1", content);
}

int LockSemaphoreCount()
{
    // Without IPC_CREAT this only looks the set up, so asking for the count never creates it.
    int id = semget(kLockSemKey, 1, 0);
    if (id < 0)
        return -1;
    return semctl(id, 0, GETVAL);
}

void RemoveLockSemaphore()
{
    int id = semget(kLockSemKey, 1, 0);
    // Removing the set also wakes whoever waits in it, with EIDRM.
    if (id >= 0)
        semctl(id, 0, IPC_RMID);
}

void FillEtc()
{
    // Ever smaller writes until not one byte more fits: the file system that
    // holds /etc (a sized tmpfs in the sandbox) is then full.
    int fd = open("/etc/zz-filler", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create the filler");
    static char chunk[1 << 20];
    // The sizes go 1 MiB, 65536, 4096, 256, 16, 1. A short or failed write moves on to the next
    // smaller size, so the last gaps are filled byte by byte.
    for (size_t size = sizeof(chunk); size >= 1; size /= 16) {
        while (write(fd, chunk, size) == static_cast<ssize_t>(size)) {
        }
        if (size == 1)
            break;
    }
    close(fd);
}

void UnfillEtc()
{
    RemoveFile("/etc/zz-filler");
}

void ResetDevice(const Identity &id)
{
    WriteFile("/etc.defaults/VERSION", "majorversion=\"7\"\nbuildnumber=\"" + id.build + "\"\n");
    WriteFile("/etc.defaults/zavoinfo.conf",
              "company=\"Zavolith\"\nupnpmodelname=\"" + id.model + "\"\n");
    WriteFile("/etc/zavo/devtoken.conf",
              "serial=\"" + id.serial + "\"\ntoken=\"" + id.token + "\"\n", 0600);
    Shell("rm -rf /run/zavo/ha");
    RemoveFile("/proc/sys/kernel/zavo_mac_address1");
    // A test may have removed eth0, and SetInterfaceMac throws without it, so it is made first, as
    // one end of a veth pair that needs no hardware.
    if (!InterfaceExists("eth0"))
        Shell("ip link add eth0 type veth peer name eth0-peer && ip link set eth0 up");
    SetInterfaceMac("eth0", id.mac);
    RemoveFile(kKeyFile);
    RemoveLockSemaphore();
}

}  // namespace zt
