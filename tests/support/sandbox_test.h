// The base of every test: a fresh sandboxed device, the reference server
// with no keys and no script, and an empty log capture.  After every test it
// checks that no log line showed the device token or any key.
#ifndef ZAVO_TEST_SANDBOX_TEST_H
#define ZAVO_TEST_SANDBOX_TEST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device.h"
#include "reference_server.h"
#include "syslog_capture.h"

namespace zt {

// True inside tests/sandbox/zavo-sandbox (and only there).
bool InSandbox();

// Captures the log and runs the reference server for a whole test binary.
class ServerEnvironment : public ::testing::Environment {
  public:
    void SetUp() override;
    void TearDown() override;
};

class SandboxTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The lines logged since the last call (or since the test started).
    std::vector<LogLine> Logs() { return TakeLogLines(); }

    // Records a secret that must never reach the log (keys are added from
    // the server and the key file by themselves).
    void Secret(const std::string &s) { secrets_.push_back(s); }

    Identity id_;

  private:
    std::vector<std::string> secrets_;
};

// Lines with that severity whose text (after "source:line ") is exactly `text`.
int CountLines(const std::vector<LogLine> &lines, int severity, const std::string &text);
// Lines whose text starts with `prefix`.
int CountPrefix(const std::vector<LogLine> &lines, int severity, const std::string &prefix);

}  // namespace zt

#endif
