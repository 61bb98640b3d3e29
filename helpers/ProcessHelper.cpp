#include "helpers/ProcessHelper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "helpers/Async.h"
#include "helpers/Text.h"
#include "helpers/UniqueFd.h"

extern char** environ;

namespace tessra {
namespace {

struct Pipe {
    UniqueFd read, write;
};

Pipe MakePipe() {
    int fds[2];
    // Close-on-exec, so that a child started at the same time by another thread never holds
    // this pipe's write end and keeps it from reaching its end.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class FileActions {
  public:
    FileActions() { posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
    posix_spawn_file_actions_t* Get() { return &fa_; }

  private:
    posix_spawn_file_actions_t fa_;
};

// A process group of its own, every signal at its default action (this program ignores SIGPIPE
// and SIGXFSZ, which a tool must not inherit), none blocked.
class SpawnAttributes {
  public:
    SpawnAttributes() {
        posix_spawnattr_init(&attr_);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        if (posix_spawnattr_setpgroup(&attr_, 0) != 0 || posix_spawnattr_setsigdefault(&attr_, &all) != 0 ||
            posix_spawnattr_setsigmask(&attr_, &none) != 0 ||
            posix_spawnattr_setflags(
                &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) != 0) {
            posix_spawnattr_destroy(&attr_);
            throw std::system_error(EINVAL, std::generic_category(), "posix_spawnattr");
        }
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* Get() const { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

// The process groups of running children, for SignalChildren. Lock-free slots, since a signal
// handler reads them.
constexpr std::size_t kGroupSlots = 256;
std::atomic<pid_t> gGroups[kGroupSlots];
// Changes to the list under way (starts whose group is not listed yet, reaps of listed children),
// and whether StopChildren has run.
std::atomic<int> gChanging{0};
std::atomic<bool> gStopped{false};
// While StopChildren works, no listed child is reaped: a leader that has exited stays a zombie,
// so that its number still names its group and no other.
std::atomic<bool> gReapsHeld{false};
// A start is an exec, which takes moments even on a loaded machine; only one that hangs (a program
// on a network mount that stopped answering) is given up on, and its program may then outlive
// this one.
constexpr int kChangeWaitMs = 30000;
// How long the tools get to end on the signal they were passed before their groups are killed.
constexpr int kEndWaitMs = 1000;

void SleepOneMs() {
    const timespec step{0, 1'000'000};
    ::nanosleep(&step, nullptr);
}

// A start until its group is listed, or the reap of a listed child: counted, so that
// StopChildren waits for it instead of missing a child that would outlive the program, and with
// every signal held off this thread, so that the wait never runs here.
class ListChange {
  public:
    ListChange() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &saved_);
        gChanging.fetch_add(1);
    }
    ~ListChange() { Leave(); }
    ListChange(const ListChange&) = delete;
    ListChange& operator=(const ListChange&) = delete;

    // Before anything that allocates: the wait must never depend on a lock that a signal
    // handler's thread may hold.
    void Leave() {
        if (!left_) {
            left_ = true;
            gChanging.fetch_sub(1);
            ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
        }
    }

  private:
    sigset_t saved_;
    bool left_ = false;
};

// Waits for the list changes under way.
void WaitForListChanges() {
    for (int waited = 0; gChanging.load() > 0 && waited < kChangeWaitMs; ++waited) {
        SleepOneMs();
    }
}

enum class Leader { Running, Exited, Reaped };

// What became of the leader of a group. Reaps are held, so Reaped means that something else
// reaped it, and its number may already name another process.
Leader LeaderState(pid_t leader) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno == EINTR ? Leader::Running : Leader::Reaped;
    }
    return info.si_pid == 0 ? Leader::Running : Leader::Exited;
}

struct Started {
    pid_t pid = -1;
    std::size_t slot = kGroupSlots;  // kGroupSlots: not listed
};

// Starts exe directly with the split arguments; outFd and errFd (when not -1) become the child's
// standard output and error. With listed, the child's group goes into gGroups.
Started Spawn(const std::string& exe, const std::string& args, int outFd, int errFd, bool listed) {
    if (exe.empty() || exe.find('\0') != std::string::npos || args.find('\0') != std::string::npos) {
        throw std::system_error(EINVAL, std::generic_category(), "Cannot start '" + exe + "'");
    }
    std::vector<std::string> argv = ProcessHelper::SplitArguments(args);
    argv.insert(argv.begin(), exe);
    std::vector<char*> ptrs;
    for (auto& a : argv) {
        ptrs.push_back(a.data());
    }
    ptrs.push_back(nullptr);
    FileActions fa;
    if (outFd >= 0 && posix_spawn_file_actions_adddup2(fa.Get(), outFd, 1) != 0) {
        throw std::system_error(ENOMEM, std::generic_category(), "posix_spawn_file_actions_adddup2");
    }
    if (errFd >= 0 && posix_spawn_file_actions_adddup2(fa.Get(), errFd, 2) != 0) {
        throw std::system_error(ENOMEM, std::generic_category(), "posix_spawn_file_actions_adddup2");
    }
    SpawnAttributes attr;
    Started started;
    // Once StopChildren has run, no start gets through.
    ListChange change;
    if (gStopped.load()) {
        change.Leave();
        throw std::system_error(ECANCELED, std::generic_category(),
                                "Cannot start '" + exe + "': the program is ending");
    }
    // A bare name is looked up in PATH only, never in the current folder. glibc reports a failed
    // exec here and reaps the child itself.
    const int rc = exe.find('/') == std::string::npos
                       ? ::posix_spawnp(&started.pid, exe.c_str(), fa.Get(), attr.Get(), ptrs.data(), environ)
                       : ::posix_spawn(&started.pid, exe.c_str(), fa.Get(), attr.Get(), ptrs.data(), environ);
    if (rc != 0) {
        change.Leave();
        throw std::system_error(rc, std::generic_category(), "Cannot start '" + exe + "'");
    }
    for (std::size_t i = 0; listed && i < kGroupSlots; ++i) {
        pid_t free = 0;
        if (gGroups[i].compare_exchange_strong(free, started.pid)) {
            started.slot = i;
            break;
        }
    }
    return started;
}

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

int Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return ExitCodeOf(status);
}

// A child of RunProcessAsync: listed while it runs, killed with its group and reaped when its
// run ends early (a failure half-way, a limit), so no process or zombie is left.
class Child {
  public:
    explicit Child(Started started) : pid_(started.pid), slot_(started.slot) {}
    ~Child() {
        if (pid_ > 0) {
            KillGroup();
            Wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }
    // The whole group, while the leader is not yet reaped (so its number is not reused).
    void KillGroup() { ::kill(-pid_, SIGKILL); }
    // Reaps the child: its exit code, or 128 + signal number.
    int Wait() {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        if (slot_ >= kGroupSlots) {
            return Reap(std::exchange(pid_, -1));
        }
        for (;;) {
            {
                const ListChange change;
                if (!gReapsHeld.load()) {
                    gGroups[slot_].store(0);
                    return Reap(std::exchange(pid_, -1));
                }
            }
            SleepOneMs();
        }
    }

  private:
    pid_t pid_;
    std::size_t slot_;
};

// One captured stream: its first and last kKeep bytes; the middle is counted and dropped.
class Capture {
  public:
    static constexpr std::size_t kKeep = 1024 * 1024;

    void Append(const char* data, std::size_t n) {
        const std::size_t take = std::min(n, kKeep - head_.size());
        head_.append(data, take);
        tail_.append(data + take, n - take);
        if (tail_.size() > 2 * kKeep) {
            Trim();
        }
    }

    std::string Text() {
        Trim();
        if (dropped_ == 0) {
            return ToValidUtf8(head_ + tail_);
        }
        return ToValidUtf8(head_) + "\n[... " + std::to_string(dropped_) + " bytes left out ...]\n" +
               ToValidUtf8(tail_);
    }

  private:
    void Trim() {
        if (tail_.size() > kKeep) {
            const std::size_t cut = tail_.size() - kKeep;
            tail_.erase(0, cut);
            dropped_ += cut;
        }
    }

    std::string head_, tail_;
    std::uint64_t dropped_ = 0;
};

bool ExitedWithoutReaping(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno != EINTR;
    }
    return info.si_pid == pid;
}

// Reads both pipes to their ends at once, so a child never stalls on a full one, until the
// child has exited and both are closed. False when the deadline passed or `cancelled` turned
// readable first.
bool Drain(pid_t pid, UniqueFd& out, UniqueFd& err, Capture& outText, Capture& errText,
           std::optional<std::chrono::steady_clock::time_point> deadline, int cancelled) {
    using Clock = std::chrono::steady_clock;
    UniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    char buf[65536];
    pollfd fds[4] = {
        {out.Get(), POLLIN, 0}, {err.Get(), POLLIN, 0}, {exitFd.Get(), POLLIN, 0}, {cancelled, POLLIN, 0}};
    Capture* sinks[2] = {&outText, &errText};
    int open = 2;
    bool exited = false;
    while (open > 0 || !exited) {
        // Without a pidfd the exit is looked for every 20 ms once the pipes are closed.
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
                left.count() + 1, 0, std::numeric_limits<int>::max()));
        }
        if (exitFd.Get() < 0 && open == 0) {
            timeout = timeout < 0 ? 20 : std::min(timeout, 20);
        }
        const int n = ::poll(fds, 4, timeout);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (fds[3].fd >= 0 && fds[3].revents != 0) {
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->Append(buf, static_cast<std::size_t>(got));
            } else if (got == 0) {
                fds[i].fd = -1;
                --open;
            } else if (errno != EINTR && errno != EAGAIN) {
                throw std::system_error(errno, std::generic_category(), "read from child");
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            exited = true;
            fds[2].fd = -1;
        } else if (exitFd.Get() < 0 && open == 0) {
            exited = ExitedWithoutReaping(pid);
        }
        if (deadline && Clock::now() >= *deadline && (open > 0 || !exited)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- cancellation

struct CancellationToken::State {
    std::mutex mutex;
    bool cancelled = false;
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
};

bool CancellationToken::IsCancellationRequested() const {
    if (!state_) {
        return false;
    }
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

std::uint64_t CancellationToken::Register(std::function<void()> fn) const {
    if (!state_) {
        return 0;
    }
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled) {
            const std::uint64_t id = state_->next++;
            state_->callbacks.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void CancellationToken::Unregister(std::uint64_t id) const {
    if (state_ && id != 0) {
        std::lock_guard lock(state_->mutex);
        state_->callbacks.erase(id);
    }
}

CancellationTokenSource::CancellationTokenSource() : state_(std::make_shared<CancellationToken::State>()) {}

void CancellationTokenSource::Cancel() {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) {
            return;
        }
        state_->cancelled = true;
        callbacks.swap(state_->callbacks);
    }
    for (auto& [id, fn] : callbacks) {
        fn();
    }
}

// ---- process

Process Process::Start(const std::string& exe, const std::string& args) {
    return Process(Spawn(exe, args, -1, -1, false).pid);
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exitCode_(std::exchange(other.exitCode_, std::nullopt)) {}

Process::~Process() {
    if (pid_ > 0 && !exitCode_) {
        HasExited();
    }
}

bool Process::HasExited() {
    if (exitCode_ || pid_ <= 0) {
        return true;
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        return false;
    }
    exitCode_ = r == pid_ ? ExitCodeOf(status) : -1;
    return true;
}

int Process::WaitForExit() {
    if (!exitCode_ && pid_ > 0) {
        exitCode_ = Reap(pid_);
    }
    return exitCode_.value_or(-1);
}

void Process::Kill() {
    if (pid_ > 0 && !exitCode_) {
        ::kill(pid_, SIGKILL);
    }
}

// ---- helper

std::future<ProcessResult> ProcessHelper::RunProcessAsync(const std::string& exe, const std::string& args) {
    return RunProcessAsync(exe, args, ProcessLimits{});
}

std::future<ProcessResult> ProcessHelper::RunProcessAsync(const std::string& exe, const std::string& args,
                                                          ProcessLimits limits) {
    return OnWorker([exe, args, limits = std::move(limits)] {
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (limits.timeout) {
            deadline = std::chrono::steady_clock::now() + *limits.timeout;
        }
        // Shared with the cancellation callback, which may still run after this run has ended.
        auto cancelled = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC));
        if (cancelled->Get() < 0) {
            throw std::system_error(errno, std::generic_category(), "eventfd");
        }
        Pipe out = MakePipe();
        Pipe err = MakePipe();
        Child child(Spawn(exe, args, out.write.Get(), err.write.Get(), true));
        // Only the child may hold the write ends, or the reads would never end.
        out.write.Reset();
        err.write.Reset();
        const std::uint64_t id = limits.cancel.Register([cancelled] {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(cancelled->Get(), &one, sizeof one);
        });
        Capture outText, errText;
        bool finished = false;
        try {
            finished = Drain(child.Pid(), out.read, err.read, outText, errText, deadline, cancelled->Get());
        } catch (...) {
            limits.cancel.Unregister(id);
            throw;
        }
        limits.cancel.Unregister(id);
        if (!finished) {
            child.KillGroup();
        }
        const int code = child.Wait();
        ProcessResult result;
        result.ok = finished && code == 0;
        result.stdOutput = outText.Text();
        result.errOutput = errText.Text();
        return result;
    });
}

void ProcessHelper::StopChildren(int sig) noexcept {
    gStopped.store(true);
    gReapsHeld.store(true);
    WaitForListChanges();
    pid_t groups[kGroupSlots];
    std::size_t count = 0;
    for (std::size_t i = 0; i < kGroupSlots; ++i) {
        if (const pid_t group = gGroups[i].load(); group > 0) {
            groups[count++] = group;
            ::kill(-group, sig);
        }
    }
    // A tool that ignores the signal, or a script that goes on to start the next program after
    // its running one ended on it, would outlive the program: once the leaders have ended, or
    // after a while, whatever is left in their groups is killed.
    for (int waited = 0; waited < kEndWaitMs; ++waited) {
        bool running = false;
        for (std::size_t i = 0; i < count && !running; ++i) {
            running = LeaderState(groups[i]) == Leader::Running;
        }
        if (!running) {
            break;
        }
        SleepOneMs();
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (LeaderState(groups[i]) != Leader::Reaped) {
            ::kill(-groups[i], SIGKILL);
        }
    }
    gReapsHeld.store(false);
}

void ProcessHelper::SignalChildren(int sig) noexcept {
    WaitForListChanges();
    for (std::size_t i = 0; i < kGroupSlots; ++i) {
        if (const pid_t group = gGroups[i].load(); group > 0) {
            ::kill(-group, sig);
        }
    }
}

namespace {

struct WaitState {
    std::promise<void> promise;
    std::atomic<bool> done{false};
    UniqueFd wake;

    void Complete(bool cancelled) {
        if (done.exchange(true)) {
            return;
        }
        if (cancelled) {
            promise.set_exception(std::make_exception_ptr(OperationCanceled()));
        } else {
            promise.set_value();
        }
        if (wake.Get() >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(wake.Get(), &one, sizeof one);
        }
    }
};

}  // namespace

std::future<void> ProcessHelper::WaitForExitAsync(Process& process, CancellationToken cancellationToken) {
    auto state = std::make_shared<WaitState>();
    std::future<void> result = state->promise.get_future();
    if (process.HasExited()) {
        state->Complete(false);
        return result;
    }
    if (cancellationToken.IsCancellationRequested()) {
        state->Complete(true);
        return result;
    }
    state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, process.Id(), 0)));
    if (pidfd.Get() < 0 && errno == ESRCH) {
        state->Complete(false);
        return result;
    }
    const std::uint64_t id = cancellationToken.Register([state] { state->Complete(true); });
    const pid_t pid = process.Id();
    // The exit notification: a pidfd turns readable when the process ends. Without pidfd
    // support the waiter looks every 20 ms instead.
    std::thread([state, pidfd = std::move(pidfd), pid, cancellationToken, id]() mutable {
        while (!state->done.load()) {
            pollfd fds[2] = {{pidfd.Get(), POLLIN, 0}, {state->wake.Get(), POLLIN, 0}};
            const int timeout = pidfd.Get() >= 0 ? -1 : 20;
            const int n = ::poll(fds, 2, timeout);
            if (n < 0 && errno != EINTR) {
                break;
            }
            if ((pidfd.Get() >= 0 && fds[0].revents != 0) || (pidfd.Get() < 0 && ExitedWithoutReaping(pid))) {
                state->Complete(false);
            }
        }
        cancellationToken.Unregister(id);
    }).detach();
    return result;
}

std::string ProcessHelper::QuoteArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) {
        return std::string(arg);
    }
    std::string out = "\"";
    std::size_t i = 0;
    while (true) {
        std::size_t slashes = 0;
        while (i < arg.size() && arg[i] == '\\') {
            ++slashes;
            ++i;
        }
        if (i == arg.size()) {
            // Doubled, so the closing quote stays a quote.
            out.append(slashes * 2, '\\');
            break;
        }
        if (arg[i] == '"') {
            out.append(slashes * 2 + 1, '\\');
        } else {
            out.append(slashes, '\\');
        }
        out += arg[i++];
    }
    out += '"';
    return out;
}

std::vector<std::string> ProcessHelper::SplitArguments(std::string_view args) {
    std::vector<std::string> result;
    std::size_t i = 0;
    const std::size_t n = args.size();
    while (true) {
        while (i < n && (args[i] == ' ' || args[i] == '\t')) {
            ++i;
        }
        if (i == n) {
            break;
        }
        std::string current;
        bool inQuotes = false;
        while (i < n) {
            std::size_t slashes = 0;
            while (i < n && args[i] == '\\') {
                ++slashes;
                ++i;
            }
            if (slashes > 0) {
                if (i >= n || args[i] != '"') {
                    current.append(slashes, '\\');
                } else {
                    current.append(slashes / 2, '\\');
                    if (slashes % 2 != 0) {
                        current += '"';
                        ++i;
                    }
                }
                continue;
            }
            const char c = args[i];
            if (c == '"') {
                if (inQuotes && i + 1 < n && args[i + 1] == '"') {
                    current += '"';
                    ++i;
                } else {
                    inQuotes = !inQuotes;
                }
                ++i;
                continue;
            }
            if ((c == ' ' || c == '\t') && !inQuotes) {
                break;
            }
            current += c;
            ++i;
        }
        result.push_back(std::move(current));
    }
    return result;
}

}  // namespace tessra
