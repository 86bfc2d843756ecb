// Every syslog line of the sandbox, with its priority: the capture owns the
// sandbox's /dev/log and a thread that reads it.
#ifndef ZAVO_TEST_SYSLOG_CAPTURE_H
#define ZAVO_TEST_SYSLOG_CAPTURE_H

#include <string>
#include <vector>

namespace zt {

struct LogLine {
    int severity;         // LOG_ERR, LOG_DEBUG, ...
    std::string source;   // "https_request" of "https_request:57 failed ..."
    int line;             // 57, or -1 when the message has no "source:line " head
    std::string text;     // the message after its "source:line " head
    std::string message;  // the whole message
};

// Binds /dev/log (once per process).
void StartSyslogCapture();

// Waits until every line sent before the call has been read, then returns
// the lines read since the last Take (and forgets them).
std::vector<LogLine> TakeLogLines();

// Every line captured since the process started, never forgotten: for the
// check that no secret ever reached the log.
std::vector<std::string> AllLogMessages();

std::string Describe(const std::vector<LogLine> &lines);

}  // namespace zt

#endif
