// The files the client keeps of its own: the application folder and its copies of the user's
// content kept private, a read-only settings file left alone, old leftovers of killed runs
// removed, and the upload's share of the signed file.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/e2e/lib/E2e.h"
#include "tests/support/ChildProcess.h"

namespace tessra::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::perms Mode(const std::string& path) {
    return fs::status(path).permissions() & fs::perms::all;
}

// While a job runs on a file of mode 0600, and after it was killed, another user can read none
// of the copies in the application folder, even where the folders above it are open; a folder
// left open by an older version is closed.
TEST(Files, PrivateCopiesStayPrivate) {
    if (!OtherUser::Possible()) {
        GTEST_SKIP() << "needs root to read as another user";
    }
    Session s;
    for (const std::string& open : {s.rig.folder(), s.rig.Home(), s.rig.Home() + "/.config"}) {
        fs::create_directories(open);
        fs::permissions(open, fs::perms(0755));
    }
    fs::create_directories(s.Temp());
    fs::permissions(s.rig.AppFolder(), fs::perms(0755));
    fs::permissions(s.Temp(), fs::perms(0755));
    // The tool waits after its merge for as long as the test holds the gate.
    const std::string gate = s.rig.folder() + "/gate";
    WriteFile(gate, "");
    FileLock held(gate);
    s.InstallTool("\"$TOOL\" \"$@\"; rc=$?\n[ \"$1\" = tessra-merge ] && flock '" + gate +
                  "' true\nexit $rc");
    const std::string file = s.rig.CopySample("private.exe");
    fs::permissions(file, fs::perms(0600));

    test::ChildProcess client({Rig::ClientProgram(), file, "-key", Rig::kDemoKey, "-t", "no"}, s.ChildEnv());
    ASSERT_TRUE(client.WaitForOutput("正在请求服务器签名...")) << client.Output();
    std::string copy;
    for (auto until = std::chrono::steady_clock::now() + 1min;
         copy.empty() && std::chrono::steady_clock::now() < until;) {
        for (const auto& e : fs::directory_iterator(s.Temp())) {
            if (e.path().extension() == ".tmp") {
                copy = e.path().string();
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(copy.empty()) << "no signed copy appeared";
    const auto readable = [&] {
        return test::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "cat", copy})
                   .exitCode == 0;
    };
    EXPECT_EQ(Mode(s.rig.AppFolder()), fs::perms(0700));
    EXPECT_EQ(Mode(s.Temp()), fs::perms(0700));
    EXPECT_FALSE(readable()) << "another user read the signed copy while the job ran";
    client.Kill(SIGKILL);
    EXPECT_EQ(client.Wait(), 128 + SIGKILL);
    held.Release();
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_FALSE(readable()) << "another user read the signed copy a killed run left";
}

// Every entry under a folder with its owner, mode, size, time and content: what a run must not
// change.
std::vector<std::string> Snapshot(const std::string& folder) {
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        std::ostringstream line;
        line << e.path().string() << " uid " << st.st_uid << " mode " << std::oct << (st.st_mode & 07777)
             << std::dec << " size " << st.st_size << " mtime " << st.st_mtim.tv_sec << "."
             << st.st_mtim.tv_nsec;
        if (S_ISREG(st.st_mode)) {
            line << " " << ReadFile(e.path());
        }
        entries.push_back(line.str());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// HOME in a folder open to all with the sticky bit (HOME=/tmp on a build account), where another
// user made the configuration folder, the application folder and its temp folder first, open to
// all, with a program of its own in place of the signing tool: the run refuses the folder, says
// why, never runs that program and never writes there. The same HOME without such folders is
// used as usual.
TEST(Files, AnotherUsersApplicationFolderIsNotUsed) {
    if (!OtherUser::Possible()) {
        GTEST_SKIP() << "needs root to make folders of another user's";
    }
    Session s;
    const std::string shared = s.rig.folder() + "/shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(01777));
    const std::string config = shared + "/.config", app = config + "/DuzododidArudod", temp = app + "/temp";
    const std::string ran = s.rig.folder() + "/ran";
    fs::create_directories(temp);
    s.InstallTool("echo \"$(id -u)\" >> '" + ran + "'\nexec \"$TOOL\" \"$@\"", temp);
    WriteFile(app + "/signtool.dll", "theirs");
    WriteFile(app + "/config.json", R"({"MyQuickTimestampList":["Theirs"]})");
    for (const std::string& path :
         {config, app, temp, temp + "/libsodium.dll", app + "/signtool.dll", app + "/config.json"}) {
        fs::permissions(path, fs::perms::all);
        OtherUser::Give(path);
    }
    const std::vector<std::string> before = Snapshot(config);

    const std::string runtime = s.rig.folder() + "/runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const std::string file = s.rig.CopySample();
    const std::string original = ReadFile(file);
    struct Case {
        const char* name;
        std::optional<std::string> runtime;
        std::string failure;  // how the job's first step that needs the folder fails
    };
    const Case cases[] = {
        {"the lock in the runtime folder", runtime,
         "签名失败：下载文件失败：[FileSystem] " + config + " belongs to another user (uid 65534)"},
        {"the lock in the application folder", std::nullopt,
         "签名失败：签名发生本地错误，调试信息：std::system_error: the lock folder " + app +
             "/locks may not be used: " + config + " belongs to another user (uid 65534)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r =
            s.Run({file, "-key", Rig::kDemoKey, "-t", "no"},
                  {{"HOME", shared}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_RUNTIME_DIR", c.runtime}});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        const std::vector<std::string> err = Lines(r.err);
        ASSERT_EQ(err.size(), 2u) << r.err;
        EXPECT_EQ(err[0], "【警告】 程序目录不安全，不会使用：" + app + "，原因：" + config +
                              " belongs to another user (uid 65534)");
        EXPECT_EQ(err[1].rfind(c.failure, 0), 0u) << err[1];
        EXPECT_FALSE(fs::exists(ran)) << "the other user's program ran";
        EXPECT_EQ(Snapshot(config), before) << "the run changed the other user's folders";
        EXPECT_EQ(ReadFile(file), original);
        EXPECT_TRUE(s.Requests("signV3").empty());
        EXPECT_EQ(s.Downloads("libsodium-linux-x64") + s.Downloads("signtool.exe"), 0);
    }

    // Without the other user's folders.
    fs::remove_all(config);
    s.EditConfig([&](boost::json::object& doc) {
        doc["Files"].as_object()["libsodium-linux-x64"].as_object()["Size"] =
            static_cast<std::int64_t>(fs::file_size(Rig::SigningTool()));
    });
    RunResult r = s.Run({file, "-key", Rig::kDemoKey, "-t", "no"},
                        {{"HOME", shared}, {"XDG_CONFIG_HOME", std::nullopt}});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Mode(app), fs::perms(0700));
    EXPECT_EQ(Mode(temp), fs::perms(0700));
    EXPECT_TRUE(s.rig.Verify(file).ok);
}

// A settings file whose owner write bit is clear stays as it is, also for root.
TEST(Files, ReadOnlySettingsStayAsTheyAre) {
    Session s;
    fs::create_directories(s.rig.AppFolder());
    const std::string settings = "{\n  \"MyQuickTimestampList\": [\n    \"Nobody\"\n  ]\n}";
    WriteFile(s.ConfigFile(), settings);
    fs::permissions(s.ConfigFile(), fs::perms(0444));
    const std::string file = s.rig.CopySample();
    RunResult r = s.Run({file, "-key", Rig::kDemoKey});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(s.ConfigFile()), settings);
    EXPECT_EQ(Mode(s.ConfigFile()), fs::perms(0444));
}

// Leftovers of this program's own naming, older than an hour, go at the next run; newer ones,
// other names, the whole copies of an original and anything beside the user's files stay. Of the
// folders in the temporary folder only an exchange folder goes: one that carries the mark of its
// making and holds nothing but exchange files, never one of the user's of a similar name.
TEST(Files, OldLeftoversAreRemoved) {
    Session s;
    const std::string file = s.rig.CopySample();
    const std::string main = s.rig.AppFolder(), temp = s.Temp(), tmp = s.rig.ClientTempDir();
    const std::string beside = fs::path(file).parent_path().string();
    const std::string mark = ".tessra-exchange";
    struct Case {
        std::string path;
        std::optional<std::vector<std::string>> folder;  // what a folder holds; none for a file
        bool old;
        bool removed;
    };
    const Case cases[] = {
        {temp + "/0123ABCD.tmp", std::nullopt, true, true},
        {temp + "/89ABCDEF.tmp", std::nullopt, false, false},
        {temp + "/0123abcd.tmp", std::nullopt, true, false},
        {temp + "/sample.exe.Ab12Cd.part", std::nullopt, true, true},
        {temp + "/sample.exe.Ab12Cd.bak", std::nullopt, true, false},
        {temp + "/.libsodium.dll.Xy12Zw", std::nullopt, true, true},
        {main + "/config.json.4242.tmp", std::nullopt, true, true},
        {main + "/.signtool.dll.Qw12Er", std::nullopt, true, true},
        {main + "/notes.txt", std::nullopt, true, false},
        {tmp + "/tessra-Ab12Cd", std::vector<std::string>{mark, "signature.in", "stamped.out"}, true, true},
        {tmp + "/tessra-Cd34Ef", std::vector<std::string>{mark}, true, true},
        {tmp + "/tessra-Zz99Zz", std::vector<std::string>{mark, "signature.in"}, false, false},
        {tmp + "/other-Ab12Cd", std::vector<std::string>{mark, "signature.in"}, true, false},
        {tmp + "/tessra-backup", std::vector<std::string>{"keep/thesis.txt"}, true, false},
        {tmp + "/tessra-master", std::vector<std::string>{"notes.txt"}, true, false},
        {tmp + "/tessra-latest", std::vector<std::string>{}, true, false},
        {tmp + "/tessra-signed", std::vector<std::string>{"signature.in", "digest.out"}, true, false},
        {tmp + "/tessra-Gh56Ij", std::vector<std::string>{mark, "signature.in", "thesis.txt"}, true, false},
        {tmp + "/tessra-Kl78Mn", std::vector<std::string>{mark, "stamped.out/inner"}, true, false},
        {beside + "/.sample.exe.Ab12Cd", std::nullopt, true, false},
    };
    fs::create_directories(temp);
    fs::create_directories(tmp);
    const auto twoHoursAgo = fs::file_time_type::clock::now() - 2h;
    for (const Case& c : cases) {
        if (c.folder) {
            fs::create_directories(c.path);
            for (const std::string& inside : *c.folder) {
                fs::create_directories(fs::path(c.path + "/" + inside).parent_path());
                WriteFile(c.path + "/" + inside, "written a moment ago");
            }
        } else {
            WriteFile(c.path, "left");
        }
        if (c.old) {
            fs::last_write_time(c.path, twoHoursAgo);
        }
    }
    RunResult r = s.Run({file, "-key", Rig::kDemoKey, "-t", "no"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
        if (c.folder && !c.removed) {
            for (const std::string& inside : *c.folder) {
                EXPECT_EQ(test::TryReadFile(c.path + "/" + inside).value_or("(gone)"), "written a moment ago")
                    << c.path << "/" << inside;
            }
        }
    }
}

// What a run killed during its digest leaves in the temporary folder is removed by a run an hour
// later.
TEST(Files, ExchangeFolderOfAKilledRunGoesLater) {
    Session s;
    const std::string gate = s.rig.folder() + "/gate";
    WriteFile(gate, "");
    FileLock held(gate);
    // Only the first digest waits.
    s.InstallTool("if [ \"$1\" = tessra-digest ] && mkdir '" + gate +
                  ".once' 2>/dev/null; then\n\"$TOOL\" \"$@\"; flock '" + gate +
                  "' true; exit 1\nfi\nexec \"$TOOL\" \"$@\"");
    const std::string file = s.rig.CopySample();
    const auto beside = Session::Beside(file);
    std::string left;
    {
        test::ChildProcess client({Rig::ClientProgram(), file, "-key", Rig::kDemoKey, "-t", "no"},
                                  s.ChildEnv());
        // The digest is in its exchange folder once the tool waits.
        for (auto until = std::chrono::steady_clock::now() + 1min;
             left.empty() && std::chrono::steady_clock::now() < until;) {
            for (const auto& e : fs::directory_iterator(s.rig.ClientTempDir())) {
                if (fs::exists(e.path() / "digest.out")) {
                    left = e.path().string();
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        client.Kill(SIGKILL);
        EXPECT_EQ(client.Wait(), 128 + SIGKILL);
    }
    held.Release();
    ASSERT_FALSE(left.empty()) << "the tool never wrote its digest";
    EXPECT_EQ(ProcessesNaming(gate), std::vector<std::string>{});
    ASSERT_TRUE(fs::exists(left));

    // A run within the hour leaves it; one after it removes it.
    RunResult r = s.Run({file, "-key", Rig::kDemoKey, "-t", "no"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(left));
    fs::last_write_time(left, fs::file_time_type::clock::now() - 2h);
    r = s.Run({file, "-key", Rig::kDemoKey, "-t", "no"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    s.ExpectClean(file, beside);
}

// While the signed file is uploaded, the client holds it with a shared lock, as every open of
// its files does.
TEST(Files, UploadHoldsTheFileShared) {
    Session s;
    const std::string file = s.rig.CopySample("large.exe");
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        const std::string block(1 << 20, 'u');
        for (int i = 0; i < 96; ++i) {
            out << block;
        }
    }
    test::ChildProcess client({Rig::ClientProgram(), file, "-key", Rig::kDemoKey, "-t", "no"}, s.ChildEnv());
    ASSERT_TRUE(client.WaitForOutput("正在上传存档")) << client.Output();
    // The signed file, which has taken the source's place by now.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // "ID: FLOCK ADVISORY READ PID MAJOR:MINOR:INODE START END" in /proc/locks.
    const std::string mine = " " + std::to_string(client.Pid()) + " ";
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    bool shared = false;
    for (auto until = std::chrono::steady_clock::now() + 2min;
         !shared && std::chrono::steady_clock::now() < until;) {
        std::ifstream locks("/proc/locks");
        for (std::string line; !shared && std::getline(locks, line);) {
            shared = line.find("FLOCK") != std::string::npos && line.find("READ") != std::string::npos &&
                     line.find(mine) != std::string::npos && line.find(inode) != std::string::npos;
        }
        if (::kill(client.Pid(), 0) != 0 || s.Requests("upload").size() == 1) {
            break;
        }
    }
    EXPECT_EQ(client.Wait(), 0) << client.Output();
    EXPECT_TRUE(shared) << "no shared lock on the file while it was uploaded";
}

// Threads that keep one CPU busy for as long as the object lives, so that whatever runs there
// gets its turn late.
class BusyCpu {
  public:
    BusyCpu(int cpu, int loops) {
        for (int i = 0; i < loops; ++i) {
            loops_.emplace_back([this, cpu] {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                (void)::sched_setaffinity(0, sizeof set, &set);
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~BusyCpu() {
        stop_ = true;
        for (std::thread& t : loops_) {
            t.join();
        }
    }
    BusyCpu(const BusyCpu&) = delete;
    BusyCpu& operator=(const BusyCpu&) = delete;

    // The last CPU this process may run on.
    static int Last() {
        cpu_set_t set;
        CPU_ZERO(&set);
        int last = 0;
        if (::sched_getaffinity(0, sizeof set, &set) == 0) {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &set)) {
                    last = cpu;
                }
            }
        }
        return last;
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> loops_;
};

// A file overwritten in place (its folder takes no new file) is free again when the job ends, on
// a CPU that busy loops share with the client: the upload, which never waits for a lock, finds it
// open to readers every time.
TEST(Files, OverwrittenInPlaceTheFileIsFreeForTheUpload) {
    if (!OtherUser::Possible()) {
        GTEST_SKIP() << "needs root to run the client as another user";
    }
    Session s;
    OtherUser user(s);
    const std::string folder = user.RootFolder("files");
    const int cpu = BusyCpu::Last();
    const BusyCpu busy(cpu, 2);
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::string file = folder + "/sample" + std::to_string(round) + ".exe";
        fs::copy_file(s.rig.CopySample(), file);
        OtherUser::Give(file);
        RunResult r =
            user.Run({file, "-key", Rig::kDemoKey, "-t", "no"}, {"taskset", "-c", std::to_string(cpu)});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("上传文件失败"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("上传完成"), std::string::npos) << r.out;
        EXPECT_EQ(s.Requests("upload").size(), static_cast<std::size_t>(round + 1));
        EXPECT_TRUE(s.rig.Verify(file).ok);
    }
}

}  // namespace
}  // namespace tessra::e2e
