/*
 * Runs a program, collects its stdout and stderr through two pipes, and kills it if the time limit
 * passes while either is still open. The child is spawned with the pipes as its outputs, the
 * parent closes its own write ends, polls until both pipes end, and then reaps the child for its
 * exit code. If the child cannot be started, started stays false and err holds the reason.
 */
#include "tests/rig/lib/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

extern char** environ;

namespace tessra::rig {
namespace {

// Owns one descriptor, with -1 for none. It cannot be copied, since a second owner would close the
// same number again, perhaps after it was reused for something else.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Close(); }
    int get() const { return fd_; }
    void Close() { Reset(-1); }
    void Reset(int fd) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
    bool Open() {
        int fds[2];
        // Close-on-exec keeps these ends out of other children, where a stray write end would hold
        // the pipe open. The copies dup2 makes for 1 and 2 do not carry the flag.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        read.Reset(fds[0]);
        write.Reset(fds[1]);
        return true;
    }
};

// A name in options.env replaces the inherited entry, and one without a value removes it. With
// PATH=/bin inherited and PATH set to /opt, only PATH=/opt is passed on.
std::vector<std::string> MergedEnvironment(const RunOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (options.env.count(name) == 0) {
            env.push_back(std::move(entry));
        }
    }
    for (const auto& [name, value] : options.env) {
        if (value) {
            env.push_back(name + "=" + *value);
        }
    }
    return env;
}

// The pointers lead into the strings themselves, so texts must outlive them unchanged. The null
// marks the end of the array.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> p;
    for (std::string& t : texts) {
        p.push_back(t.data());
    }
    p.push_back(nullptr);
    return p;
}

}  // namespace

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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
    if (!options.workDir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
    }
    std::vector<std::string> args = argv;
    std::vector<std::string> env = MergedEnvironment(options);
    std::vector<char*> argp = Pointers(args);
    std::vector<char*> envp = Pointers(env);
    // The rig's commands block their stop signals; a child starts with none blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argp.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, read never reports the end of output, and the loop below
    // would run until the timeout.
    out.write.Close();
    err.write.Close();
    if (rc != 0) {
        result.err = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return result;
    }
    result.started = true;

    // Fixed once, so a child that keeps printing gains no extra time.
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // poll ignores a negative descriptor and leaves its revents 0, so a finished pipe keeps
        // its slot and index 0 stays stdout.
        pollfd fds[2] = {{outOpen ? out.read.get() : -1, POLLIN, 0},
                         {errOpen ? err.read.get() : -1, POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        // After a signal the revents are still 0, so nothing is read and the next round works out
        // the time left anew.
        if (n < 0 && errno != EINTR) {
            break;
        }
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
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
    int status = 0;
    // A killed child is reaped here as well, so it does not stay behind as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // Follows the shell's convention: a child killed at the timeout by SIGKILL, signal 9,
        // gives 137.
        result.exitCode = 128 + WTERMSIG(status);
    }
    return result;
}

}  // namespace tessra::rig
