#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessra::test {

// A child process started directly (posix_spawn, no shell) with this process's environment plus
// the given entries; its standard output and error arrive through one pipe.
class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& env = {});
    ~ChildProcess();  // kills and reaps a child that still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // Reads output until text has appeared (true) or the child has closed its output (false).
    bool WaitForOutput(std::string_view text);
    void Kill(int signal = SIGKILL);
    // Reads the rest of the output and reaps the child: its exit code, or 128 + the signal.
    int Wait();
    const std::string& Output() const { return output_; }

    // The running test program, for tests that start a second copy of themselves.
    static std::string SelfPath();

  private:
    bool ReadSome();

    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string output_;
};

}  // namespace tessra::test
