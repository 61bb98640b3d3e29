// The client's own calls failing: a thread that cannot start, an allocation that fails, a read
// error, a small address space. Every run still ends in one of two ways: the file signed, the
// completion text and status 0, also when what follows the signing fails; or "签名失败：" with a
// reason, the file as it was and status 1. Never an abort. The faults come from a library
// preloaded into the client (tests/e2e/shim), so these tests do not run in sanitizer builds,
// whose runtimes take the same calls.
#include <fstream>
#include <utility>
#include <vector>

#include "pe/ExtensionMethods.h"
#include "pe/PeFile.h"
#include "tests/e2e/lib/E2e.h"

namespace tessra::e2e {
namespace {

namespace fs = std::filesystem;

#define SKIP_IN_SANITIZER_BUILDS()                                                            \
    if (SanitizerBuild()) {                                                                   \
        GTEST_SKIP() << "the sanitizer runtime takes the calls that the fault library fails"; \
    }

// The fault library's settings for one run; its log names each fault it made.
struct Injection {
    ClosedPort proxy;
    EnvOverrides env;
    std::string log;

    Injection(const std::string& folder, EnvOverrides settings)
        : env(std::move(settings)), log(folder + "/faults") {
        fs::remove(log);
        env["LD_PRELOAD"] = TESSRA_FAULT_SHIM;
        env["TESSRA_FAULT_LOG"] = log;
        // A run that lost its remote configuration reaches for the built-in addresses: through a
        // proxy that refuses, so that no name is looked up.
        env.merge(RefusingProxy(proxy));
    }
    bool Made() const { return test::TryReadFile(log).value_or("") != ""; }
};

// The two ways a run may end, whatever failed in it.
void ExpectOneOfTwoEnds(const RunResult& r, const std::string& file, const std::string& original,
                        Session& s) {
    Rig& rig = s.rig;
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << "status " << r.exitCode << "\n" << r.out << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    if (r.exitCode == 0) {
        EXPECT_TRUE(std::regex_search(r.out, kCompletion)) << r.out;
        EXPECT_EQ(r.err.find("签名失败"), std::string::npos) << r.err;
        EXPECT_TRUE(rig.Verify(file).ok) << "status 0 for a file that is not signed";
        // The upload says how it went.
        EXPECT_TRUE(r.out.find("上传完成") != std::string::npos ||
                    r.out.find("上传文件发生异常，调试信息：") != std::string::npos ||
                    r.out.find("上传文件失败，") != std::string::npos)
            << r.out;
        // The settings are saved, or the warning says why not.
        EXPECT_TRUE(fs::exists(s.ConfigFile()) || r.err.find("保存设置失败") != std::string::npos) << r.err;
    } else if (r.exitCode == 1) {
        const std::size_t at = r.err.find("签名失败：");
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_NE(r.err[at + std::string("签名失败：").size()], '\n')
            << "a failure without a reason: " << r.err;
        EXPECT_TRUE(ReadFile(file) == original) << "status 1 for a file that changed\n" << r.out << r.err;
    }
}

// Each thread start of one stretch of the run fails in a run of its own, until the stretch has
// no more. The stretch begins where the client prints `after` (on the thread that prints it
// when `sameThread`), or at the start.
TEST(Faults, ThreadThatCannotStart) {
    SKIP_IN_SANITIZER_BUILDS();
    struct Case {
        const char* name;
        const char* after;
        bool sameThread;
    };
    const Case cases[] = {
        {"any thread of the run", nullptr, false},
        {"the job's, from the overwrite on", "正在覆盖文件...", true},
        {"any, from the overwrite on", "正在覆盖文件...", false},
        {"the run's, once the file is signed", "签名完成", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int n = 1;; ++n) {
            SCOPED_TRACE(n);
            ASSERT_LT(n, 100) << "a run starts fewer threads";
            Session s;
            const std::string file = s.rig.CopySample();
            const std::string original = ReadFile(file);
            EnvOverrides settings{{"TESSRA_FAULT_THREAD", std::to_string(n)}};
            if (c.after != nullptr) {
                settings["TESSRA_FAULT_AFTER"] = c.after;
                settings["TESSRA_FAULT_SAME_THREAD"] = c.sameThread ? "1" : "0";
            }
            const Injection faults(s.rig.folder(), settings);
            const RunResult r = s.Run({file, "-key", Rig::kDemoKey}, faults.env);
            ExpectOneOfTwoEnds(r, file, original, s);
            if (c.after == nullptr && n == 1) {
                // The run's own first thread.
                EXPECT_EQ(r.exitCode, 1);
            }
            if (r.exitCode == 0 && c.sameThread) {
                // The record update goes out, from the job's own thread when it has none.
                EXPECT_EQ(s.Reports().size(), 1u);
            }
            if (!faults.Made()) {
                break;
            }
        }
    }
}

// One stretch of a run in which allocations fail, each in a run of its own: every `step`th
// allocation made where the client prints `after`, on the thread that prints it ("1") or on the
// threads that it starts from then on ("2").
struct AllocationStretch {
    const char* after;
    const char* threads;
    int step;
    std::vector<std::string> args;
};

void FailEachAllocationOf(const AllocationStretch& stretch) {
    for (int n = 1;; n += stretch.step) {
        SCOPED_TRACE(n);
        ASSERT_LT(n, 5000) << "the stretch makes fewer allocations";
        Session s;
        const std::string file = s.rig.CopySample();
        const std::string original = ReadFile(file);
        const Injection faults(s.rig.folder(), {{"TESSRA_FAULT_NEW", std::to_string(n)},
                                                {"TESSRA_FAULT_AFTER", stretch.after},
                                                {"TESSRA_FAULT_SAME_THREAD", stretch.threads}});
        std::vector<std::string> args = {file, "-key", Rig::kDemoKey};
        args.insert(args.end(), stretch.args.begin(), stretch.args.end());
        const RunResult r = s.Run(args, faults.env);
        ExpectOneOfTwoEnds(r, file, original, s);
        if (!faults.Made()) {
            break;
        }
    }
}

// Every eighth of the job's own, from the overwrite on.
TEST(Faults, AllocationFailsWhileTheSourceIsReplaced) {
    SKIP_IN_SANITIZER_BUILDS();
    FailEachAllocationOf({"正在覆盖文件...", "1", 8, {}});
}

// Every second of the run's own once the file is signed (the upload, the settings).
TEST(Faults, AllocationFailsOnceTheFileIsSigned) {
    SKIP_IN_SANITIZER_BUILDS();
    FailEachAllocationOf({"签名完成", "1", 2, {}});
}

// Each of a time-stamp attempt's own, on the thread it has to itself: an authority that is no
// address fails at once, so the attempt runs no tool.
TEST(Faults, AllocationFailsInATimeStampAttempt) {
    SKIP_IN_SANITIZER_BUILDS();
    FailEachAllocationOf({"正在添加时间戳 SHA256...", "2", 1, {"-t", "no-such-authority"}});
}

// Each third of a time-stamp attempt's, the C++ library's own among them, while its tool runs
// and its exchange folder goes: a folder that cannot be listed for want of memory stays for the
// exit sweep, and nothing ends the process.
TEST(Faults, AllocationFailsWhileAnExchangeFolderGoes) {
    SKIP_IN_SANITIZER_BUILDS();
    FailEachAllocationOf({"正在添加时间戳 SHA256...", "2", 3, {"-t", "DigiCert"}});
}

// Too small an address space for the threads or the memory a run needs: the run ends with its
// reason, or signs.
TEST(Faults, SmallAddressSpace) {
    SKIP_IN_SANITIZER_BUILDS();
    for (const int mib : {28, 40, 64, 128, 256}) {
        SCOPED_TRACE(mib);
        Session s;
        const std::string file = s.rig.CopySample();
        const std::string original = ReadFile(file);
        const RunResult r =
            s.Run({file, "-key", Rig::kDemoKey}, {}, {"prlimit", "--as=" + std::to_string(mib << 20), "--"});
        if (r.exitCode == 127) {
            // Too small for the program to be loaded at all: nothing of it ran.
            continue;
        }
        ExpectOneOfTwoEnds(r, file, original, s);
    }
}

// The bytes of the image where one of its data directories lies, from the file's start.
std::pair<long long, long long> DirectoryBytes(const std::string& file, int directory) {
    std::ifstream in(file, std::ios::binary);
    auto [ok, image] = pe::PeFile::TryOpen(in);
    if (!ok || !image || image->ImageNtHeaders() == nullptr ||
        image->NativeStructureParsers().SectionHeadersParser() == nullptr) {
        ADD_FAILURE() << file << " is no image to read";
        return {0, 0};
    }
    const auto* sections = image->NativeStructureParsers().SectionHeadersParser()->GetTarget();
    const auto& entry = image->ImageNtHeaders()->OptionalHeader().DataDirectory().at(directory);
    const auto from =
        static_cast<long long>(pe::ExtensionMethods::RvaToFileOffset(entry.VirtualAddress(), *sections));
    return {from, from + entry.Size()};
}

// A read error where the fingerprint reads the imports or the resources is no structure the file
// lacks: the job ends with a local error before anything is sent, instead of sending the
// fingerprint of an image without imports or icon.
TEST(Faults, ReadErrorWhileFingerprinting) {
    SKIP_IN_SANITIZER_BUILDS();
    struct Case {
        const char* name;
        int directory;
    };
    const Case cases[] = {{"the import table", 1}, {"the resources", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        const std::string file = s.rig.CopySample();
        const std::string original = ReadFile(file);
        const auto [from, to] = DirectoryBytes(file, c.directory);
        ASSERT_LT(from, to);
        const Injection faults(s.rig.folder(),
                               {{"TESSRA_FAULT_PREAD", fs::path(file).filename().string() + ":" +
                                                           std::to_string(from) + ":" + std::to_string(to)}});
        const RunResult r = s.Run({file, "-key", Rig::kDemoKey}, faults.env);
        EXPECT_TRUE(faults.Made());
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(r.err.rfind("签名失败：签名发生本地错误，调试信息：", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
        EXPECT_TRUE(s.Requests("signV3").empty())
            << "a fingerprint went out: " << s.Requests("signV3").at(0).plain;
        EXPECT_TRUE(ReadFile(file) == original);
    }
}

}  // namespace
}  // namespace tessra::e2e
