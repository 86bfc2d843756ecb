// Every syslog line of the sandbox, read from its /dev/log (see
// syslog_capture.h).
#include "syslog_capture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zt {

namespace {

// Receives the sandbox's syslog datagrams on a detached thread and hands them to the tests. Reader
// keeps each line twice: raw in `everything`, which only grows, and parsed in `pending`, which
// TakeLogLines empties. Both lists and the marker counters are guarded by mu. Before reading
// either list, Sync sends a marker through the same socket and waits until Reader has counted it,
// so StartSyslogCapture must have run first.
std::mutex mu;
std::condition_variable cv;
std::vector<LogLine> pending;
std::vector<std::string> everything;
unsigned long markers_seen = 0;
unsigned long markers_sent = 0;
int log_fd = -1;

constexpr const char kMarker[] = "zavo-test-syslog-marker";

LogLine Parse(const std::string &raw)
{
    LogLine l{-1, "", -1, "", ""};
    size_t pos = 0;
    if (!raw.empty() && raw[0] == '<') {
        size_t end = raw.find('>');
        if (end != std::string::npos) {
            // The priority is facility * 8 + severity, so the low three bits are the severity:
            // <30> gives 6 and <11> gives 3.
            l.severity = atoi(raw.substr(1, end - 1).c_str()) & 7;
            pos = end + 1;
        }
    }
    // "Mmm dd hh:mm:ss ident[pid]: message": the message follows the first ": ".
    size_t colon = raw.find(": ", pos + 15);
    // The search for ": " began 15 characters in, the length of the timestamp. Without a match,
    // everything after the priority is the message.
    l.message = colon == std::string::npos ? raw.substr(pos) : raw.substr(colon + 2);
    size_t space = l.message.find(' ');
    size_t sep = l.message.find(':');
    // Only a colon before the first space marks a source head. In "https_request:57 failed" the
    // colon is at 13 and the space at 16, so the two characters between are the line number.
    if (sep != std::string::npos && space != std::string::npos && sep < space) {
        l.source = l.message.substr(0, sep);
        l.line = atoi(l.message.substr(sep + 1, space - sep - 1).c_str());
        l.text = l.message.substr(space + 1);
    } else {
        l.text = l.message;
    }
    return l;
}

void Reader()
{
    // A datagram larger than the buffer would be cut by recv and its rest lost, hence 1 MiB.
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = recv(log_fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        std::string raw(buf.data(), static_cast<size_t>(n));
        // Senders may end a line with a newline or NUL; without them texts compare exactly.
        while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\0'))
            raw.pop_back();
        std::lock_guard<std::mutex> g(mu);
        // Markers are counted, not stored, so tests do not see them as log lines.
        if (raw == kMarker) {
            markers_seen++;
            cv.notify_all();
            continue;
        }
        everything.push_back(raw);
        pending.push_back(Parse(raw));
    }
}

}  // namespace

void StartSyslogCapture()
{
    if (log_fd >= 0)
        return;
    // bind fails when the path already exists, even if no one listens on it.
    unlink("/dev/log");
    log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (bind(log_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
        throw std::runtime_error("cannot bind /dev/log");
    // Asks for 8 MiB so that bursts can queue while Reader is busy; the kernel may grant less.
    int size = 8 << 20;
    setsockopt(log_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    std::thread(Reader).detach();
}

namespace {

void Sync()
{
    // Datagrams from one socket arrive in order, and every sender has queued
    // its lines before this marker is sent: once the marker is read, so are
    // they.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    unsigned long want;
    {
        std::lock_guard<std::mutex> g(mu);
        // The number of this marker: the third Sync waits until three have been seen.
        want = ++markers_sent;
    }
    sendto(fd, kMarker, strlen(kMarker), 0, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    close(fd);
    std::unique_lock<std::mutex> lk(mu);
    // The condition is checked before sleeping, so a marker read before this point is not missed.
    // The wait releases mu, which Reader needs to count it.
    cv.wait(lk, [&] { return markers_seen >= want; });
}

}  // namespace

std::vector<LogLine> TakeLogLines()
{
    Sync();
    std::lock_guard<std::mutex> g(mu);
    std::vector<LogLine> out;
    // Swapping under the lock takes the lines and empties the list in one step, so a line arriving
    // now goes to the next call.
    out.swap(pending);
    return out;
}

std::vector<std::string> AllLogMessages()
{
    Sync();
    std::lock_guard<std::mutex> g(mu);
    return everything;
}

std::string Describe(const std::vector<LogLine> &lines)
{
    std::string out;
    for (const LogLine &l : lines)
        out += "  <" + std::to_string(l.severity) + "> " + l.message + "\n";
    return out.empty() ? "  (no log lines)\n" : out;
}

}  // namespace zt
