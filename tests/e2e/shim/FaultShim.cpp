// A preloaded library that makes the client's own calls fail on purpose, for the end-to-end
// tests: one thread start, one allocation, or reads of one part of one file. Set by the
// environment, read once at load:
//
//   TESSRA_FAULT_AFTER=TEXT    count calls only once the program has written TEXT to standard
//                              output or error (through stdio or write), and only on the thread
//                              that wrote it when TESSRA_FAULT_SAME_THREAD=1; without TEXT every
//                              call counts from the start
//                              or, with TESSRA_FAULT_SAME_THREAD=2, only on the threads that
//                              this thread starts from then on
//   TESSRA_FAULT_THREAD=N      the Nth counted pthread_create fails with EAGAIN
//   TESSRA_FAULT_NEW=N         the Nth counted operator new raises std::bad_alloc; with
//                              TESSRA_FAULT_OWN_CODE=1 only those that the program's own code
//                              makes count, not those made inside the C++ library
//   TESSRA_FAULT_SLOW_SPAWN=N:MS
//                              the Nth counted posix_spawn or posix_spawnp returns MS
//                              milliseconds after its child has started, as a start held up on
//                              a loaded machine would
//   TESSRA_FAULT_PREAD=PATH:FROM:TO
//                              every pread of a file whose name holds PATH that touches the
//                              bytes FROM to TO (not included) fails with EIO
//   TESSRA_FAULT_LOG=FILE      a line per fault made ("thread N", "new N", "spawn N", "pread
//                              OFFSET"), and
//                              with TESSRA_FAULT_TRACE=1 a line per counted thread start too
//
// The library takes itself out of LD_PRELOAD at load, so that the tools the client starts run
// as they are. Built for the tests only; it has no place in the program.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Plain data, set by Load: it may run before any constructor of this library.
struct Settings {
    bool loaded;
    const char* after;
    int sameThread;  // 0 any thread, 1 the one that armed it, 2 those it starts
    bool ownCode;
    char exe[4096];
    long thread;
    long alloc;
    long slowSpawn, slowSpawnMs;
    char preadPath[1024];
    long long preadFrom, preadTo;
    const char* log;
    bool trace;
};

Settings gSettings;
std::atomic<bool> gArmed{false};
std::atomic<long> gMarked{0};  // the thread that armed it, or 0
thread_local bool tStartedByMarked = false;
std::atomic<long> gThreads{0}, gAllocs{0}, gSpawns{0};

long ThisThread() {
    return static_cast<long>(::syscall(SYS_gettid));
}

__attribute__((format(printf, 1, 2))) void Log(const char* format, ...) {
    if (gSettings.log == nullptr) {
        return;
    }
    char line[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    const int fd = ::open(gSettings.log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t w = ::write(fd, line, static_cast<std::size_t>(n));
        ::close(fd);
    }
}

long Number(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtol(text, nullptr, 10) : 0;
}

// With TESSRA_FAULT_TRACE=1, where the fault was made.
void LogStack() {
    if (!gSettings.trace || gSettings.log == nullptr) {
        return;
    }
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    const int fd = ::open(gSettings.log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::backtrace_symbols_fd(frames, n, fd);
        ::close(fd);
    }
}

__attribute__((constructor)) void Load() {
    Settings& s = gSettings;
    s.after = std::getenv("TESSRA_FAULT_AFTER");
    s.sameThread = static_cast<int>(Number("TESSRA_FAULT_SAME_THREAD"));
    s.ownCode = Number("TESSRA_FAULT_OWN_CODE") == 1;
    const ssize_t n = ::readlink("/proc/self/exe", s.exe, sizeof s.exe - 1);
    s.exe[n > 0 ? n : 0] = '\0';
    s.thread = Number("TESSRA_FAULT_THREAD");
    s.alloc = Number("TESSRA_FAULT_NEW");
    s.log = std::getenv("TESSRA_FAULT_LOG");
    if (const char* slow = std::getenv("TESSRA_FAULT_SLOW_SPAWN")) {
        char* end = nullptr;
        s.slowSpawn = std::strtol(slow, &end, 10);
        s.slowSpawnMs = *end == ':' ? std::strtol(end + 1, nullptr, 10) : 0;
    }
    s.trace = Number("TESSRA_FAULT_TRACE") == 1;
    // PATH:FROM:TO, split at the last two colons.
    if (const char* pread = std::getenv("TESSRA_FAULT_PREAD")) {
        const char* to = std::strrchr(pread, ':');
        const char* from = to;
        while (from != nullptr && from > pread && *--from != ':') {
        }
        const std::size_t length = from != nullptr ? static_cast<std::size_t>(from - pread) : 0;
        if (from != nullptr && *from == ':' && length > 0 && length < sizeof s.preadPath) {
            std::memcpy(s.preadPath, pread, length);
            s.preadPath[length] = '\0';
            s.preadFrom = std::strtoll(from + 1, nullptr, 10);
            s.preadTo = std::strtoll(to + 1, nullptr, 10);
        }
    }
    gArmed.store(s.after == nullptr);
    if (s.trace) {
        // Where an abort comes from.
        std::signal(SIGABRT, [](int) {
            Log("abort\n");
            LogStack();
            std::signal(SIGABRT, SIG_DFL);
            std::raise(SIGABRT);
        });
    }
    s.loaded = true;
    ::unsetenv("LD_PRELOAD");
}

// Whether this call counts, and if so its number among those of its kind.
long Count(std::atomic<long>& counter) {
    if (!gSettings.loaded || !gArmed.load()) {
        return 0;
    }
    if ((gSettings.sameThread == 1 && gMarked.load() != ThisThread()) ||
        (gSettings.sameThread == 2 && !tStartedByMarked)) {
        return 0;
    }
    return counter.fetch_add(1) + 1;
}

void Watch(const void* data, std::size_t size) {
    if (!gSettings.loaded || gArmed.load() || gSettings.after == nullptr || data == nullptr) {
        return;
    }
    if (::memmem(data, size, gSettings.after, std::strlen(gSettings.after)) != nullptr) {
        gMarked.store(ThisThread());
        gArmed.store(true);
    }
}

template <class F>
F Next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool Watched(int fd) {
    return fd == STDOUT_FILENO || fd == STDERR_FILENO;
}

bool PreadFails(int fd, std::size_t count, long long offset) {
    if (!gSettings.loaded || gSettings.preadPath[0] == '\0' || offset >= gSettings.preadTo ||
        offset + static_cast<long long>(count) <= gSettings.preadFrom) {
        return false;
    }
    char link[64], name[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, name, sizeof name - 1);
    if (n <= 0) {
        return false;
    }
    name[n] = '\0';
    return std::strstr(name, gSettings.preadPath) != nullptr;
}

void HoldSpawn() {
    const long n = Count(gSpawns);
    if (n != 0 && n == gSettings.slowSpawn) {
        Log("spawn %ld\n", n);
        const timespec pause{gSettings.slowSpawnMs / 1000, (gSettings.slowSpawnMs % 1000) * 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

// Whether the code at `address` is the program's own, not a library's.
bool OwnCode(void* address) {
    Dl_info info{};
    return ::dladdr(address, &info) != 0 && info.dli_fname != nullptr &&
           std::strcmp(info.dli_fname, gSettings.exe) == 0;
}

void* Allocate(std::size_t size, void* caller) {
    const long n = gSettings.ownCode && !OwnCode(caller) ? 0 : Count(gAllocs);
    if (n != 0 && n == gSettings.alloc) {
        Log("new %ld\n", n);
        LogStack();
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create next = Next<Create>("pthread_create");
    const long n = Count(gThreads);
    if (n != 0 && gSettings.trace) {
        Log("start %ld\n", n);
    }
    if (n != 0 && n == gSettings.thread) {
        Log("thread %ld\n", n);
        return EAGAIN;
    }
    if (gSettings.loaded && gSettings.sameThread == 2 && gArmed.load() && gMarked.load() == ThisThread()) {
        // The new thread counts: it says so itself before it runs what it was started for.
        struct Start {
            void* (*start)(void*);
            void* arg;
        };
        auto* s = static_cast<Start*>(std::malloc(sizeof(Start)));
        if (s != nullptr) {
            *s = {start, arg};
            const int rc = next(
                thread, attr,
                [](void* p) -> void* {
                    const Start run = *static_cast<Start*>(p);
                    std::free(p);
                    tStartedByMarked = true;
                    return run.start(run.arg);
                },
                s);
            if (rc != 0) {
                std::free(s);
            }
            return rc;
        }
    }
    return next(thread, attr, start, arg);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                          char* const[], char* const[]);
    static const Spawn next = Next<Spawn>("posix_spawn");
    const int rc = next(pid, path, actions, attr, argv, envp);
    HoldSpawn();
    return rc;
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                          char* const[], char* const[]);
    static const Spawn next = Next<Spawn>("posix_spawnp");
    const int rc = next(pid, file, actions, attr, argv, envp);
    HoldSpawn();
    return rc;
}

ssize_t write(int fd, const void* data, size_t size) {
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write next = Next<Write>("write");
    if (Watched(fd)) {
        Watch(data, size);
    }
    return next(fd, data, size);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
    using Fwrite = size_t (*)(const void*, size_t, size_t, FILE*);
    static const Fwrite next = Next<Fwrite>("fwrite");
    if (stream == stdout || stream == stderr) {
        Watch(data, size * count);
    }
    return next(data, size, count, stream);
}

int fputs(const char* text, FILE* stream) {
    using Fputs = int (*)(const char*, FILE*);
    static const Fputs next = Next<Fputs>("fputs");
    if (stream == stdout || stream == stderr) {
        Watch(text, std::strlen(text));
    }
    return next(text, stream);
}

ssize_t pread(int fd, void* data, size_t count, off_t offset) {
    using Pread = ssize_t (*)(int, void*, size_t, off_t);
    static const Pread next = Next<Pread>("pread");
    if (PreadFails(fd, count, offset)) {
        Log("pread %lld\n", static_cast<long long>(offset));
        errno = EIO;
        return -1;
    }
    return next(fd, data, count, offset);
}

ssize_t pread64(int fd, void* data, size_t count, off_t offset) {
    return pread(fd, data, count, offset);
}

}  // extern "C"

void* operator new(std::size_t size) {
    return Allocate(size, __builtin_return_address(0));
}

void* operator new[](std::size_t size) {
    return Allocate(size, __builtin_return_address(0));
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size, __builtin_return_address(0));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size, __builtin_return_address(0));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete[](void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
