#include "signing/CloudSign.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "helpers/Async.h"
#include "helpers/Base64.h"
#include "helpers/CheckHelper.h"
#include "helpers/FileHelper.h"
#include "helpers/LogContext.h"
#include "helpers/RandomHelper.h"
#include "helpers/ScopeGuard.h"
#include "helpers/SharedFile.h"
#include "helpers/StopwatchHelper.h"
#include "helpers/Text.h"
#include "helpers/Ver.h"
#include "service/ApiHelper.h"
#include "service/CommonFiles.h"
#include "service/CommonTool.h"
#include "service/SignRequestBundle.h"
#include "signing/ExceptionText.h"
#include "signing/JobTexts.h"
#include "signing/ScodeHelper.h"
#include "signing/SignToolHelper.h"
#include "signing/TempFileManager.h"

namespace tessra {

namespace fs = std::filesystem;

namespace {

// Downloads whichever tool is missing, then makes the signing tool its owner's alone.
OkMsg DownloadTools(const std::string& signingTool, const std::string& verifyTool) {
    const std::string mutex(CloudSign::mutexName);
    const OkErr verifier = CommonFiles::FileSigtool().Download_If_Missing_With_MUTEX(verifyTool, mutex).get();
    const OkErr signer =
        CommonFiles::FileLibsodium().Download_If_Missing_With_MUTEX(signingTool, mutex).get();
    if (!verifier.ok) {
        return OkMsg{false, verifier.err};
    }
    if (!signer.ok) {
        return OkMsg{false, signer.err};
    }
    if (!FileHelper::Exists(signingTool)) {
        return OkMsg{false, JobTexts::kToolRemoved};
    }
#if !defined(_WIN32)
    fs::permissions(signingTool, fs::perms::owner_all, fs::perm_options::replace);
#endif
    return OkMsg{true, ""};
}

// A warning event whose template is the fixed text; why it happened travels beside it as the
// property "Cause", so that the events of one kind keep one template.
void Warn(const std::string& text, const std::string& cause) {
    const LogContext::Property property = LogContext::Push("Cause", cause);
    spdlog::warn(text);
}

// Reports an outcome with the length and SHA-256 of `file` and waits for the service's answer.
void UpdateRecord(const std::string& license, std::int32_t recordId, const std::optional<std::string>& file,
                  const std::string& preference, const std::string& debug, const Text& result) {
    // Whatever becomes of the report, the job's outcome is the signing's.
    try {
        SignRecord record;
        record.Result = result;
        record.Id = recordId;
        record.FileSize = 0;
        record.Sha256 = std::string();
        if (file && !file->empty()) {
            record.FileSize = FileHelper::GetFileLength(*file);
            try {
                record.Sha256 = FileHelper::ComputeSha256Hash(*file);
            } catch (const std::exception&) {
                // The report still goes out; the service sees that the digest is missing.
            }
        }
        record.Preference = preference;
        record.Debug = debug;
        (void)ApiHelper::UpdateSignRecordLimit(record, license).get();
    } catch (...) {
    }
}

// Reports an outcome with the size and SHA-256 that the replacement measured, and waits for the
// service's answer. Raises what the transport raises (a thread that cannot start).
void SendMeasuredRecord(const std::string& license, std::int32_t recordId, const FileMeasure& measure,
                        const std::string& preference, const std::string& debug, const Text& result) {
    SignRecord record;
    record.Result = result;
    record.Id = recordId;
    record.FileSize = measure.size;
    record.Sha256 = measure.sha256;
    record.Preference = preference;
    record.Debug = debug;
    (void)ApiHelper::UpdateSignRecordLimit(record, license).get();
}

// One signing job on its road. Each step either lets the job go on (none) or ends it with the
// result it gives; what the steps hand on to each other is the job's working state.
class Job {
  public:
    struct Inputs {
        std::string signingTool, verifyTool, tempFolder, license, file;
        std::int32_t cert = 0;
        SignMethod method = SignMethod::CLI;
        SignOption option;
        std::string password;
        QuickTimestampList quickList;
        std::int32_t maxQuick = 3;
        ProgressCallback onProgress;
    };

    explicit Job(Inputs inputs) : in_(std::move(inputs)) {}

    // Never raises: an error inside the job becomes its result.
    SignJobResult Run();

  private:
    using Ending = std::optional<SignJobResult>;

    SignJobResult Sign();
    Ending PrepareTools();
    void StartWork();
    Ending CheckSource();
    Ending WaitForSource();
    Ending TakeFingerprint();
    Ending ComputeDigests();
    Ending RequestSignature();
    Ending AddTimestamps();
    Ending Merge();
    Ending ReplaceSourceFile();
    Ending Verify();
    SignJobResult Finish();
    SignJobResult Signed() const;
    // Reports the signed output's measure and waits for the service's answer, on this thread.
    void RecordSigned(const FileMeasure& measure) const;

    void Report(float progress, const std::string& msg, std::int32_t taskTime) const {
        if (in_.onProgress) {
            in_.onProgress(progress, msg, taskTime);
        }
    }
    // Adds the time since the last measuring point to `total`.
    void Measure(float& total) { total += static_cast<float>(StopwatchHelper::Restart(watch_)); }
    std::string DebugTimes() const { return JobTexts::DebugText(timeNet_, timeTs_); }
    // Reports an outcome for the source file and waits for the service's answer.
    void Record(const Text& result) const {
        UpdateRecord(in_.license, answer_.RecordId, in_.file, preference_, DebugTimes(), result);
    }
    SignJobResult MergeFailed(const std::string& cause) const;

    const Inputs in_;
    std::int32_t progress_ = 0;
    std::int32_t digestStep_ = 0, stampStep_ = 0;
    Stopwatch watch_;
    float timeIo_ = 0, timeNet_ = 0, timeTs_ = 0;
    std::string signedTemp_;
    // The file as the job first read it; only this file may be replaced at the end.
    std::optional<SourceState> sourceState_;
    ScodeHelper::Fingerprint fingerprint_;
    bool realFileNotDigest_ = false;
    bool checkSignResult_ = true;
    std::shared_ptr<SignRequestBundle> bundle_;
    SignResultBundle answer_;
    std::string preference_;
    // The signed data as it stands (the service's, then each time stamp's): a file, since for
    // catalogs and cabinets it is the whole signed file.
    std::shared_ptr<const SharedFile> inData_;
    std::future<void> recordUpdate_;
    // The signed content has taken the source's place: from then on only the verification's
    // verdict fails the job.
    bool replaced_ = false;
};

SignJobResult Job::Run() {
    try {
        return Sign();
    } catch (const std::exception& e) {
        if (replaced_) {
            // Whatever failed after the signed file took the source's place, the file is signed.
            return Signed();
        }
        std::string text = ExceptionText(e);
        spdlog::error(JobTexts::LocalErrorEvent(in_.file, text));
        return {false, JobTexts::WithCause(JobTexts::kLocalError, text), std::nullopt};
    }
}

SignJobResult Job::Sign() {
    Report(5, JobTexts::kStarting, 0);
    if (Ending end = PrepareTools()) {
        return std::move(*end);
    }
    StartWork();
    // The record update runs to its end before the job returns; then the temporary output goes.
    const ScopeGuard cleanup([this] {
        if (recordUpdate_.valid()) {
            recordUpdate_.wait();
        }
        // Best effort: a signed copy left behind goes with a later run's leftovers.
        (void)FileHelper::TryDelete(signedTemp_);
        inData_.reset();
    });
    for (Ending (Job::*step)() :
         {&Job::CheckSource, &Job::TakeFingerprint, &Job::ComputeDigests, &Job::RequestSignature,
          &Job::AddTimestamps, &Job::Merge, &Job::ReplaceSourceFile, &Job::Verify}) {
        if (Ending end = (this->*step)()) {
            return std::move(*end);
        }
    }
    return Finish();
}

Job::Ending Job::PrepareTools() {
    if (in_.option.DigestCount() == 0) {
        return SignJobResult{false, JobTexts::kNoAlgorithm, std::nullopt};
    }
    if (auto [ok, msg] = DownloadTools(in_.signingTool, in_.verifyTool); !ok) {
        return SignJobResult{false, msg, std::nullopt};
    }
    return std::nullopt;
}

void Job::StartWork() {
    progress_ = 0;
    digestStep_ = static_cast<std::int32_t>(10.0 / in_.option.DigestCount());
    stampStep_ = static_cast<std::int32_t>(40.0 / in_.option.DigestCount());
    watch_.Start();
    signedTemp_ = TempFileManager::CreateTempFileName(in_.tempFolder, "", "", ".tmp");
}

Job::Ending Job::CheckSource() {
    if (FileHelper::IsFileReadOnly(in_.file) && !FileHelper::RemoveFileReadOnlyAttributes(in_.file).ok) {
        return SignJobResult{false, JobTexts::kReadOnly, std::nullopt};
    }
    switch (FileHelper::CheckFileStatus(in_.file)) {
        case FileHelper::FileStatus::NoPermission:
            return SignJobResult{false, JobTexts::kNoPermission, std::nullopt};
        case FileHelper::FileStatus::Locked:
            return WaitForSource();
        case FileHelper::FileStatus::Available:
        case FileHelper::FileStatus::NotFound:
            break;
    }
    return std::nullopt;
}

Job::Ending Job::WaitForSource() {
    Report(5, JobTexts::kWaitingForRelease, 0);
    if (!FileHelper::WaitFileAvailable(in_.file, 10).get()) {
        return SignJobResult{false, JobTexts::kLocked, std::nullopt};
    }
    return std::nullopt;
}

Job::Ending Job::TakeFingerprint() {
    // Another process that holds the file for a moment after the check (a second run's own
    // check, say) is waited for as a locked file is.
    std::optional<ScodeHelper::Fingerprint> fingerprint;
    for (bool waited = false; !fingerprint;) {
        sourceState_ = SourceState::Of(in_.file);
        try {
            fingerprint = ScodeHelper::GetFileScode(in_.file);
        } catch (const IOError& e) {
            if (waited || e.Errno != EWOULDBLOCK) {
                throw;
            }
            waited = true;
            if (Ending end = WaitForSource()) {
                return end;
            }
        }
    }
    fingerprint_ = std::move(*fingerprint);
    if (!fingerprint_.ok) {
        return SignJobResult{false, fingerprint_.err, std::nullopt};
    }
    realFileNotDigest_ = fingerprint_.type == "cat" || fingerprint_.type == "cab";
    checkSignResult_ = fingerprint_.type != "cat";
    if (realFileNotDigest_ && in_.option.Append) {
        return SignJobResult{false, JobTexts::NoAppend(fingerprint_.type), std::nullopt};
    }
    if (in_.option.Append && in_.option.DigestCount() > 1) {
        return SignJobResult{false, JobTexts::kOneDigestToAppend, std::nullopt};
    }
    return std::nullopt;
}

Job::Ending Job::ComputeDigests() {
    // The request carries the fingerprint, and the digests once they are there.
    bundle_ = std::make_shared<SignRequestBundle>();
    bundle_->UserId = 0;
    bundle_->CertId = in_.cert;
    bundle_->Type = fingerprint_.type;
    bundle_->Scode = fingerprint_.scode;
    bundle_->ScodeV2 = fingerprint_.scodeV2;
    bundle_->ScodeV3 = fingerprint_.scodeV3 ? CheckHelper::GetDataMD5(*fingerprint_.scodeV3) : std::string();
    bundle_->FileName = FileHelper::GetFileName(in_.file);
    bundle_->FileSize = FileHelper::GetFileLength(in_.file);
    bundle_->Method = SignMethodName(in_.method);
    bundle_->Password = in_.password;
    bundle_->ClientVersion = Ver::GetAssemblyVersionString();
    bundle_->Environment = CommonTool::GetUserEnvironment();

    struct Algorithm {
        bool chosen;
        const char* name;
        Text SignRequestBundle::*member;
    };
    const Algorithm algorithms[] = {
        {in_.option.SHA1, "sha1", &SignRequestBundle::SHA1},
        {in_.option.SHA256, "sha256", &SignRequestBundle::SHA256},
        {in_.option.SHA384, "sha384", &SignRequestBundle::SHA384},
        {in_.option.SHA512, "sha512", &SignRequestBundle::SHA512},
    };
    std::vector<std::pair<const Algorithm*, std::future<DigestResult>>> digests;
    for (const Algorithm& a : algorithms) {
        if (a.chosen) {
            std::future<DigestResult> pending;
            if (!realFileNotDigest_) {
                pending = SignToolHelper::TessraDigest(in_.signingTool, a.name, in_.file);
            }
            digests.emplace_back(&a, std::move(pending));
            progress_ += digestStep_;
            Report(static_cast<float>(progress_), JobTexts::DigestProgress(a.name), 100);
        }
    }
    if (realFileNotDigest_) {
        // The whole file stands for every chosen digest; the request reads it from disk.
        WholeFileDigestResult whole = SignToolHelper::WholeFileDigest(digests.front().first->name, in_.file);
        if (!whole.ok) {
            return SignJobResult{false, whole.err, std::nullopt};
        }
        for (const auto& d : digests) {
            bundle_->SetFromFile(d.first->member, whole.text);
        }
    }
    std::vector<DigestResult> outputs;
    for (auto& [a, pending] : digests) {
        if (pending.valid()) {
            outputs.push_back(pending.get());
        }
    }
    for (const DigestResult& d : outputs) {
        if (!d.ok) {
            return SignJobResult{false, d.err, std::nullopt};
        }
    }
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        (*bundle_).*(digests[k].first->member) =
            outputs[k].dg ? Base64::Encode(*outputs[k].dg) : std::string();
        outputs[k].dg.reset();
    }
    Measure(timeIo_);
    return std::nullopt;
}

Job::Ending Job::RequestSignature() {
    progress_ = 50;
    Report(50, JobTexts::kRequesting, 1500 * in_.option.DigestCount());
    // The request shares the bundle and lets go of it once sent: with whole files it is large.
    // The signed data is decoded into the temp folder as the reply arrives, never held whole.
    std::future<SignResultReply> request =
        ApiHelper::SignSingleFileDigestV3(bundle_, in_.license, in_.tempFolder);
    bundle_.reset();
    auto [signedOk, signErr, answer] = request.get();
    if (!signedOk || !answer) {
        return SignJobResult{false, signErr, std::nullopt};
    }
    answer_ = std::move(*answer);
    answer.reset();
    // The job keeps the file; the answer it hands back holds none, so none outlives the job.
    inData_ = std::move(answer_.DigestSignedFile);
    answer_.DigestSignedFile.reset();
    const std::exception_ptr undecodable = answer_.DigestSignedFailure;
    answer_.DigestSignedFailure = nullptr;
    preference_ = in_.option.GetPreferenceString(in_.method);
    if (answer_.Result != SignResult::OK) {
        Record(std::nullopt);
        std::string text = answer_.GetMessage(in_.method).value_or("");
        if (AsciiTrim(text, " \t\r\n").empty()) {
            // Without it the user would read a bare "签名失败：".
            text = JobTexts::RefusedWithoutText(static_cast<std::int32_t>(answer_.Result),
                                                answer_.GetShortCode());
        }
        return SignJobResult{false, std::move(text), answer_};
    }
    Measure(timeNet_);
    try {
        if (undecodable) {
            std::rethrow_exception(undecodable);
        }
        if (!inData_) {
            // No signed data at all: what follows gets none.
            PrivateFileWriter empty(in_.tempFolder,
                                    [] { return RandomHelper::GenerateRandomName(8) + ".tmp"; });
            inData_ = empty.Close();
        }
    } catch (const std::invalid_argument&) {
        // Signed data that is no Base64 fails as decoding it fails.
        throw;
    } catch (const std::exception& e) {
        // The temp folder cannot take the signed data: nothing can be merged, as when it cannot
        // take the merged file.
        return MergeFailed(ExceptionText(e));
    }
    return std::nullopt;
}

Job::Ending Job::AddTimestamps() {
    if (in_.option.TimestampV2 == "no") {
        return std::nullopt;
    }
    const TimestampContext context{in_.signingTool, in_.quickList, in_.maxQuick};
    const std::vector<std::string>& digestNames = in_.option.DigestArray();
    for (int i = 0; i < in_.option.DigestCount(); ++i) {
        const std::vector<std::string> servers =
            TimestampHelper::ChooseNames(in_.option.TimestampV2, in_.quickList, in_.maxQuick);
        progress_ += stampStep_;
        Report(static_cast<float>(progress_), JobTexts::StampProgress(digestNames[i], servers), 1000);
        // The attempts keep the data only until their tools have it.
        TimestampRace race = TimestampHelper::StartAttempts(context, servers, std::move(inData_), i);
        const std::chrono::seconds timeout = TimestampHelper::Timeout();
        const bool answered = race.first.wait_for(timeout) == std::future_status::ready;
        std::optional<TimestampOutcome> winner = answered ? race.first.get() : std::nullopt;
        if (!answered) {
            // No authority answered in time: the attempts go, tools and folders with them.
            race.stop.Cancel();
            race.allDone.wait_for(std::chrono::seconds(30));
        }
        if (!winner) {
            const std::string cause =
                answered ? JobTexts::StampCauses(race.failures.get()) : JobTexts::NoStampWithin(timeout);
            Warn(JobTexts::StampFailedEvent(digestNames[i], servers), cause);
            Record(std::string(JobTexts::kTimestampFail));
            return SignJobResult{false, JobTexts::StampFailed(servers), std::nullopt};
        }
        inData_ = std::move(winner->file);
    }
    Measure(timeTs_);
    return std::nullopt;
}

SignJobResult Job::MergeFailed(const std::string& cause) const {
    Warn(JobTexts::kMergeFailed, cause);
    Record(std::string(JobTexts::kMergeFail));
    return {false, JobTexts::kMergeFailed, std::nullopt};
}

Job::Ending Job::Merge() {
    // A merge that failed may still leave part of its output: that must never reach the source.
    const OkErr merged = SignToolHelper::RunMergeFile(in_.signingTool, inData_->Path(), in_.file, signedTemp_,
                                                      in_.option.Append, realFileNotDigest_);
    inData_.reset();
    if (!merged.ok) {
        return MergeFailed(merged.err);
    }
    if (!FileHelper::Exists(signedTemp_)) {
        return MergeFailed(JobTexts::kNoMergedFile);
    }
    return std::nullopt;
}

Job::Ending Job::ReplaceSourceFile() {
    // One read of the merged file checks it, measures it for the record and, where it cannot be
    // moved into place, copies it beside the source. Output that is not the source's content
    // plus a signature counts as a failed merge, and reads like one.
    SourceReplacement replacement(signedTemp_, in_.file, fingerprint_.type, in_.tempFolder, sourceState_);
    const SourceReplacement::Prepared prepared = replacement.Prepare();
    if (prepared.outcome == SourceReplacement::Outcome::Invalid) {
        return MergeFailed(prepared.err);
    }
    Report(95, JobTexts::kOverwriting, 400);
    std::future<OkErr> copy = OnWorker([&replacement, &prepared] {
        return prepared.outcome == SourceReplacement::Outcome::Ready ? replacement.Commit()
                                                                     : OkErr{false, prepared.err};
    });
    bool recordHere = false;
    try {
        recordUpdate_ = CloudSign::UpdateSignRecord(in_.license, answer_.RecordId, prepared.measure,
                                                    preference_, DebugTimes(), std::string());
    } catch (const std::exception&) {
        // No thread for the report: it goes out from here once the copy is done. The copy runs
        // on, so the job must not end here.
        recordHere = true;
    }
    const OkErr copied = copy.get();
    replaced_ = copied.ok;
    if (recordHere) {
        RecordSigned(prepared.measure);
    }
    if (!copied.ok) {
        const std::string text = JobTexts::WithCause(JobTexts::kOverwriteFailed, copied.err);
        spdlog::warn(text);
        return SignJobResult{false, text, std::nullopt};
    }
    return std::nullopt;
}

Job::Ending Job::Verify() {
    // The signed content may have been moved into place, so it is verified where it is now.
    const OkErr verified = SignToolHelper::SigntoolVerify(in_.verifyTool, in_.file).get();
    if (checkSignResult_ && !verified.ok) {
        replaced_ = false;
        spdlog::warn(JobTexts::kVerifyFailed);
        return SignJobResult{false, JobTexts::WithCause(JobTexts::kVerifyFailed, verified.err), std::nullopt};
    }
    return std::nullopt;
}

SignJobResult Job::Finish() {
    Measure(timeIo_);
    if (recordUpdate_.valid()) {
        recordUpdate_.get();
    }
    return Signed();
}

SignJobResult Job::Signed() const {
    return {true, JobTexts::CompletionText(timeIo_, timeNet_, timeTs_), answer_};
}

void Job::RecordSigned(const FileMeasure& measure) const {
    // Its outcome does not change the job's, whatever it is.
    try {
        SendMeasuredRecord(in_.license, answer_.RecordId, measure, preference_, DebugTimes(), std::string());
    } catch (...) {
    }
}

}  // namespace

std::future<OkMsg> CloudSign::GetReadyForFastSign(std::string Libsodium, std::string Signtool) {
    return OnWorker([Libsodium = std::move(Libsodium), Signtool = std::move(Signtool)] {
        return DownloadTools(Libsodium, Signtool);
    });
}

std::future<SignJobResult> CloudSign::StartSignV3(std::string Libsodium, std::string Signtool,
                                                  std::string TempFolder, std::string license,
                                                  std::string file, std::int32_t cert, SignMethod method,
                                                  SignOption option, std::string pwd,
                                                  QuickTimestampList quickTimestampList,
                                                  std::int32_t MaxQuicklTimestampCount,
                                                  ProgressCallback OnProgress) {
    const std::string source = file;
    auto job = std::make_shared<Job>(
        Job::Inputs{std::move(Libsodium), std::move(Signtool), std::move(TempFolder), std::move(license),
                    std::move(file), cert, method, std::move(option), std::move(pwd), quickTimestampList,
                    MaxQuicklTimestampCount, std::move(OnProgress)});
    try {
        return OnWorker([job] { return job->Run(); });
    } catch (const std::exception& e) {
        // The job cannot run without its thread; it fails as a job that raised.
        const std::string text = ExceptionText(e);
        spdlog::error(JobTexts::LocalErrorEvent(source, text));
        return Ready(SignJobResult{false, JobTexts::WithCause(JobTexts::kLocalError, text), std::nullopt});
    }
}

std::future<void> CloudSign::UpdateSignRecord(std::string license, std::int32_t record_id,
                                              std::optional<std::string> file, std::string preference,
                                              std::string debug, Text result) {
    return OnWorker([=] { UpdateRecord(license, record_id, file, preference, debug, result); });
}

std::future<void> CloudSign::UpdateSignRecord(std::string license, std::int32_t record_id,
                                              FileMeasure measure, std::string preference, std::string debug,
                                              Text result) {
    return OnWorker([=] {
        // The report's outcome does not change the job's, whatever it is: a thread of its own that
        // cannot start, a failed allocation.
        try {
            SendMeasuredRecord(license, record_id, measure, preference, debug, result);
        } catch (...) {
        }
    });
}

}  // namespace tessra
