// The source file's state and kind: held by another program, read-only, out of reach, changed
// while it is signed, odd names, a symbolic link, the installer, cabinet and catalog kinds, and
// appending a signature, also by two runs at once.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "helpers/Base64.h"
#include "tests/e2e/lib/E2e.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"

namespace tessra::e2e {
namespace {

namespace fs = std::filesystem;

const char* const kWaiting = "文件被占用，正在等待释放...  （最长等待10秒）";

TEST(Source, HeldBrieflyIsWaitedFor) {
    Session s;
    const std::string file = s.rig.CopySample();
    FileLock lock(file);
    test::ChildProcess client({Rig::ClientProgram(), file, "-key", Rig::kDemoKey, "-t", "no"}, s.ChildEnv());
    ASSERT_TRUE(client.WaitForOutput(kWaiting)) << client.Output();
    // Another program keeps the file a little longer, then lets go.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    lock.Release();
    EXPECT_EQ(client.Wait(), 0) << client.Output();
    EXPECT_TRUE(std::regex_search(client.Output(), kCompletion)) << client.Output();
    EXPECT_TRUE(s.rig.Verify(file).ok);
}

TEST(Source, HeldPastTenSecondsIsGivenUp) {
    Session s;
    const std::string file = s.rig.CopySample();
    const std::string original = ReadFile(file);
    FileLock lock(file);
    const auto started = std::chrono::steady_clock::now();
    RunResult r = s.Run({file, "-key", Rig::kDemoKey});
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "签名失败：文件被占用，请检查这个程序是否正在运行\n");
    EXPECT_EQ(Lines(r.out).back(), kWaiting);
    EXPECT_EQ(ReadFile(file), original);
    EXPECT_TRUE(s.Requests("signV3").empty());
}

// The signed file keeps the source's permission bits; a read-only source is made writable first.
TEST(Source, PermissionBitsAndReadOnly) {
    struct Case {
        fs::perms before;
        fs::perms after;
    };
    using P = fs::perms;
    const Case cases[] = {
        {P::owner_read | P::group_read | P::others_read,
         P::owner_read | P::owner_write | P::group_read | P::others_read},
        {P::owner_all | P::group_read | P::group_exec | P::others_exec,
         P::owner_all | P::group_read | P::group_exec | P::others_exec},
    };
    Session s;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const std::string file = s.rig.CopySample("mode" + std::to_string(n++) + ".exe");
        fs::permissions(file, c.before);
        RunResult r = s.Run({file, "-key", Rig::kDemoKey, "-t", "no"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(fs::status(file).permissions() & P::all, c.after);
        EXPECT_TRUE(s.rig.Verify(file).ok);
    }
}

// CI runs as root, for whom every file is open; the client runs here as an unprivileged user on a
// file of root's that it may see but not open.
TEST(Source, NoPermission) {
    if (!OtherUser::Possible()) {
        GTEST_SKIP() << "needs root to run the client as another user";
    }
    Session s;
    OtherUser user(s);
    const std::string file = user.RootFolder("admin") + "/sample.exe";
    fs::copy_file(s.rig.CopySample(), file);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    const std::string original = ReadFile(file);
    RunResult r = user.Run({file, "-key", Rig::kDemoKey});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "签名失败：没有权限签名管理员目录的文件，请移动文件到非管理员权限的目录，比如桌面\n");
    EXPECT_EQ(ReadFile(file), original);
    EXPECT_TRUE(s.Requests("signV3").empty());
}

// A build step that rewrites the file while it is signed, after the merge (which itself would
// see a change before it): the user's change stays, and the run fails as a failed overwrite,
// reported as one.
TEST(Source, ChangedWhileBeingSigned) {
    struct Case {
        const char* name;
        const char* change;  // shell lines run on the source ("$5") once it is merged
    };
    const Case cases[] = {
        {"rewritten in place", "printf X | dd of=\"$5\" bs=1 seek=4096 conv=notrunc 2>/dev/null"},
        {"replaced by a new file", "cp \"$5\" \"$5.new\" && printf X >> \"$5.new\" && mv \"$5.new\" \"$5\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.InstallTool(std::string("[ \"$1\" = tessra-merge ] && { \"$TOOL\" \"$@\" || exit; ") + c.change +
                      "; exit 0; }\nexec \"$TOOL\" \"$@\"");
        const std::string file = s.rig.CopySample();
        const auto beside = Session::Beside(file);
        RunResult r = s.Run({file, "-key", Rig::kDemoKey, "-t", "no"});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(r.err, "签名失败：覆盖源文件失败，调试信息：the file changed while it was being signed\n");
        // The change is there, and no signature over the old content.
        const std::string now = ReadFile(file);
        EXPECT_TRUE(now.find('X') != std::string::npos && !s.rig.Verify(file).ok);
        std::vector<SignRecord> reports = s.Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].Result, "");
        EXPECT_TRUE(s.Requests("upload").empty());
        s.ExpectClean(file, beside);
    }
}

// Two runs appending to one file at once, ten times over, to a signed file and to an unsigned
// one (which the first to finish signs): every run that succeeds has its signature in the file,
// and one that cannot have it there fails as a failed overwrite, or as a failed merge when the
// other run's file took the source's place while the tool was reading it.
TEST(Source, ConcurrentAppendsLoseNoSignature) {
    Session s;
    const std::string first = s.rig.CopySample();
    const std::string unsignedFile = ReadFile(first);
    ASSERT_EQ(s.Run({first, "-key", Rig::kDemoKey, "-t", "no"}).exitCode, 0);
    const std::string signedOnce = ReadFile(first);
    struct Start {
        const char* name;
        const std::string& content;
        int signatures;
    };
    for (const Start& start : {Start{"signed", signedOnce, 1}, Start{"unsigned", unsignedFile, 0}}) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(std::string(start.name) + ", round " + std::to_string(round));
            const std::string file = fs::path(first).parent_path().string() + "/" + start.name + "-round" +
                                     std::to_string(round) + ".exe";
            WriteFile(file, start.content);
            const std::vector<std::string> argv = {
                Rig::ClientProgram(), file, "-key", Rig::kDemoKey, "-as", "-sha1", "-t", "no"};
            test::ChildProcess a(argv, s.ChildEnv()), b(argv, s.ChildEnv());
            int succeeded = 0;
            for (test::ChildProcess* run : {&a, &b}) {
                const int code = run->Wait();
                succeeded += code == 0 ? 1 : 0;
                if (code != 0) {
                    const std::string& out = run->Output();
                    EXPECT_TRUE(out.find("签名失败：覆盖源文件失败，调试信息：") != std::string::npos ||
                                out.find("签名失败：合并文件失败\n") != std::string::npos)
                        << out;
                }
            }
            rig::Authenticode::Verdict v = s.rig.Verify(file);
            EXPECT_TRUE(v.ok) << v.output;
            EXPECT_EQ(v.signatures, start.signatures + succeeded);
            EXPECT_GE(succeeded, 1);
        }
    }
}

TEST(Source, NamesWithBlanksAndChineseAndSymbolicLinks) {
    Session s;
    const std::string odd = s.rig.CopySample("签 名 样本.exe");
    RunResult r = s.Run({odd, "-key", Rig::kDemoKey, "-t", "no"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Lines(r.out).at(3), "需签名的文件是 签 名 样本.exe");
    EXPECT_TRUE(s.rig.Verify(odd).ok);

    // The link stays a link; the file it names is signed.
    const std::string real = s.rig.CopySample("real.exe");
    const std::string link = (fs::path(real).parent_path() / "link.exe").string();
    fs::create_symlink("real.exe", link);
    const auto beside = Session::Beside(real);
    RunResult viaLink = s.Run({link, "-key", Rig::kDemoKey, "-t", "no"});
    EXPECT_EQ(viaLink.exitCode, 0) << viaLink.out << viaLink.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "real.exe");
    EXPECT_TRUE(s.rig.Verify(real).ok);
    s.ExpectClean(real, beside);
}

// Installer, cabinet and catalog files; for the last two the whole file is what the service signs.
TEST(Source, FileKinds) {
    Session s;
    const std::string dir = fs::path(s.rig.CopySample()).parent_path().string();
    struct Case {
        const char* type;
        std::string file;
        bool wholeFile;
    };
    const std::string content = dir + "/content";
    WriteFile(content, "catalog entries");
    const Case cases[] = {
        {"msi", MakeInstaller(dir + "/setup.msi"), false},
        {"cab", MakeCabinet(dir + "/files.cab", dir + "/sample.exe"), true},
        {"cat", MakeCatalog(dir + "/list.cat", content), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string original = ReadFile(c.file);
        RunResult r = s.Run({c.file, "-key", Rig::kDemoKey, "-t", "Certum"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        const std::string plain = s.Requests("signV3").back().plain;
        EXPECT_NE(plain.find(std::string("\"Type\":\"") + c.type + "\""), std::string::npos) << plain;
        const std::string whole = "\"SHA256\":\"" + Base64::Encode(original) + "\"";
        EXPECT_EQ(plain.find(whole) != std::string::npos, c.wholeFile);
        EXPECT_NE(ReadFile(c.file), original);
        if (std::string(c.type) != "cat") {
            rig::Authenticode::Verdict v = s.rig.Verify(c.file);
            EXPECT_TRUE(v.ok) << v.output;
            EXPECT_EQ(v.timestamps, 1);
        }
    }
}

// Catalogs and cabinets signed with several digests: the service nests one signature per
// digest, each gets its own time stamp, and osslsigncode accepts every one of them.
TEST(Source, WholeFileKindsWithSeveralDigests) {
    Session s;
    const std::string dir = fs::path(s.rig.CopySample()).parent_path().string();
    const std::string content = dir + "/content";
    WriteFile(content, "catalog entries");
    const std::vector<std::string> two = {"-sha1", "-sha256"};
    const std::vector<std::string> four = {"-sha512", "-sha1", "-sha384", "-sha256"};
    for (const char* kind : {"cat", "cab"}) {
        for (const auto* digests : {&two, &four}) {
            SCOPED_TRACE(std::string(kind) + " with " + std::to_string(digests->size()) + " digests");
            const std::string file = dir + "/signed-" + std::to_string(digests->size()) + "." + kind;
            if (std::string(kind) == "cat") {
                MakeCatalog(file, content);
            } else {
                MakeCabinet(file, dir + "/sample.exe");
            }
            std::vector<std::string> args = {file, "-key", Rig::kDemoKey, "-t", "Certum"};
            args.insert(args.end(), digests->begin(), digests->end());
            RunResult r = s.Run(args);
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            rig::Authenticode::Verdict v = s.rig.Verify(file);
            EXPECT_TRUE(v.ok) << v.output;
            EXPECT_EQ(v.signatures, static_cast<int>(digests->size())) << v.output;
            EXPECT_EQ(v.timestamps, static_cast<int>(digests->size())) << v.output;
        }
    }
}

TEST(Source, AppendNestsOneMoreSignature) {
    Session s;
    const std::string file = s.rig.CopySample();
    ASSERT_EQ(s.Run({file, "-key", Rig::kDemoKey, "-sha1", "-t", "no"}).exitCode, 0);
    RunResult r = s.Run({file, "-key", Rig::kDemoKey, "-as", "-sha256", "-t", "Certum"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    rig::Authenticode::Verdict v = s.rig.Verify(file);
    EXPECT_TRUE(v.ok) << v.output;
    EXPECT_EQ(v.signatures, 2);
    EXPECT_EQ(s.Reports().back().Preference, "Linux CLI +Append ");
}

TEST(Source, AppendRefusedBeforeAnyDigest) {
    Session s;
    const std::string exe = s.rig.CopySample();
    const std::string cab = fs::path(exe).parent_path().string() + "/files.cab";
    MakeCabinet(cab, exe);
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    const Case cases[] = {
        {{exe, "-key", Rig::kDemoKey, "-as", "-sha1", "-sha256"},
         "签名失败：追加签名模式 一次只能追加一个摘要\n"},
        {{cab, "-key", Rig::kDemoKey, "-as"}, "签名失败：cab 不支持追加签名\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        RunResult r = s.Run(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("正在计算摘要"), std::string::npos);
    }
    EXPECT_TRUE(s.Requests("signV3").empty());
}

}  // namespace
}  // namespace tessra::e2e
