#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessra::test {

// Variables set (or, with no value, removed) on top of this process's environment.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// Children are started directly (posix_spawnp, no shell; argv[0] is looked up on PATH when it
// holds no slash) with stdin from /dev/null, no signal blocked (the rig's commands block their
// stop signals) and this process's environment plus the overrides.

// A child to talk to while it runs; its standard output and error arrive through one pipe.
class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& argv, const EnvOverrides& env = {});
    ~ChildProcess();  // kills and reaps a child that still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // Adds the next piece of output as it arrives to Output(); false once the child has closed
    // its output.
    bool ReadSome();
    // Reads output until text has appeared (true) or the child has closed its output (false).
    bool WaitForOutput(std::string_view text);
    void Kill(int signal = SIGKILL);
    // Waits for the child to end without reaping it, so that its /proc entries can still be read.
    void WaitUntilEnded() const;
    // Reads the rest of the output and reaps the child: its exit code, or 128 + the signal.
    int Wait();
    const std::string& Output() const { return output_; }

    // The running test program, for tests that start a second copy of themselves.
    static std::string SelfPath();

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string output_;
};

struct RunResult {
    bool started = false;   // false: the program could not be started (see err)
    bool timedOut = false;  // killed after the time limit
    int exitCode = -1;      // the exit code, or 128 + signal number
    std::string out;
    std::string err;
};

struct RunOptions {
    EnvOverrides env;
    std::string workDir;  // empty: this process's folder
    std::chrono::milliseconds timeout{std::chrono::minutes(2)};
    // Also pass the child's output on to this process's stdout and stderr as it arrives.
    bool echoOutput = false;
};

// Runs a child to its end with exactly these arguments, stdout and stderr captured apart. A child
// still running at the time limit is killed, so a stuck tool cannot hang the caller.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace tessra::test
