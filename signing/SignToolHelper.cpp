#include "signing/SignToolHelper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "helpers/Async.h"
#include "helpers/Environment.h"
#include "helpers/FileHelper.h"
#include "helpers/FileStream.h"
#include "helpers/ProcessHelper.h"
#include "helpers/Text.h"
#include "signing/ExceptionText.h"
#include "signing/ExchangeFolder.h"

#if defined(_WIN32)
#include "service/ApiHelper.h"
#endif

namespace tessra {

namespace fs = std::filesystem;

namespace {

// Values that stand unquoted in a command line: left as they are unless they would not arrive
// as one argument.
std::string Bare(const std::string& value) {
    return ProcessHelper::QuoteArgument(value);
}

// Paths always stand between double quotes. QuoteArgument quotes only where it must; a path it
// leaves bare holds no blank and no quote, so only backslashes before the closing quote need
// doubling for the quotes to stay quotes.
std::string Quoted(const std::string& path) {
    std::string quoted = ProcessHelper::QuoteArgument(path);
    if (quoted.front() == '"') {
        return quoted;
    }
    std::size_t last = quoted.find_last_not_of('\\');
    std::size_t trailing = last == std::string::npos ? quoted.size() : quoted.size() - last - 1;
    return "\"" + quoted + std::string(trailing, '\\') + "\"";
}

const Bytes kNoBytes;

// The longest file read whole, as one array can hold it.
constexpr std::uint64_t kMaxWholeFile = INT32_MAX;

// As much of a tool's error output as a log event carries.
constexpr std::size_t kCauseBytes = 500;

// The last line of a tool's error output, cut short on a character boundary; "" when it wrote
// none.
std::string LastErrorLine(const ProcessResult& run) {
    std::string_view err = run.errOutput;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) {
        err.remove_suffix(1);
    }
    std::string_view last = err.substr(err.find_last_of('\n') + 1);
    if (last.size() > kCauseBytes) {
        std::size_t cut = kCauseBytes;
        while (cut > 0 && (static_cast<unsigned char>(last[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        last = last.substr(0, cut);
    }
    return std::string(last);
}

// Why a tool run failed: the command and the last line of the tool's error output, when it wrote
// one.
std::string ToolFailure(const char* command, const ProcessResult& run) {
    const std::string last = LastErrorLine(run);
    return std::string(command) + " failed" + (last.empty() ? "" : ": " + last);
}

// The error a write of a few KiB into `folder` meets, or nullopt when it goes through. The probe
// file is removed again.
std::optional<std::string> WriteError(const ExchangeFolder& folder) {
    const std::string probe = folder.File(ExchangeFolder::kProbe);
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::string(std::strerror(errno));
    }
    const std::string block(4096, '\0');
    int err = 0;
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        err = errno != 0 ? errno : ENOSPC;
    } else if (::fsync(fd) != 0) {
        err = errno;
    }
    if (::close(fd) != 0 && err == 0) {
        err = errno;
    }
    ::unlink(probe.c_str());
    return err != 0 ? std::optional<std::string>(std::strerror(err)) : std::nullopt;
}

// Why a digest run that exited 0 left an empty file. A tool may miss that its own write failed
// (a full temporary folder): a write of ours beside its output then shows the error it met.
std::string EmptyDigestCause(const ExchangeFolder& folder, const ProcessResult& run) {
    std::string why = "tessra-digest left an empty digest file";
    if (const std::string last = LastErrorLine(run); !last.empty()) {
        why += ": " + last;
    }
    if (const std::optional<std::string> write = WriteError(folder)) {
        why += "; writing in " + folder.Parent() + " fails: " + *write;
    }
    return why;
}

// Only an HTTP or HTTPS address reaches the tool.
bool IsHttpAddress(const std::string& server) {
    return server.compare(0, 4, "http") == 0;
}

// Writes the bytes where they are, without the copy an asynchronous write takes.
void WriteWhole(const std::string& path, const Bytes& bytes) {
    FileStream out(path, FileMode::Create, FileAccess::Write, FileShare::None);
    out.Write(bytes.data(), bytes.size());
    out.Close();
}

// A link to `from` at `to`, or a copy where no link can be made. Raises when neither can.
void LinkOrCopy(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) != 0) {
        fs::copy_file(from, to);
    }
}

// Has the tool merge the signature that `place` puts at the exchange file it is given. Raises
// what placing it raises.
OkErr MergeWithTool(const std::string& exe, const std::function<void(const std::string&)>& place,
                    const std::string& inFile, const std::string& outFile, bool append) {
    ExchangeFolder folder;
    const std::string sigFile = folder.File(ExchangeFolder::kSignature);
    place(sigFile);
    const ProcessResult run =
        ProcessHelper::RunProcessAsync(exe, SignToolHelper::MergeArgs(sigFile, inFile, outFile, append),
                                       {SignToolHelper::ToolTimeout(), {}})
            .get();
    return run.ok ? OkErr{true, ""} : OkErr{false, ToolFailure("tessra-merge", run)};
}

}  // namespace

struct StampInput::Impl {
    std::mutex lock;
    std::shared_ptr<const Bytes> data;
    std::shared_ptr<const SharedFile> given;  // the input as a file of the caller's
    std::optional<ExchangeFolder> folder;     // holds the written file, once there is one
    std::string file;
};

StampInput::StampInput(std::shared_ptr<const Bytes> data) : impl_(std::make_unique<Impl>()) {
    impl_->data = std::move(data);
}

StampInput::StampInput(std::shared_ptr<const SharedFile> file) : impl_(std::make_unique<Impl>()) {
    impl_->given = std::move(file);
}

StampInput::~StampInput() = default;

bool StampInput::IsFile() const {
    return impl_->given != nullptr;
}

void StampInput::PlaceAt(const std::string& path) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (impl_->file.empty() && impl_->given) {
        if (::link(impl_->given->Path().c_str(), path.c_str()) == 0) {
            return;
        }
        // Another file system, most likely: one copy beside the exchange folders serves all.
        impl_->folder.emplace();
        const std::string file = impl_->folder->File(ExchangeFolder::kSignature);
        fs::copy_file(impl_->given->Path(), file);
        impl_->file = file;
    }
    if (impl_->file.empty()) {
        impl_->folder.emplace();
        const std::string file = impl_->folder->File(ExchangeFolder::kSignature);
        WriteWhole(file, impl_->data ? *impl_->data : kNoBytes);
        impl_->file = file;
        impl_->data.reset();
    }
    LinkOrCopy(impl_->file, path);
}

std::chrono::seconds SignToolHelper::SecondsSetting(const char* name, std::chrono::seconds fallback) {
    const std::optional<std::string> text = EnvironmentValue(name);
    if (!text || text->size() > 9) {
        return fallback;
    }
    long long seconds = 0;
    for (const char c : *text) {
        if (c < '0' || c > '9') {
            return fallback;
        }
        seconds = seconds * 10 + (c - '0');
    }
    return seconds > 0 ? std::chrono::seconds(seconds) : fallback;
}

std::chrono::seconds SignToolHelper::ToolTimeout() {
    return SecondsSetting("TESSRA_TOOL_TIMEOUT", std::chrono::seconds(1800));
}

std::string SignToolHelper::DigestArgs(const std::string& sha, const std::string& inFile,
                                       const std::string& outFile) {
    return "tessra-digest -h " + Bare(sha) + " -in " + Quoted(inFile) + " -out " + Quoted(outFile);
}

std::string SignToolHelper::AddTimestampArgs(const std::string& server, const std::string& inFile,
                                             const std::string& outFile, int index) {
    return "tessra-add -ts " + Bare(server) + " -in " + Quoted(inFile) + " -out " + Quoted(outFile) +
           " -index " + std::to_string(index);
}

std::string SignToolHelper::MergeArgs(const std::string& sigFile, const std::string& inFile,
                                      const std::string& outFile, bool append) {
    return "tessra-merge -sigin " + Quoted(sigFile) + " -in " + Quoted(inFile) + " -out " + Quoted(outFile) +
           (append ? " -nest" : " ");
}

std::string SignToolHelper::VerifyArgs(const std::string& file) {
    return "verify /pa " + Quoted(file);
}

std::future<DigestResult> SignToolHelper::TessraDigest(std::string exe, std::string sha, std::string inFile,
                                                       bool realFileNotDigest) {
    return OnWorker([exe = std::move(exe), sha = std::move(sha), inFile = std::move(inFile),
                     realFileNotDigest]() -> DigestResult {
        try {
            if (realFileNotDigest) {
                return {true, "", FileHelper::ReadAllBytesAsync(inFile).get()};
            }
            ExchangeFolder folder;
            std::string outFile = folder.File(ExchangeFolder::kDigest);
            auto run =
                ProcessHelper::RunProcessAsync(exe, DigestArgs(sha, inFile, outFile), {ToolTimeout(), {}})
                    .get();
            if (!run.ok) {
                return {false, "获取 " + AsciiUpper(sha) + " 摘要发生错误\n", std::nullopt};
            }
            Bytes digest = FileHelper::ReadAllBytesAsync(outFile).get();
            if (digest.empty()) {
                // Sent on, it would come back as the service's refusal of a request without a
                // digest, which names neither this step nor the cause.
                return {
                    false,
                    "获取 " + AsciiUpper(sha) + " 摘要发生异常，调试信息：" + EmptyDigestCause(folder, run),
                    std::nullopt};
            }
            return {true, "", std::move(digest)};
        } catch (const std::exception& e) {
            return {false, "获取 " + AsciiUpper(sha) + " 摘要发生异常，调试信息：" + ExceptionText(e),
                    std::nullopt};
        }
    });
}

WholeFileDigestResult SignToolHelper::WholeFileDigest(const std::string& sha, const std::string& inFile) {
    try {
        auto text = std::make_shared<const Base64FileText>(inFile);
        // As a whole-file read would refuse it.
        if (text->FileLength() > kMaxWholeFile) {
            throw IOError(
                "The file '" + inFile + "' is too long; files of 2 GiB and more are not read whole.",
                static_cast<std::int32_t>(0x80131620u), EFBIG);
        }
        return {true, "", std::move(text)};
    } catch (const std::exception& e) {
        return {false, "获取 " + AsciiUpper(sha) + " 摘要发生异常，调试信息：" + ExceptionText(e), nullptr};
    }
}

std::future<AddTimestampResult> SignToolHelper::TessraAddTimestamp(std::string exe, std::string server,
                                                                   Bytes data, int index,
                                                                   CancellationToken cancel) {
    if (!IsHttpAddress(server)) {
        return Ready(AddTimestampResult{false, std::nullopt, 0});
    }
    return OnWorker([exe = std::move(exe), server = std::move(server),
                     data = std::make_shared<StampInput>(std::make_shared<const Bytes>(std::move(data))),
                     index, cancel = std::move(cancel)]() mutable {
        return RunAddTimestamp(exe, server, std::move(data), index, {}, cancel).stamp;
    });
}

StampRun SignToolHelper::RunAddTimestamp(const std::string& exe, const std::string& server,
                                         std::shared_ptr<StampInput> data, int index, const OutputGate& gate,
                                         const CancellationToken& cancel) {
    if (!IsHttpAddress(server)) {
        return {{false, std::nullopt, 0}, "not an HTTP address", nullptr};
    }
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    };
    try {
        ExchangeFolder folder;
        std::string inFile = folder.File(ExchangeFolder::kSignature);
        std::string outFile = folder.File(ExchangeFolder::kStamped);
        data->PlaceAt(inFile);
        const bool asFile = data->IsFile();
        // The tool has its input now; the shared bytes may go while it runs.
        data.reset();
        auto run = ProcessHelper::RunProcessAsync(exe, AddTimestampArgs(server, inFile, outFile, index),
                                                  {std::nullopt, cancel})
                       .get();
        if (!run.ok) {
            return {{false, std::nullopt, elapsed()}, ToolFailure("tessra-add", run), nullptr};
        }
        std::optional<Bytes> stamped;
        std::shared_ptr<const SharedFile> output;
        auto read = [&] {
            if (!asFile) {
                stamped = FileHelper::ReadAllBytesAsync(outFile).get();
                return;
            }
            // The stamp moves to a folder of its own, which goes with the last share of it.
            auto kept = std::make_shared<ExchangeFolder>();
            const std::string path = kept->File(ExchangeFolder::kStamped);
            if (::rename(outFile.c_str(), path.c_str()) != 0) {
                throw std::system_error(errno, std::generic_category(), "rename " + outFile);
            }
            output = std::make_shared<const SharedFile>(path, [kept]() mutable { kept.reset(); });
        };
        if (gate) {
            gate(read);
        } else {
            read();
        }
        return {{true, std::move(stamped), elapsed()}, "", std::move(output)};
    } catch (const std::exception& e) {
        return {{false, std::nullopt, 0}, ExceptionText(e), nullptr};
    }
}

std::future<bool> SignToolHelper::TessraMerge(std::string exe, Bytes sig, std::string inFile,
                                              std::string outFile, bool append, bool realFileNotDigest) {
    return OnWorker([exe = std::move(exe), sig = std::move(sig), inFile = std::move(inFile),
                     outFile = std::move(outFile), append, realFileNotDigest] {
        return RunMerge(exe, sig, inFile, outFile, append, realFileNotDigest).ok;
    });
}

OkErr SignToolHelper::RunMerge(const std::string& exe, const Bytes& sig, const std::string& inFile,
                               const std::string& outFile, bool append, bool realFileNotDigest) {
    try {
        if (realFileNotDigest) {
            WriteWhole(outFile, sig);
            return {true, ""};
        }
        return MergeWithTool(
            exe, [&sig](const std::string& sigFile) { WriteWhole(sigFile, sig); }, inFile, outFile, append);
    } catch (const std::exception& e) {
        return {false, ExceptionText(e)};
    }
}

OkErr SignToolHelper::RunMergeFile(const std::string& exe, const std::string& sigFile,
                                   const std::string& inFile, const std::string& outFile, bool append,
                                   bool realFileNotDigest) {
    try {
        if (realFileNotDigest) {
            // The signed data is the signed file: it takes the output's name too.
            std::error_code ec;
            fs::remove(outFile, ec);
            LinkOrCopy(sigFile, outFile);
            return {true, ""};
        }
        return MergeWithTool(
            exe, [&sigFile](const std::string& sigIn) { LinkOrCopy(sigFile, sigIn); }, inFile, outFile,
            append);
    } catch (const std::exception& e) {
        return {false, ExceptionText(e)};
    }
}

std::future<OkErr> SignToolHelper::SigntoolVerify(std::string exe, std::string file) {
#if defined(_WIN32)
    if (!ApiHelper::LocalDebug) {
        return OnWorker([exe = std::move(exe), file = std::move(file)]() -> OkErr {
            // Errors raised while starting the tool reach the caller through the future.
            auto run = ProcessHelper::RunProcessAsync(exe, VerifyArgs(file)).get();
            if (run.ok) {
                return {true, ""};
            }
            return {false, "校验失败：" + run.errOutput};
        });
    }
#else
    // The verification tool is a Windows program.
    (void)exe;
    (void)file;
#endif
    return Ready(OkErr{true, ""});
}

}  // namespace tessra
