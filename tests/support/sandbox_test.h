// The base of every test: a fresh sandboxed device, the reference server
// with no keys and no script, and an empty log capture.  After every test it
// checks that no log line showed the device token or any key.
//
// The tests spell out what they expect as literals (the key file's
// `key="..."` line, a log line's text, a mode, a uid) on purpose, even where
// a helper here or a constant of the library says the same: a test that
// borrowed the constant it checks would pass with that constant wrong.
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
    // the server and the key file by themselves); each once, however often
    // a test stores it.
    void Secret(const std::string &s);

    // The key the server now has for this device ("" when none).
    std::string ServerKey() const;
    // The server knows `key` as this device's key, or no key at all ("").
    void ServerKnows(const std::string &key);
    // Stores `key` in the key file as an earlier registration would have,
    // known to the server (or, to have it rejected, with the server
    // knowing no key of this device).  The key is a secret from then on.
    void StoreKey(const std::string &key, bool server_knows = true);

    Identity id_;

  private:
    std::vector<std::string> secrets_;
};

// The first run of 8 characters of `secret` that `text` shows, in any case,
// as it is, percent-encoded (upper or lower hex, as a form body has it) or
// JSON-escaped (slashes too); "" when it shows none.
std::string ShownRunOf(const std::string &text, const std::string &secret);

// Lines with that severity whose text (after "source:line ") is exactly `text`.
int CountLines(const std::vector<LogLine> &lines, int severity, const std::string &text);
// Lines whose text starts with `prefix`.
int CountPrefix(const std::vector<LogLine> &lines, int severity, const std::string &prefix);

}  // namespace zt

#endif
