#include "helpers/FileDto.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "helpers/NamedMutex.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestServer.h"

namespace tessra {
namespace {

using test::ChildProcess;
using test::ReadFile;
using test::RecordedRequest;
using test::Reply;
using test::ScopedEnv;
using test::TempDir;
using test::TestPki;
using test::TestServer;

// When started by the tests below as a child: one guarded download, then its result.
[[maybe_unused]] const int kDownloadChild = [] {
    // Runs during static initialization. In the ordinary test process the variable is unset and
    // the lambda returns at once; in a child it is set, and gtest never gets to run there.
    const char* url = std::getenv("TESSRA_TEST_DTO_URL");
    if (url == nullptr) {
        return 0;
    }
    // The variables go together: atoll gets the pointer from getenv unchecked, so a child given
    // the URL needs the size as well.
    FileDto entry(url, std::atoll(std::getenv("TESSRA_TEST_DTO_SIZE")));
    // endl flushes, so a parent that waits for STARTED before it releases the reply sees the line
    // while the download is still blocked.
    std::cout << "STARTED" << std::endl;
    OkErr r = entry
                  .Download_If_Missing_With_MUTEX(std::getenv("TESSRA_TEST_DTO_PATH"),
                                                  std::getenv("TESSRA_TEST_DTO_MUTEX"))
                  .get();
    std::cout << "RESULT " << r.ok << " " << r.err << std::endl;
    // _Exit skips static destructors and atexit handlers, as main has not begun and other globals
    // may not be constructed yet. It need not flush streams either, so the endl above is what gets
    // the RESULT line out.
    std::_Exit(r.ok ? 0 : 1);
}();

// The search resumes one position after the last hit, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

// Process id plus a random number keeps the lock files of parallel and repeated runs apart.
std::string UniqueMutexName() {
    return "tessra-test-dto-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
}

// Tries the lock file directly with a non-blocking flock. O_CREAT is left out, so a lock file that
// does not exist gives false, not "free". Closing the descriptor drops the lock just taken, and
// nothing stays held after the check.
bool MutexFree(const std::string& name) {
    const int fd = ::open(NamedMutex::LockFilePath(name).c_str(), O_RDWR | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return free;
}

const std::string kTool = "signing tool bytes";  // 18 bytes

class FileDtoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.Handle("GET", "/tool", Reply(200, kTool, "application/octet-stream"));
        // A complete reply of 5 bytes: the transfer itself succeeds, so only a comparison with the
        // expected 18 can reject it.
        server.Handle("GET", "/short", Reply(200, kTool.substr(0, 5), "application/octet-stream"));
        server.Handle("GET", "/cut", [](const RecordedRequest&, httplib::Response& res) {
            // Announces 18 bytes, sends 5, and on the next call, with offset 5, returns false,
            // which makes httplib give up the connection. The client sees a transfer that breaks
            // off, not a short but complete one.
            res.set_content_provider(kTool.size(), "application/octet-stream",
                                     [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                             sink.write(kTool.data(), 5);
                                             return true;
                                         }
                                         return false;
                                     });
        });
        server.Handle("GET", "/endless", test::Endless());
    }
    // Runs before the members are destroyed, so the fixture's environment still holds while the
    // path is worked out. remove() on a name that is not there is no error.
    void TearDown() override { std::filesystem::remove(NamedMutex::LockFilePath(mutex)); }

    // Names in the folder other than the file itself: leftovers of a download.
    std::vector<std::string> Leftovers(const std::filesystem::path& file) const {
        std::vector<std::string> names;
        // directory_iterator throws when the folder is missing, so the table test calls this only
        // after checking that it exists.
        for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
            if (e.path() != file) {
                names.push_back(e.path().filename().string());
            }
        }
        return names;
    }

    // Order matters here: members are built from top to bottom and destroyed in reverse. pki comes
    // before the variable that names its certificate and before the server that takes it, and
    // runtime before the variable that holds its path.
    TestPki pki;
    ScopedEnv trust{"SSL_CERT_FILE", pki.CaCertPath().string()};
    test::NoProxyEnv direct;
    TestServer server{pki};
    TempDir dir;
    TempDir runtime{"tessra-runtime"};
    ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime.Path().string()};
    std::string mutex = UniqueMutexName();
};

TEST_F(FileDtoTest, DownloadsOnlyWhatIsMissing) {
    TestServer plain;
    plain.Handle("GET", "/tool", Reply(200, kTool));
    const auto size = static_cast<std::int64_t>(kTool.size());
    struct Case {
        const char* name;
        std::string url;
        std::int64_t size;
        std::optional<std::string> before;  // file content before the call
        std::string err;                    // prefix; "" for success
        std::optional<std::string> after;   // content afterwards, nullopt: no file
        std::size_t requests;
        bool printed;
    };
    const Case cases[] = {
        {"present with its size", server.Url("/tool"), size, kTool, "", kTool, 0, false},
        {"absent", server.Url("/tool"), size, std::nullopt, "", kTool, 1, true},
        {"one byte short", server.Url("/tool"), size, kTool.substr(1), "", kTool, 1, true},
        {"size 0, empty file", server.Url("/tool"), 0, "", "", "", 0, false},
        {"size 0, any other file", server.Url("/tool"), 0, "old", "", kTool, 1, true},
        {"refused", server.Url("/missing"), size, std::nullopt,
         "下载文件失败：[HttpStatus] HTTP 404 Not Found", std::nullopt, 1, true},
        {"truncated transfer", server.Url("/cut"), size, std::nullopt, "下载文件失败：[Connect] ",
         std::nullopt, 1, true},
        {"longer than its size", server.Url("/endless"), size, "old",
         "下载文件失败：[Size] the reply is longer than 18 bytes", "old", 1, true},
        {"wrong length", server.Url("/short"), size, "old",
         "下载文件失败：[Size] the download has 5 bytes, 18 were expected", "old", 1, true},
        {"plain HTTP", plain.Url("/tool"), size, std::nullopt,
         "下载文件失败：[Argument] only HTTPS addresses are downloaded, not \"http\"", std::nullopt, 0, true},
        {"HTTPS without its slashes", "https:127.0.0.1:" + std::to_string(server.Port()) + "/tool?k=1", size,
         std::nullopt,
         "下载文件失败：[Argument] only HTTPS addresses are downloaded, and \"https:127.0.0.1:" +
             std::to_string(server.Port()) + "/tool\" is not one",
         std::nullopt, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const auto path = folder / "tools" / "tool.exe";
        if (c.before) {
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << *c.before;
        }
        const std::size_t before = server.RequestCount();
        testing::internal::CaptureStdout();
        OkErr r = FileDto(c.url, c.size).Download_If_Missing_With_MUTEX(path.string(), mutex).get();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.ok, c.err.empty()) << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(server.RequestCount() - before, c.requests);
        EXPECT_EQ(out, c.printed ? "请等待...\n" : "");
        if (c.after) {
            EXPECT_EQ(ReadFile(path), *c.after);
        } else {
            EXPECT_FALSE(std::filesystem::exists(path));
        }
        if (std::filesystem::exists(path.parent_path())) {
            EXPECT_EQ(Leftovers(path), std::vector<std::string>{});
        }
    }
    EXPECT_EQ(plain.RequestCount(), 0u);
}

// The file is a program that the client runs: it counts as present only as a regular file of
// the user's, in a folder that nobody else can change, and nothing is downloaded into a folder
// that others can change.
TEST_F(FileDtoTest, OnlyTheUsersOwnFileInAHeldFolderIsPresent) {
    const auto size = static_cast<std::int64_t>(kTool.size());
    const std::string other(kTool.size(), 'o');  // as long as the tool
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        unsigned folderMode;
        enum { File, Link, OthersFile } kind;
        std::string err;  // "" for success
        std::size_t requests;
    };
    const Case cases[] = {
        {"the user's file", 0755, Case::File, "", 0},
        {"in a sticky folder open to all", 01777, Case::File, "", 0},
        {"a link to a file of that length", 0755, Case::Link, "", 1},
        {"another user's file", 0755, Case::OthersFile, "", 1},
        {"in a folder others may write", 0777, Case::File, " is writable by others", 0},
        {"in a folder its group may write", 0775, Case::File, " is writable by others", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == Case::OthersFile && !root) {
            continue;
        }
        TempDir folder;
        const auto tools = folder / "tools";
        std::filesystem::create_directory(tools);
        ::chmod(tools.c_str(), c.folderMode);
        const auto path = tools / "tool.exe";
        const auto elsewhere = folder / "elsewhere.exe";
        test::WriteFile(elsewhere, other);
        if (c.kind == Case::Link) {
            std::filesystem::create_symlink(elsewhere, path);
        } else {
            test::WriteFile(path, other);
        }
        if (c.kind == Case::OthersFile) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        const std::size_t before = server.RequestCount();
        testing::internal::CaptureStdout();
        OkErr r =
            FileDto(server.Url("/tool"), size).Download_If_Missing_With_MUTEX(path.string(), mutex).get();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(server.RequestCount() - before, c.requests);
        if (c.err.empty()) {
            EXPECT_TRUE(r.ok) << r.err;
            EXPECT_EQ(ReadFile(path), c.requests == 0 ? other : kTool);
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
        } else {
            EXPECT_EQ(r.err, "下载文件失败：[FileSystem] " + tools.string() + c.err);
            EXPECT_EQ(ReadFile(path), other);
            EXPECT_EQ(Leftovers(path), std::vector<std::string>{}) << "nothing is written there";
        }
        EXPECT_EQ(ReadFile(elsewhere), other) << "a link's target stays as it was";
    }
}

// A download killed half-way leaves its hidden temporary file; the next download of that tool
// removes it, and only what has that tool's own pattern.
TEST_F(FileDtoTest, LeftoversOfAKilledDownloadGoWithTheNext) {
    // The handler sends 5 bytes and then waits on this future, so the child is in mid-transfer
    // when it is killed. The wait is capped at 30 s so that the server thread cannot hang on it
    // for good.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.Handle("GET", "/stalls", [released](const RecordedRequest&, httplib::Response& res) {
        res.set_content_provider(kTool.size(), "application/octet-stream",
                                 [released](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         return sink.write(kTool.data(), 5);
                                     }
                                     released.wait_for(std::chrono::seconds(30));
                                     return false;
                                 });
    });
    const auto path = dir / "tool.exe";
    // ".tool.exe." has 10 characters and the suffix 6, hence 16. The folder is listed anew on each
    // call, which lets the loop below poll with it.
    const auto hidden = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
            const std::string name = e.path().filename().string();
            if (name.rfind(".tool.exe.", 0) == 0 && name.size() == 16) {
                names.push_back(name);
            }
        }
        return names;
    };
    {
        ChildProcess child({ChildProcess::SelfPath()},
                           {{"TESSRA_TEST_DTO_URL", server.Url("/stalls")},
                            {"TESSRA_TEST_DTO_SIZE", std::to_string(kTool.size())},
                            {"TESSRA_TEST_DTO_PATH", path.string()},
                            {"TESSRA_TEST_DTO_MUTEX", mutex}});
        // This text also comes out for an address that is refused without a request, so it does
        // not prove that bytes have arrived; the loop below waits for those.
        ASSERT_TRUE(child.WaitForOutput("请等待...")) << child.Output();
        // Until the first bytes have reached the temporary file.
        for (int i = 0; i < 3000 && (hidden().empty() || std::filesystem::file_size(dir / hidden()[0]) == 0);
             ++i) {
            // 3000 rounds of 10 ms make about 30 s at most.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // SIGKILL cannot be caught, so the child has no chance to remove its temporary file.
        child.Kill(SIGKILL);
        // 128 plus the signal number, as shells report it: 137 for SIGKILL.
        EXPECT_EQ(child.Wait(), 128 + SIGKILL);
    }
    // Lets the stalled handler finish now and not after its 30 s.
    release.set_value();
    ASSERT_EQ(hidden().size(), 1u) << "the killed download left its temporary file";
    // Not ours to remove: another tool's leftover, other names, a folder of the pattern.
    std::ofstream(dir / ".other.exe.AB12cd") << "x";
    // "keep" is too short for the suffix, "AB12c-" has the right length but ends in a hyphen, and
    // "Folder" fits as a name but is a directory.
    std::ofstream(dir / ".tool.exe.keep") << "x";
    std::ofstream(dir / ".tool.exe.AB12c-") << "x";
    std::filesystem::create_directory(dir / ".tool.exe.Folder");

    testing::internal::CaptureStdout();
    OkErr r = FileDto(server.Url("/tool"), static_cast<std::int64_t>(kTool.size()))
                  .Download_If_Missing_With_MUTEX(path.string(), mutex)
                  .get();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(ReadFile(path), kTool);
    std::vector<std::string> left = Leftovers(path);
    // A directory listing has no fixed order. Sorting is by byte, so the upper-case "AB12c-" and
    // "Folder" come before "keep".
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".other.exe.AB12cd", ".tool.exe.AB12c-", ".tool.exe.Folder",
                                              ".tool.exe.keep"}));
}

TEST_F(FileDtoTest, UnreachableHostFailsAndFreesTheMutex) {
    std::string gone;
    {
        // Starting a server and letting it go yields an address where nobody listens any more,
        // without a fixed port number.
        TestServer closed(pki);
        gone = closed.Url("/tool");
    }
    testing::internal::CaptureStdout();
    OkErr r = FileDto(gone, 10).Download_If_Missing_With_MUTEX((dir / "t.exe").string(), mutex).get();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err.rfind("下载文件失败：[Connect] ", 0), 0u) << r.err;
    // MutexFree is false without a lock file, so this also shows that the file was created before
    // the connection failed.
    EXPECT_TRUE(MutexFree(mutex));
}

// With the real size, the process that gets the mutex second finds 18 bytes and skips its
// download: one request. With size 0, a file of 18 bytes does not match, so it downloads again:
// two.
TEST_F(FileDtoTest, TwoProcessesShareOneDownload) {
    struct Case {
        std::int64_t size;
        std::size_t downloads;
    };
    for (const Case& c : {Case{static_cast<std::int64_t>(kTool.size()), 1}, Case{0, 2}}) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        TempDir folder;
        const auto path = folder / "tool.exe";
        // The reply waits until both processes run, so that the second one meets the held mutex.
        std::promise<void> bothStarted;
        std::shared_future<void> started = bothStarted.get_future().share();
        server.Handle("GET", "/gated", [started](const RecordedRequest&, httplib::Response& res) {
            // Once set, the future stays ready, so the second request of the size 0 case passes
            // straight through.
            started.wait();
            res.set_content(kTool, "application/octet-stream");
        });
        const test::EnvOverrides env = {{"TESSRA_TEST_DTO_URL", server.Url("/gated")},
                                        {"TESSRA_TEST_DTO_SIZE", std::to_string(c.size)},
                                        {"TESSRA_TEST_DTO_PATH", path.string()},
                                        {"TESSRA_TEST_DTO_MUTEX", mutex}};
        const std::size_t before = server.RequestCount();
        ChildProcess a({ChildProcess::SelfPath()}, env);
        ChildProcess b({ChildProcess::SelfPath()}, env);
        const bool up = a.WaitForOutput("STARTED") && b.WaitForOutput("STARTED");
        // Opened whether or not both children came up, and before the assertion can leave the
        // test, so that the handler is not left waiting.
        bothStarted.set_value();
        ASSERT_TRUE(up) << a.Output() << b.Output();
        EXPECT_EQ(a.Wait(), 0) << a.Output();
        EXPECT_EQ(b.Wait(), 0) << b.Output();
        EXPECT_EQ(server.RequestCount() - before, c.downloads);
        EXPECT_EQ(Count(a.Output() + b.Output(), "请等待..."), c.downloads);
        EXPECT_EQ(ReadFile(path), kTool);
    }
}

}  // namespace
}  // namespace tessra
