#include "app/Program.h"

#include <signal.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <istream>
#include <limits>
#include <optional>

#include "app/ConsoleHelper.h"
#include "app/Leftovers.h"
#include "app/LogHelper.h"
#include "app/MyPath.h"
#include "app/Settings.h"
#include "helpers/Async.h"
#include "helpers/FileHelper.h"
#include "helpers/FileStream.h"
#include "helpers/NamedMutex.h"
#include "helpers/ProcessHelper.h"
#include "helpers/RemoteConfig.h"
#include "helpers/Text.h"
#include "helpers/UrlHelper.h"
#include "service/ApiHelper.h"
#include "service/CommonFiles.h"
#include "service/CommonLinks.h"
#include "service/CommonTool.h"
#include "signing/CloudSign.h"
#include "signing/SignOption.h"

namespace tessra {

namespace {

constexpr std::int32_t kMaxQuickTimestampCount = 3;

void Print(const std::string& line) {
    ConsoleHelper::OnProgress(line);
}

void PrintError(const std::string& line) {
    ConsoleHelper::OnResult(false, line);
}

std::optional<UpdateDto> FindUpdateEntry() {
    const std::optional<UpdateTable>& updates = RemoteConfig::Updates();
    if (!updates) {
        return std::nullopt;
    }
    auto it = updates->find(Program::UpdateKey());
    if (it == updates->end()) {
        return std::nullopt;
    }
    return it->second;
}

// Opened the way the upload expects: read access only, shared with readers, a buffer of 4096
// bytes. Whatever fails on the way (a thread that cannot start, memory) fails the upload and is
// said as its failure.
void Upload(const std::string& file, std::int32_t recordId) {
    try {
        Print("\n正在上传存档，请等待...\n如果频繁上传影响签名速度，请联系管理员关闭上传");
        std::optional<FileStream> opened;
        try {
            opened.emplace(file, FileMode::Open, FileAccess::Read, FileShare::Read);
        } catch (const std::exception& e) {
            Print("上传文件失败，无法打开文件 " + file + "，调试信息：" + e.what());
            return;
        }
        FileStreamBuf buffer(*opened);
        std::istream stream(&buffer);
        auto [ok, msg] = ApiHelper::UploadFileV3(&stream, recordId, nullptr, std::string()).get();
        Print(ok ? "上传完成" : msg);
    } catch (const std::exception& e) {
        Print("\n上传文件发生异常，调试信息：" + std::string(e.what()) + "\n");
    }
}

// A run that cannot go on: "签名失败：" and why. Never raises; when even that text cannot be made,
// a fixed one goes out.
void ReportFailure(const std::exception& e) noexcept {
    try {
        PrintError(std::string("签名失败：程序发生错误，调试信息：") + e.what());
    } catch (...) {
        static constexpr char kFallback[] = "签名失败：程序发生错误\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kFallback, sizeof kFallback - 1);
    }
}

// What follows the job's outcome (its lines, the upload, the settings) never changes it.
template <class F>
void Afterwards(F&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

#if !defined(_WIN32)
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Set once a stop signal is being handled: another one, and the end of the run, wait for it.
std::atomic<bool> gStopping{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void WaitForever() {
    for (;;) {
        ::pause();
    }
}

// Ends the children's process groups too, then the program by the same signal: the tools run in
// groups of their own, which a terminal's Ctrl-C no longer reaches.
extern "C" void OnStopSignal(int sig) {
    if (gStopping.exchange(true)) {
        // Another stop signal is being handled, and it ends the program.
        WaitForever();
    }
    ProcessHelper::StopChildren(sig);
    // Back to the default action, let through on this thread only: the other stop signals stay
    // held here while it ends the program.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(sig, &byDefault, nullptr);
    ::raise(sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + sig);
}

// A run that ends while a stop signal is handled leaves the end to the handler, which first stops
// the tools.
extern "C" void WaitForStopSignal() {
    if (gStopping.load()) {
        WaitForever();
    }
}
#endif

void SetUpSignals() {
#if !defined(_WIN32)
    // A file-size limit then fails the write with an error the job reports and cleans up after,
    // instead of ending the process in the middle of it.
    std::signal(SIGXFSZ, SIG_IGN);
    // A closed standard output or error (a pipe into head) fails the writes, which are not looked
    // at; the run still signs, reports and uploads.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    for (int sig : kStopSignals) {
        sigaddset(&stop.sa_mask, sig);
    }
    for (int sig : kStopSignals) {
        // One that is ignored stays ignored: under nohup, or in a job that a script started in
        // the background, the run goes on to the end.
        struct sigaction was {};
        if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) {
            continue;
        }
        ::sigaction(sig, &stop, nullptr);
    }
    static const bool waitsAtExit = std::atexit(WaitForStopSignal) == 0;
    (void)waitsAtExit;
#endif
}

std::int32_t Run(const std::vector<std::string>& args) {
    SetUpSignals();
    const std::string platform = CommonTool::GetOSPlatform();
    Print("\n========== 命令行模式 ==========\n客户端版本：" + ApiHelper::Ver() + "  [" + platform + "]");

    // Nothing is read from or written into a folder that may not be used; the run goes on
    // without the settings.
    const bool ownFolder = !MyPath::MainFolderRefused();
    if (ownFolder) {
        Settings::Load(MyPath::ConfigFile());
    }
    // Where the tool downloads take turns when the user has no private runtime folder.
    NamedMutex::SetFallbackFolder(std::filesystem::path(MyPath::MainFolder()) / "locks");
    std::error_code noTemp;
    Leftovers::Remove(ownFolder ? MyPath::MainFolder() : "",
                      MyPath::TempFolderRefused() ? "" : MyPath::TempFolder(),
                      std::filesystem::temp_directory_path(noTemp).string());
    try {
        LogHelper::LogInit();
    } catch (const std::exception&) {
        // No thread for the log sink: the run goes on unlogged, as when the server is away.
        spdlog::default_logger_raw()->set_level(spdlog::level::off);
    }
    if (const std::optional<std::string> refused =
            UrlHelper::RefusedAddress(CommonLinks::RemoteConfigUrl())) {
        PrintError("【警告】 " + *refused);
    }
    bool fetched = true;
    try {
        RemoteConfig::Init(CommonLinks::RemoteConfigUrl()).get();
    } catch (const std::exception&) {
        // No thread to fetch it on: the run goes on as when it cannot be fetched.
        fetched = false;
    }
    if (!fetched || RemoteConfig::OK() == false) {
        Print("【警告】 获取远端配置失败，请检查网络或更新客户端版本");
    }
    if (!CommonLinks::UpdateLinksFromRemoteConfig(RemoteConfig::Links().value_or(LinkTable{}))) {
        Print("【警告】 获取远端 Links 失败，请检查网络或更新客户端版本");
    }
    if (!CommonFiles::UpdateFilesFromRemoteConfig(RemoteConfig::Files().value_or(FileTable{}))) {
        Print("【警告】 获取远端 Files 失败，请检查网络或更新客户端版本");
    }
    const std::optional<UpdateDto> entry = FindUpdateEntry();
    if (!entry || !Program::ThisVersionAllowed(*entry)) {
        Print("\n【此版本客户端已弃用 请更新版本】新版本：" + (entry ? entry->Latest.value_or("") : "") +
              " 下载地址：" + (entry ? entry->Url.value_or("") : "") + "\n");
    }

    OptionDictionary paras = ConsoleHelper::ParseCommand(args);
    if (auto [ok, err] = ConsoleHelper::CheckParasLoadDefault(paras); !ok) {
        PrintError(err);
        return 1;
    }
    const SignOption option = SignOption::GetSignOptionFromParas(paras);
    const std::string& file = paras.at("_file");
    Print("需签名的文件是 " + FileHelper::GetFileName(file).value_or(""));
    ApiHelper::Init(paras.at("key"),
                    paras.contains("cdn") ? CommonLinks::ApiUrlCDN() : CommonLinks::ApiUrl());
    const std::optional<std::int32_t> cert = Program::ParseCert(paras.at("cert"));
    if (!cert) {
        PrintError("证书编号无效：" + paras.at("cert") + "，-cert 参数应为十进制整数");
        return 1;
    }

    auto [ok, err, result] =
        CloudSign::StartSignV3(MyPath::Libsodium(), MyPath::Signtool(), MyPath::TempFolder(), paras.at("key"),
                               file, *cert, SignMethod::CLI, option, paras.at("pwd"), Settings::QuickList(),
                               kMaxQuickTimestampCount,
                               [](float prog, const std::string& msg, std::int32_t task_time) {
                                   ConsoleHelper::OnProgress(prog, msg, task_time);
                               })
            .get();
    Afterwards([&] {
        if (ok) {
            Print(err);
        } else {
            PrintError("签名失败：" + err);
        }
    });
    Afterwards([&] {
        if (entry && Program::UpdatesAvailable(*entry)) {
            Print("\n【请更新版本】新版本：" + entry->Latest.value_or("") + " 下载地址：" +
                  entry->Url.value_or("") + "\n");
        }
    });
    Afterwards([&] {
        if (result && result->NotUploadReason.value_or("").empty()) {
            Upload(file, result->RecordId);
        }
    });
    Afterwards([ownFolder] {
        try {
            if (ownFolder) {
                Settings::Save();
            }
        } catch (const std::exception& e) {
            PrintError(std::string("【警告】 保存设置失败，调试信息：") + e.what());
        }
    });
    return ok ? 0 : 1;
}

}  // namespace

std::future<std::int32_t> Program::Main(std::vector<std::string> args) {
    try {
        return OnWorker([args = std::move(args)]() -> std::int32_t {
            try {
                return Run(args);
            } catch (const std::exception& e) {
                // Nothing here is meant to raise but a failure to start a thread or to allocate;
                // the run still ends in order.
                ReportFailure(e);
                return 1;
            }
        });
    } catch (const std::exception& e) {
        // Not even the run's own thread could start.
        ReportFailure(e);
        std::promise<std::int32_t> failed;
        failed.set_value(1);
        return failed.get_future();
    }
}

std::string Program::UpdateKey() {
    return "tessra-client-cli-" + AsciiLower(CommonTool::GetOSPlatform());
}

std::optional<std::int32_t> Program::ParseCert(std::string_view text) {
    text = AsciiTrim(text, " \t\n\v\f\r");
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulated as a negative number, which holds the whole range of int32 including its minimum.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 - (c - '0');
        if (value < std::numeric_limits<std::int32_t>::min()) {
            return std::nullopt;
        }
    }
    if (!negative) {
        if (value == std::numeric_limits<std::int32_t>::min()) {
            return std::nullopt;
        }
        value = -value;
    }
    return static_cast<std::int32_t>(value);
}

bool Program::ThisVersionAllowed(const UpdateDto& entry) {
    try {
        return entry.ThisVersionAllowed();
    } catch (const std::exception&) {
        return true;
    }
}

bool Program::UpdatesAvailable(const UpdateDto& entry) {
    try {
        return entry.UpdatesAvailable();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tessra
