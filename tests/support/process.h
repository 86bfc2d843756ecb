// Child processes of the tests: the tool, the api_key_caller helper.  Their
// standard output (and, on request, standard error) is collected.
#ifndef ZAVO_TEST_PROCESS_H
#define ZAVO_TEST_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace zt {

class Process {
  public:
    // Starts args[0] with args; throws when it cannot be started.
    explicit Process(const std::vector<std::string> &args, bool capture_stderr = false);
    Process(Process &&other) noexcept;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process();

    pid_t pid() const { return pid_; }

    // Whether it ended within `seconds`; one that did not is killed, so a
    // wait that never ends fails a test instead of hanging it.
    bool EndsWithin(int seconds);

    struct Result {
        int status = 0;  // as waitpid reports it
        std::string out, err;
        bool Exited(int code) const;
        std::vector<std::string> Lines() const;  // of out
    };
    // Reads everything it writes until it ends, and reaps it.
    Result Finish();

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// The api_key_caller helper: OP from THREADS threads at once.
Process Caller(const std::string &op, int threads = 1);

// Polls `done` every few milliseconds; false when it still is not true after
// `seconds`.
bool WaitFor(const std::function<bool()> &done, int seconds = 20);

}  // namespace zt

#endif
