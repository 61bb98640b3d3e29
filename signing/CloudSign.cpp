#include "signing/CloudSign.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "helpers/Base64.h"
#include "helpers/CheckHelper.h"
#include "helpers/FileHelper.h"
#include "helpers/StopwatchHelper.h"
#include "helpers/Text.h"
#include "helpers/Ver.h"
#include "service/ApiHelper.h"
#include "service/CommonFiles.h"
#include "service/CommonTool.h"
#include "service/SignRequestBundle.h"
#include "signing/ExceptionText.h"
#include "signing/ScodeHelper.h"
#include "signing/SignToolHelper.h"
#include "signing/TempFileManager.h"

namespace tessra {

namespace fs = std::filesystem;

namespace {

std::string Join(const std::vector<std::string>& names, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        out += (i == 0 ? "" : separator) + names[i];
    }
    return out;
}

// The record update runs to its end before the job returns; then the temporary output goes.
class JobCleanup {
  public:
    explicit JobCleanup(std::string temp) : temp_(std::move(temp)) {}
    ~JobCleanup() {
        if (update.valid()) {
            update.wait();
        }
        // Best effort: a signed copy left behind goes with a later run's leftovers.
        (void)FileHelper::TryDelete(temp_);
    }
    JobCleanup(const JobCleanup&) = delete;
    JobCleanup& operator=(const JobCleanup&) = delete;

    std::future<void> update;

  private:
    std::string temp_;
};

struct Job {
    std::string Libsodium, Signtool, TempFolder, license, file;
    std::int32_t cert = 0;
    SignMethod method = SignMethod::CLI;
    SignOption option;
    std::string pwd;
    QuickTimestampList quickList;
    std::int32_t maxQuick = 3;
    ProgressCallback onProgress;

    void Report(float prog, const std::string& msg, std::int32_t task_time) const {
        if (onProgress) {
            onProgress(prog, msg, task_time);
        }
    }

    SignJobResult Run();
    SignJobResult Sign();
};

SignJobResult Job::Run() {
    try {
        return Sign();
    } catch (const std::exception& e) {
        std::string text = ExceptionText(e);
        spdlog::error("签名发生本地异常，文件 " + file + " 调试信息：" + text);
        return {false, "签名发生本地错误，调试信息：" + text, std::nullopt};
    }
}

SignJobResult Job::Sign() {
    Report(5, "正在开始...", 0);
    const std::int32_t digestCount = option.DigestCount();
    if (digestCount == 0) {
        return {false, "请至少选择一个签名算法", std::nullopt};
    }
    if (auto [ok, msg] = CloudSign::GetReadyForFastSign(Libsodium, Signtool).get(); !ok) {
        return {false, msg, std::nullopt};
    }

    std::int32_t prog = 0;
    const auto march_on_dg = static_cast<std::int32_t>(10.0 / digestCount);
    const auto march_on_ts = static_cast<std::int32_t>(40.0 / digestCount);
    Stopwatch watch;
    watch.Start();
    float time_io = 0, time_net = 0, time_ts = 0;
    auto measure = [&watch](float& total) { total += static_cast<float>(StopwatchHelper::Restart(watch)); };
    const std::string file_signed_temp_name = TempFileManager::CreateTempFileName(TempFolder, "", "", ".tmp");
    JobCleanup cleanup(file_signed_temp_name);

    if (FileHelper::IsFileReadOnly(file) && !FileHelper::RemoveFileReadOnlyAttributes(file).ok) {
        return {false, "解除文件只读状态失败", std::nullopt};
    }
    switch (FileHelper::CheckFileStatus(file)) {
        case FileHelper::FileStatus::NoPermission:
            return {false, "没有权限签名管理员目录的文件，请移动文件到非管理员权限的目录，比如桌面",
                    std::nullopt};
        case FileHelper::FileStatus::Locked:
            Report(5, "文件被占用，正在等待释放...  （最长等待10秒）", 0);
            if (!FileHelper::WaitFileAvailable(file, 10).get()) {
                return {false, "文件被占用，请检查这个程序是否正在运行", std::nullopt};
            }
            break;
        case FileHelper::FileStatus::Available:
        case FileHelper::FileStatus::NotFound:
            break;
    }

    // The file as the job reads it; only this file may be replaced at the end. Another process
    // that holds it for a moment after the check (a second run's own check, say) is waited for
    // as a locked file is.
    std::optional<SourceState> sourceState;
    std::optional<ScodeHelper::Fingerprint> fingerprint;
    for (bool waited = false; !fingerprint;) {
        sourceState = SourceState::Of(file);
        try {
            fingerprint = ScodeHelper::GetFileScode(file);
        } catch (const IOError& e) {
            if (waited || e.Errno != EWOULDBLOCK) {
                throw;
            }
            waited = true;
            Report(5, "文件被占用，正在等待释放...  （最长等待10秒）", 0);
            if (!FileHelper::WaitFileAvailable(file, 10).get()) {
                return {false, "文件被占用，请检查这个程序是否正在运行", std::nullopt};
            }
        }
    }
    ScodeHelper::Fingerprint scode = std::move(*fingerprint);
    if (!scode.ok) {
        return {false, scode.err, std::nullopt};
    }
    const bool RealFileNotDigest = scode.type == "cat" || scode.type == "cab";
    const bool CheckSignResult = scode.type != "cat";
    if (RealFileNotDigest && option.Append) {
        return {false, scode.type + " 不支持追加签名", std::nullopt};
    }
    if (option.Append && digestCount > 1) {
        return {false, "追加签名模式 一次只能追加一个摘要", std::nullopt};
    }

    auto bundle = std::make_shared<SignRequestBundle>();
    bundle->UserId = 0;
    bundle->CertId = cert;
    bundle->Type = scode.type;
    bundle->Scode = scode.scode;
    bundle->ScodeV2 = scode.scodeV2;
    bundle->ScodeV3 = scode.scodeV3 ? CheckHelper::GetDataMD5(*scode.scodeV3) : std::string();
    bundle->FileName = FileHelper::GetFileName(file);
    bundle->FileSize = FileHelper::GetFileLength(file);
    bundle->Method = SignMethodName(method);
    bundle->Password = pwd;
    bundle->ClientVersion = Ver::GetAssemblyVersionString();
    bundle->Environment = CommonTool::GetUserEnvironment();

    struct Algorithm {
        bool chosen;
        const char* name;
        const char* progress;
        Text SignRequestBundle::*member;
    };
    const Algorithm algorithms[] = {
        {option.SHA1, "sha1", "正在计算摘要 SHA1...", &SignRequestBundle::SHA1},
        {option.SHA256, "sha256", "正在计算摘要 SHA256...", &SignRequestBundle::SHA256},
        {option.SHA384, "sha384", "正在计算摘要 SHA384...", &SignRequestBundle::SHA384},
        {option.SHA512, "sha512", "正在计算摘要 SHA512...", &SignRequestBundle::SHA512},
    };
    std::vector<std::pair<const Algorithm*, std::future<DigestResult>>> digests;
    for (const Algorithm& a : algorithms) {
        if (a.chosen) {
            // A whole file is the same for every algorithm: it is read once.
            std::future<DigestResult> pending;
            if (!RealFileNotDigest || digests.empty()) {
                pending = SignToolHelper::TessraDigest(Libsodium, a.name, file, RealFileNotDigest);
            }
            digests.emplace_back(&a, std::move(pending));
            prog += march_on_dg;
            Report(static_cast<float>(prog), a.progress, 100);
        }
    }
    {
        std::vector<DigestResult> outputs;
        for (auto& [a, pending] : digests) {
            if (pending.valid()) {
                outputs.push_back(pending.get());
            }
        }
        for (const DigestResult& d : outputs) {
            if (!d.ok) {
                return {false, d.err, std::nullopt};
            }
        }
        for (std::size_t k = 0; k < digests.size(); ++k) {
            Text& member = (*bundle).*(digests[k].first->member);
            if (k < outputs.size()) {
                member = outputs[k].dg ? Base64::Encode(*outputs[k].dg) : std::string();
                outputs[k].dg.reset();
            } else {
                member = (*bundle).*(digests[0].first->member);
            }
        }
    }
    measure(time_io);

    prog = 50;
    Report(50, "正在请求服务器签名...", 1500 * digestCount);
    // The request shares the bundle and lets go of it once sent: with whole files it is large.
    std::future<SignResultReply> request = ApiHelper::SignSingleFileDigestV3(bundle, license);
    bundle.reset();
    auto [signedOk, signErr, answer] = request.get();
    if (!signedOk || !answer) {
        return {false, signErr, std::nullopt};
    }
    SignResultBundle resultBundle = std::move(*answer);
    answer.reset();
    const std::string preference = option.GetPreferenceString(method);
    auto debug = [&] { return CloudSign::DebugText(time_net, time_ts); };

    if (resultBundle.Result != SignResult::OK) {
        CloudSign::UpdateSignRecord(license, resultBundle.RecordId, file, preference, debug(), std::nullopt)
            .get();
        return {false, resultBundle.GetMessage(method).value_or(""), resultBundle};
    }
    measure(time_net);
    // From here on the signed data lives only in its decoded form.
    auto in_data = std::make_shared<const Bytes>(
        resultBundle.DigestSigned ? Base64::Decode(*resultBundle.DigestSigned) : Bytes{});
    resultBundle.DigestSigned.reset();

    if (option.TimestampV2 != "no") {
        const TimestampContext ctx{Libsodium, quickList, maxQuick};
        const std::vector<std::string>& names = option.DigestArray();
        for (int i = 0; i < digestCount; ++i) {
            const std::vector<std::string> servers =
                TimestampHelper::ChooseNames(option.TimestampV2, quickList, maxQuick);
            prog += march_on_ts;
            Report(static_cast<float>(prog),
                   "正在添加时间戳 " + AsciiUpper(names[i]) + "...      " + std::to_string(servers.size()) +
                       " 台服务器为您服务 " + Join(servers, ", "),
                   1000);
            // The attempts keep the data only until their tools have it.
            TimestampRace race = TimestampHelper::StartAttempts(ctx, servers, std::move(in_data), i);
            std::optional<TimestampOutcome> winner;
            if (race.first.wait_for(TimestampHelper::Timeout()) == std::future_status::ready) {
                winner = race.first.get();
            } else {
                // No authority answered in time: the attempts go, tools and folders with them.
                race.stop.Cancel();
                race.allDone.wait_for(std::chrono::seconds(30));
            }
            if (!winner) {
                spdlog::warn("摘要 " + names[i] + " 时间戳全部失败，服务器 " + Join(servers, ","));
                CloudSign::UpdateSignRecord(license, resultBundle.RecordId, file, preference, debug(),
                                            std::string("timestamp_fail"))
                    .get();
                return {false, "添加时间戳失败，再试一次，本次服务器列表：" + Join(servers, ","),
                        std::nullopt};
            }
            in_data = std::make_shared<const Bytes>(std::move(winner->data).value_or(Bytes{}));
        }
        measure(time_ts);
    }

    // A merge that failed may still leave part of its output: that must never reach the source.
    const bool merged = SignToolHelper::TessraMerge(Libsodium, std::move(in_data), file,
                                                    file_signed_temp_name, option.Append, RealFileNotDigest)
                            .get();
    const auto mergeFailed = [&] {
        spdlog::warn("合并文件失败");
        CloudSign::UpdateSignRecord(license, resultBundle.RecordId, file, preference, debug(),
                                    std::string("merge_fail"))
            .get();
        return SignJobResult{false, "合并文件失败", std::nullopt};
    };
    if (!merged || !FileHelper::Exists(file_signed_temp_name)) {
        return mergeFailed();
    }

    Report(95, "正在覆盖文件...", 400);
    // One read of the merged file checks it, measures it for the record and, where it cannot be
    // moved into place, copies it beside the source. Output that is no signed file of the
    // source's kind counts as a failed merge.
    SourceReplacement replacement(file_signed_temp_name, file, scode.type, TempFolder, sourceState);
    const SourceReplacement::Prepared prepared = replacement.Prepare();
    if (prepared.outcome == SourceReplacement::Outcome::Invalid) {
        return mergeFailed();
    }
    std::future<OkErr> copy = std::async(std::launch::async, [&replacement, &prepared] {
        return prepared.outcome == SourceReplacement::Outcome::Ready ? replacement.Commit()
                                                                     : OkErr{false, prepared.err};
    });
    cleanup.update = CloudSign::UpdateSignRecord(license, resultBundle.RecordId, prepared.measure, preference,
                                                 debug(), std::string());
    const OkErr copied = copy.get();
    // The signed content may have been moved into place, so it is verified where it is now.
    const OkErr verified =
        copied.ok ? SignToolHelper::SigntoolVerify(Signtool, file).get() : OkErr{true, std::string()};

    if (!copied.ok) {
        spdlog::warn("覆盖源文件失败，调试信息：" + copied.err);
        return {false, "覆盖源文件失败，调试信息：" + copied.err, std::nullopt};
    }
    if (CheckSignResult && !verified.ok) {
        spdlog::warn("校验文件失败");
        return {false, "校验文件失败，调试信息：" + verified.err, std::nullopt};
    }
    measure(time_io);
    cleanup.update.get();
    return {true, CloudSign::CompletionText(time_io, time_net, time_ts), resultBundle};
}

}  // namespace

std::future<OkMsg> CloudSign::GetReadyForFastSign(std::string Libsodium, std::string Signtool) {
    return std::async(std::launch::async, [Libsodium = std::move(Libsodium), Signtool = std::move(Signtool)] {
        const std::string mutex(mutexName);
        const OkErr verifier =
            CommonFiles::FileSigtool().Download_If_Missing_With_MUTEX(Signtool, mutex).get();
        const OkErr signer =
            CommonFiles::FileLibsodium().Download_If_Missing_With_MUTEX(Libsodium, mutex).get();
        if (!verifier.ok) {
            return OkMsg{false, verifier.err};
        }
        if (!signer.ok) {
            return OkMsg{false, signer.err};
        }
        if (!FileHelper::Exists(Libsodium)) {
            return OkMsg{false, "签名组件被杀软删除，请添加白名单或者联系管理员"};
        }
#if !defined(_WIN32)
        fs::permissions(Libsodium, fs::perms::owner_all, fs::perm_options::replace);
#endif
        return OkMsg{true, ""};
    });
}

std::future<SignJobResult> CloudSign::StartSignV3(std::string Libsodium, std::string Signtool,
                                                  std::string TempFolder, std::string license,
                                                  std::string file, std::int32_t cert, SignMethod method,
                                                  SignOption option, std::string pwd,
                                                  QuickTimestampList quickTimestampList,
                                                  std::int32_t MaxQuicklTimestampCount,
                                                  ProgressCallback OnProgress) {
    auto job = std::make_shared<Job>(Job{std::move(Libsodium), std::move(Signtool), std::move(TempFolder),
                                         std::move(license), std::move(file), cert, method, std::move(option),
                                         std::move(pwd), quickTimestampList, MaxQuicklTimestampCount,
                                         std::move(OnProgress)});
    return std::async(std::launch::async, [job] { return job->Run(); });
}

std::future<void> CloudSign::UpdateSignRecord(std::string license, std::int32_t record_id,
                                              std::optional<std::string> file, std::string preference,
                                              std::string debug, Text result) {
    return std::async(std::launch::async, [=] {
        // Whatever becomes of the report, the job's outcome is the signing's.
        try {
            SignRecord record;
            record.Result = result;
            record.Id = record_id;
            record.FileSize = 0;
            record.Sha256 = std::string();
            if (file && !file->empty()) {
                record.FileSize = FileHelper::GetFileLength(*file);
                try {
                    record.Sha256 = FileHelper::ComputeSha256HashAsync(*file).get();
                } catch (const std::exception&) {
                    // The report still goes out; the service sees that the digest is missing.
                }
            }
            record.Preference = preference;
            record.Debug = debug;
            (void)ApiHelper::UpdateSignRecordLimit(record, license).get();
        } catch (...) {
        }
    });
}

std::future<void> CloudSign::UpdateSignRecord(std::string license, std::int32_t record_id,
                                              FileMeasure measure, std::string preference, std::string debug,
                                              Text result) {
    return std::async(std::launch::async, [=] {
        SignRecord record;
        record.Result = result;
        record.Id = record_id;
        record.FileSize = measure.size;
        record.Sha256 = measure.sha256;
        record.Preference = preference;
        record.Debug = debug;
        // The report's outcome does not change the job's.
        (void)ApiHelper::UpdateSignRecordLimit(record, license).get();
    });
}

std::string CloudSign::FormatFixed(float value, int decimals) {
    // Seven significant digits first, as the texts have always shown a 32-bit float:
    // "d.dddddde+XX" gives the digits and the power of ten of the first one.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6e", std::fabs(static_cast<double>(value)));
    std::string digits = std::string(1, buf[0]) + std::string(buf + 2, 6);
    int point = std::atoi(std::strchr(buf, 'e') + 1) + 1;  // digits before the decimal point
    if (point <= 0) {
        digits.insert(0, static_cast<std::size_t>(1 - point), '0');
        point = 1;
    }
    const std::size_t keep = static_cast<std::size_t>(point + decimals);
    if (digits.size() <= keep) {
        digits.append(keep + 1 - digits.size(), '0');
    }
    const bool up = digits[keep] >= '5';
    digits.resize(keep);
    for (std::size_t k = keep; up && k-- > 0;) {
        if (digits[k] != '9') {
            ++digits[k];
            break;
        }
        digits[k] = '0';
        if (k == 0) {
            digits.insert(digits.begin(), '1');
            ++point;
        }
    }
    std::string whole = digits.substr(0, static_cast<std::size_t>(point));
    whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
    const std::string fraction = digits.substr(static_cast<std::size_t>(point));
    const bool negative = value < 0 && digits.find_first_not_of('0') != std::string::npos;
    return (negative ? "-" : "") + whole + (decimals > 0 ? "." + fraction : "");
}

std::string CloudSign::DebugText(float time_net, float time_ts) {
    return FormatFixed(time_net / 1000, 1) + " + " + FormatFixed(time_ts / 1000, 1);
}

std::string CloudSign::CompletionText(float time_io, float time_net, float time_ts) {
    return "签名完成  【已覆盖源文件】    总耗时 " + FormatFixed((time_io + time_net + time_ts) / 1000, 1) +
           " 秒    云签名 " + FormatFixed(time_net / 1000, 2) + " 秒    时间戳 " +
           FormatFixed(time_ts / 1000, 1) + " 秒    本地 " + FormatFixed(time_io / 1000, 1) + " 秒";
}

}  // namespace tessra
