/*
 * Checks how a mutex name becomes a lock file, which folder may hold that file, and that ownership
 * excludes other holders in this process and in others. The folder comes from XDG_RUNTIME_DIR or
 * from a process-wide fallback and is looked up at each call, so the tests steer it through the
 * environment. Free probes a lock from outside through flock. For a holder that dies, the test
 * program starts itself again with a variable that makes the copy take the mutex and wait.
 */
#include "helpers/NamedMutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"

namespace tessra {
namespace {

using test::ChildProcess;
using test::ScopedEnv;
using test::TempDir;

// Every test keeps its lock files in a runtime folder of its own (children inherit it).
class NamedMutexTest : public ::testing::Test {
  protected:
    // The folder is declared before the variable because the variable's value is taken from it.
    // Members end in reverse order, so the folder outlives the setting that names it.
    TempDir runtime{"tessra-runtime"};
    ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime.Path().string()};
};

// When started by the tests below as a child: hold the named mutex until killed.
[[maybe_unused]] const bool kHolderChild = [] {
    // This runs as the initialiser of a global, before main. A child with the variable set
    // therefore never reaches the tests, while the ordinary run finds none and goes on.
    const char* name = std::getenv("TESSRA_TEST_HOLD_MUTEX");
    if (name == nullptr) {
        return false;
    }
    NamedMutex mutex(name);
    mutex.WaitOne();
    // Printed only once the mutex is held, and flushed because output to a pipe is buffered. The
    // parent waits for this word before it probes the lock.
    std::printf("LOCKED\n");
    std::fflush(stdout);
    // pause returns after a handled signal, so it is called again and again.
    for (;;) {
        ::pause();
    }
}();

// A mutex name no other test uses; its lock file goes at the end.
class UniqueName {
  public:
    UniqueName()
        : name_("tessra-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}())) {}
    // The path depends on XDG_RUNTIME_DIR at this moment, so a UniqueName must end while the
    // setting it was used under still holds.
    ~UniqueName() { std::filesystem::remove(NamedMutex::LockFilePath(name_)); }
    const std::string& str() const { return name_; }

  private:
    std::string name_;
};

// Whether another open of the lock file could take it right now.
bool Free(const std::string& name) {
    // flock belongs to an open file, not to a process, so a fresh open competes even with a mutex
    // held by this same process. A file that cannot be opened counts as not free.
    const int fd = ::open(NamedMutex::LockFilePath(name).c_str(), O_RDWR | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return free;
}

TEST_F(NamedMutexTest, NamesMapToFilesInThePrivateFolder) {
    struct Case {
        std::string name;
        std::string file;
    };
    // Bytes outside the plain set become %XX: a backslash is %5C, a space %20, and 签 gives its
    // three UTF-8 bytes. In "../up" the first dot and the slash are encoded and the second dot
    // stays, so the name cannot lead out of the folder.
    const Case cases[] = {
        {"TESSRA_PREPARE_MUTEX", "TESSRA_PREPARE_MUTEX.lock"},
        {"Global\\a b", "Global%5Ca%20b.lock"},
        {"../up", "%2E.%2Fup.lock"},
        {"签", "%E7%AD%BE.lock"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NamedMutex::LockFilePath(c.name), NamedMutex::Folder() / c.file) << c.name;
    }
    EXPECT_EQ(NamedMutex::Folder(), runtime / "tessra");
    UniqueName name;
    // The constructor alone makes the folder, without WaitOne. The lstat below does not follow
    // links, so a link to a folder would not pass.
    NamedMutex mutex(name.str());
    struct stat st {};
    ASSERT_EQ(::lstat(NamedMutex::Folder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_THROW(NamedMutex(""), std::invalid_argument);
}

// Only a folder that nobody else can have made holds the lock files: the runtime folder when it
// is this user's and private, else the fallback the program names.
TEST_F(NamedMutexTest, RuntimeFolderOnlyWhenUsable) {
    TempDir base;
    const auto fallback = base / "app" / "locks";
    // Only the parent is made here. The "locks" folder is left to NamedMutex, whose mode for it is
    // checked after the loop.
    std::filesystem::create_directories(fallback.parent_path());
    NamedMutex::SetFallbackFolder(fallback);
    const auto good = base / "good";
    const auto open = base / "open";
    const auto link = base / "link";
    const auto foreign = base / "foreign";
    std::filesystem::create_directory(good);
    std::filesystem::create_directory(open);
    std::filesystem::create_directory(foreign);
    ::chmod(good.c_str(), 0700);
    ::chmod(open.c_str(), 0755);
    ::chmod(foreign.c_str(), 0700);
    std::filesystem::create_directory_symlink(good, link);
    // Giving a folder away needs root. For other users "foreign" remains their own private folder,
    // and the last case then expects it to be used.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::filesystem::path folder;
    };
    const Case cases[] = {
        {"private folder of this user", good.string(), good / "tessra"},
        {"unset", std::nullopt, fallback},
        {"empty", "", fallback},
        {"relative", "good", fallback},
        {"missing", (base / "missing").string(), fallback},
        {"readable by others", open.string(), fallback},
        {"symbolic link", link.string(), fallback},
        {"another user's", foreign.string(), root ? fallback : foreign / "tessra"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the name and the mutex, so each turn ends by closing the mutex, then
        // removing its file, and only then restoring the variable.
        ScopedEnv value("XDG_RUNTIME_DIR", c.value);
        EXPECT_EQ(NamedMutex::Folder(), c.folder);
        UniqueName name;
        NamedMutex mutex(name.str());
        mutex.WaitOne();
        EXPECT_TRUE(std::filesystem::exists(c.folder / (name.str() + ".lock")));
    }
    struct stat st {};
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The fallback is static and would carry over into later tests. Without it and without the
    // variable, Folder is empty and the constructor throws.
    NamedMutex::SetFallbackFolder({});
    ScopedEnv none("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(NamedMutex::Folder(), std::filesystem::path());
    EXPECT_THROW(NamedMutex("TESSRA_PREPARE_MUTEX"), std::system_error);
}

// A lock folder is made only where nobody else can change it or what lies above it.
TEST_F(NamedMutexTest, LockFolderInAFolderOthersMayChangeIsRefused) {
    TempDir base;
    const auto open = base / "open";
    std::filesystem::create_directory(open);
    ::chmod(open.c_str(), 0777);
    NamedMutex::SetFallbackFolder(open / "app" / "locks");
    ScopedEnv none("XDG_RUNTIME_DIR", std::nullopt);
    try {
        NamedMutex mutex("TESSRA_PREPARE_MUTEX");
        ADD_FAILURE() << "a lock folder inside a folder that others may write was used";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EPERM);
        EXPECT_NE(std::string(e.what()).find(open.string() + " is writable by others"), std::string::npos)
            << e.what();
    }
    // The refusal comes before anything is made: not even "app" exists afterwards.
    EXPECT_FALSE(std::filesystem::exists(open / "app"));
    NamedMutex::SetFallbackFolder({});
}

TEST_F(NamedMutexTest, OwnershipExcludesOthersUntilReleased) {
    UniqueName name;
    NamedMutex first(name.str());
    EXPECT_THROW(first.ReleaseMutex(), std::logic_error);
    first.WaitOne();
    EXPECT_FALSE(Free(name.str()));

    NamedMutex second(name.str());
    std::promise<void> secondOwns;
    // The waiter may reach WaitOne before or after the release below; it gets the mutex either
    // way, so the test needs no sleep.
    std::thread waiter([&] {
        second.WaitOne();
        secondOwns.set_value();
    });
    first.ReleaseMutex();
    secondOwns.get_future().get();
    waiter.join();
    EXPECT_FALSE(Free(name.str()));
    // Taken in the waiter thread and released here, so ownership goes with the object and not with
    // the thread.
    second.ReleaseMutex();
    EXPECT_TRUE(Free(name.str()));

    {
        NamedMutex dropped(name.str());
        dropped.WaitOne();
    }
    EXPECT_TRUE(Free(name.str())) << "closing an owned mutex releases it";
}

TEST_F(NamedMutexTest, KilledHolderDoesNotBlockTheNext) {
    UniqueName name;
    ChildProcess holder({ChildProcess::SelfPath()}, {{"TESSRA_TEST_HOLD_MUTEX", name.str()}});
    ASSERT_TRUE(holder.WaitForOutput("LOCKED")) << holder.Output();
    EXPECT_FALSE(Free(name.str()));
    holder.Kill(SIGKILL);
    // Waiting for the child matters as much as killing it: once it has ended, the kernel has
    // closed its files and dropped the lock.
    EXPECT_EQ(holder.Wait(), 128 + SIGKILL);

    NamedMutex next(name.str());
    next.WaitOne();
    next.ReleaseMutex();
}

TEST_F(NamedMutexTest, SymbolicLinkInPlaceOfTheLockFileIsRefused) {
    UniqueName name;
    TempDir dir;
    const auto target = dir / "victim";
    std::ofstream(target) << "keep";
    NamedMutex create(name.str());  // makes sure the folder exists
    // The constructor above left a real lock file, which must go before a link can take its name.
    std::filesystem::remove(NamedMutex::LockFilePath(name.str()));
    std::filesystem::create_symlink(target, NamedMutex::LockFilePath(name.str()));
    EXPECT_THROW(NamedMutex(name.str()), std::system_error);
    std::ifstream in(target);
    std::string content;
    in >> content;
    // The target still has its content, so the refused open did not truncate it through the link.
    EXPECT_EQ(content, "keep");
}

}  // namespace
}  // namespace tessra
