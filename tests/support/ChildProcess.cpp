/*
 * Starts children with posix_spawnp and collects what they write, in two styles. ChildProcess
 * leaves reading, signalling and waiting to the caller, while Run drives a child from start to end
 * under a time limit. Both go through Spawn and Reap. Both also learn that output is over from
 * end-of-file, which a pipe delivers only after every copy of its write end is closed, so the
 * parent has to drop its own copies.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

extern char** environ;

namespace tessra::test {
namespace {

// A close-on-exec pipe whose ends close with it unless taken.
struct Pipe {
    int read = -1;
    int write = -1;

    Pipe() {
        int fds[2];
        // On failure both ends stay -1 and errno still holds the reason, which the callers report
        // after testing Open().
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        CloseWrite();
        if (read >= 0) {
            ::close(read);
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool Open() const { return read >= 0; }
    void CloseWrite() {
        // Swapping in -1 makes a second call harmless: Run closes the write end early and the
        // destructor calls this again.
        if (write >= 0) {
            ::close(std::exchange(write, -1));
        }
    }
};

std::vector<std::string> MergedEnvironment(const EnvOverrides& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        // Overridden names are skipped here and appended below only if they have a value, so a
        // name never appears with both its old and new value.
        if (overrides.count(entry.substr(0, entry.find('='))) == 0) {
            env.push_back(std::move(entry));
        }
    }
    for (const auto& [name, value] : overrides) {
        if (value) {
            env.push_back(name + "=" + *value);
        }
    }
    return env;
}

// The pointers lead into the strings' own buffers, so texts must outlive the result and stay
// unmodified. The closing null marks the end of the array for the spawn call.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> p;
    for (std::string& t : texts) {
        p.push_back(t.data());
    }
    p.push_back(nullptr);
    return p;
}

// Starts the child with its stdout and stderr on these descriptors: 0, or the error number.
int Spawn(const std::vector<std::string>& argv, const EnvOverrides& overrides, const std::string& workDir,
          int out, int err, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The pipe ends are close-on-exec, but the copies dup2 makes are not, so the child keeps just
    // its standard streams.
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    if (!workDir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    }
    std::vector<std::string> args = argv;
    std::vector<std::string> env = MergedEnvironment(overrides);
    std::vector<char*> argp = Pointers(args);
    std::vector<char*> envp = Pointers(env);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without this flag the empty mask set above would be ignored and the child would inherit the
    // caller's blocked signals.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    const int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argp.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// The child's exit code, or 128 + the signal that ended it; -1 when it cannot be reaped.
int Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // A child ended by SIGKILL (9) gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvOverrides& env) {
    Pipe output;
    if (!output.Open()) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    const int rc = Spawn(argv, env, "", output.write, output.write, pid_);
    if (rc != 0) {
        throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv.at(0));
    }
    // Taking the read end leaves the Pipe only its write end to close, which happens as the
    // constructor returns; ReadSome could otherwise never see end-of-file.
    out_ = std::exchange(output.read, -1);
}

ChildProcess::~ChildProcess() {
    // A negative status_ means not yet reaped. After reaping, the system may give the pid to
    // another process, so it must not be signalled any more.
    if (status_ < 0 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        Reap(pid_);
    }
    if (out_ >= 0) {
        ::close(out_);
    }
}

bool ChildProcess::ReadSome() {
    if (out_ < 0) {
        return false;
    }
    char buf[4096];
    ssize_t n;
    do {
        n = ::read(out_, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    // End-of-file and a read error are treated alike: the descriptor is closed, and later calls
    // return false at once.
    if (n <= 0) {
        ::close(out_);
        out_ = -1;
        return false;
    }
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool ChildProcess::WaitForOutput(std::string_view text) {
    // The whole output is searched each time, because the text may be split across two reads.
    while (output_.find(text) == std::string::npos) {
        if (!ReadSome()) {
            return output_.find(text) != std::string::npos;
        }
    }
    return true;
}

void ChildProcess::Kill(int signal) {
    if (status_ < 0 && pid_ > 0) {
        ::kill(pid_, signal);
    }
}

void ChildProcess::WaitUntilEnded() const {
    if (status_ < 0 && pid_ > 0) {
        siginfo_t info{};
        // WNOWAIT leaves the ended child as a zombie, so its pid stays reserved and Wait can still
        // collect the exit code.
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
    }
}

int ChildProcess::Wait() {
    // Draining comes before reaping, since a child blocked on a full pipe would never exit.
    while (ReadSome()) {
    }
    if (status_ < 0) {
        status_ = Reap(pid_);
        if (status_ < 0) {
            throw std::system_error(errno, std::generic_category(), "waitpid");
        }
    }
    return status_;
}

std::string ChildProcess::SelfPath() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult result;
    if (argv.empty()) {
        result.err = "no program";
        return result;
    }
    Pipe out, err;
    if (!out.Open() || !err.Open()) {
        result.err = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    pid_t pid = -1;
    const int rc = Spawn(argv, options.env, options.workDir, out.write, err.write, pid);
    // Must happen before the loop, or the parent's own write ends would hold off end-of-file on
    // both pipes.
    out.CloseWrite();
    err.CloseWrite();
    if (rc != 0) {
        result.err = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return result;
    }
    result.started = true;

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is recomputed each round from one fixed deadline, so a child that keeps
        // printing gains no extra time. After the kill, exitCode becomes 137 unless the child had
        // already ended.
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // poll skips negative descriptors and reports no events for them, so a finished stream
        // drops out while the other is still read.
        pollfd fds[2] = {{outOpen ? out.read : -1, POLLIN, 0}, {errOpen ? err.read : -1, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
            // A closed pipe with nothing left to read may report POLLHUP alone; the read then
            // returns 0 and marks that stream finished.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
                if (options.echoOutput && ::write(i == 0 ? 1 : 2, buf, static_cast<size_t>(got)) < 0) {
                    // A closed console must not stop the child; the output is still captured.
                }
            } else if (got == 0 || errno != EINTR) {
                (i == 0 ? outOpen : errOpen) = false;
            }
        }
    }
    result.exitCode = Reap(pid);
    return result;
}

}  // namespace tessra::test
