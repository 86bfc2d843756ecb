// The sandboxed device: its files, its interfaces and its key-file lock, set
// up afresh for every test.  Only ever used inside the device sandbox.
#ifndef ZAVO_TEST_DEVICE_H
#define ZAVO_TEST_DEVICE_H

#include <sys/types.h>

#include <array>
#include <string>

namespace zt {

constexpr const char *kKeyFile = "/etc/application_key.conf";
constexpr int kLockSemKey = 0x5A41504B;  // the key every library version finds the lock by
// The file position of every descriptor a registration holds the key file's
// lock through, which shows it to be a registration's.
constexpr long long kLockMark = 0x5A41504BLL;

struct Identity {
    std::string serial = "ZV0123456789";
    std::string token = "devtoken-7f3a9c2e51b4";
    std::string model = "ZV-220j";
    std::string build = "42218";
    std::array<unsigned char, 6> mac = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
};

// Writes the device files of `id`, gives eth0 its address, stops the
// high-availability cluster, removes the kernel MAC file, the key file and
// the lock's semaphore set.
void ResetDevice(const Identity &id = Identity());

void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644);
// The whole file; an empty text when it does not exist.
std::string ReadFile(const std::string &path);
bool FileExists(const std::string &path);
void RemoveFile(const std::string &path);

void SetInterfaceMac(const char *ifname, const std::array<unsigned char, 6> &mac);
void RemoveEth0();
// The cluster's MAC file and running marker; an empty address stops the cluster.
void StartHaCluster(const std::string &mac_line);
void SetKernelMacFile(const std::string &content);

// Count of the lock's semaphore, -1 when the set does not exist.
int LockSemaphoreCount();
void RemoveLockSemaphore();

// Fills the file system that holds /etc to the last byte, and empties it again.
void FillEtc();
void UnfillEtc();

// A shell command, for the few set-ups that are easiest said in one.
int Shell(const std::string &command);

}  // namespace zt

#endif
