#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessra {

// What a finished child left: ok is true exactly when it exited with 0. Each stream keeps at most
// its first and its last MiB; what lay between is drained and left out, with a line saying how
// much.
struct [[nodiscard]] ProcessResult {
    bool ok = false;
    std::string stdOutput;
    std::string errOutput;
};

// Raised by a wait that ended because its token was cancelled.
class OperationCanceled : public std::runtime_error {
  public:
    OperationCanceled() : std::runtime_error("The operation was canceled.") {}
};

class CancellationTokenSource;

// A cancellation flag shared with its source; a default token never cancels.
class CancellationToken {
  public:
    CancellationToken() = default;
    bool IsCancellationRequested() const;
    // Runs fn once on cancellation (at once when already cancelled); returns an id for
    // Unregister, or 0 when fn has already run or can never run.
    std::uint64_t Register(std::function<void()> fn) const;
    void Unregister(std::uint64_t id) const;

  private:
    friend class CancellationTokenSource;
    struct State;
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class CancellationTokenSource {
  public:
    CancellationTokenSource();
    CancellationToken Token() const { return CancellationToken(state_); }
    void Cancel();

  private:
    std::shared_ptr<CancellationToken::State> state_;
};

// Bounds on one run: a child still running after timeout, or when cancel is cancelled, is ended
// with its whole process group.
struct ProcessLimits {
    std::optional<std::chrono::milliseconds> timeout;
    CancellationToken cancel;
};

// A child started with inherited standard streams, as a process group of its own. Its owner reaps
// it through HasExited or WaitForExit; a child still running when the object goes is left running.
class Process {
  public:
    // Raises std::system_error when the program cannot be started.
    static Process Start(const std::string& exe, const std::string& args);
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) = delete;
    Process(const Process&) = delete;
    ~Process();

    pid_t Id() const { return pid_; }
    bool HasExited();
    // Blocks until the child has ended; its exit code, or 128 + signal number.
    int WaitForExit();
    std::optional<int> ExitCode() const { return exitCode_; }
    void Kill();

  private:
    explicit Process(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

// Runs external programs directly, never through a shell. Every child leads a process group of
// its own (so it and whatever it starts can be ended together) and starts with every signal at
// its default action and none blocked, whatever this process ignores or blocks.
//
// The one argument text is split into argv by this rule: arguments are separated by blanks and
// tabs outside double quotes; a double quote starts or ends a quoted run (inside one, "" is a
// literal quote); backslashes are literal unless they precede a double quote, where each pair
// gives one backslash and an odd one left over makes the quote literal. QuoteArgument produces
// text that this rule splits back into exactly the given argument.
class ProcessHelper {
  public:
    // Starts exe (a path, or a name looked up in PATH) with args, drains its standard output and
    // standard error while it runs and yields both once it has exited. A start failure raises
    // std::system_error to the awaiting caller and leaves no process behind. Output that is not
    // valid UTF-8 gets U+FFFD.
    static std::future<ProcessResult> RunProcessAsync(const std::string& exe, const std::string& args);
    // The same within limits: a child that passes them is killed with its process group (its
    // result has ok false and the output read until then).
    static std::future<ProcessResult> RunProcessAsync(const std::string& exe, const std::string& args,
                                                      ProcessLimits limits);
    // Sends sig to the process group of every child of RunProcessAsync still running, and of one
    // whose start is under way on another thread once it has started, so that an interrupted
    // program does not leave its tools behind. Safe inside a signal handler.
    static void SignalChildren(int sig) noexcept;
    // For a program on its way out: from now on every start raises std::system_error and starts
    // nothing; then sig goes to every running child's group as SignalChildren sends it, and once
    // their leaders have ended, or after a second, the groups are killed with whatever is left
    // in them (a child that ignores sig, or one that a script started after sig). Returns once
    // that is done. Safe inside a signal handler.
    static void StopChildren(int sig) noexcept;
    // Completes when the process has exited; raises OperationCanceled when the token is cancelled
    // first (at once when it already is). Does not reap the process.
    static std::future<void> WaitForExitAsync(Process& process, CancellationToken cancellationToken = {});

    static std::string QuoteArgument(std::string_view arg);
    static std::vector<std::string> SplitArguments(std::string_view args);
};

}  // namespace tessra
