#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/Result.h"
#include "service/ApiHelper.h"
#include "service/ServiceRecords.h"
#include "service/SignMethod.h"
#include "service/SignResultBundle.h"
#include "signing/SignOption.h"
#include "signing/SourceReplacement.h"
#include "signing/TimestampHelper.h"

namespace tessra {

// The job's progress sink: percentage done, what it does now, and how long that step is expected
// to take in milliseconds. Called on the job's worker threads.
using ProgressCallback = std::function<void(float prog, const std::string& msg, std::int32_t task_time)>;

// The outcome of one job: the text for the user, and the service's answer when there was one
// (on success and on a refusal).
struct [[nodiscard]] SignJobResult {
    bool ok = false;
    std::string err;
    std::optional<SignResultBundle> result;
};

// One signing job from start to end: tools, source checks, fingerprint, digests, the service's
// signature, time stamps, merge, and the signed copy written over the source. It never prints;
// it reports progress through its callback and returns the text to show.
class CloudSign {
  public:
    // The system-wide mutex under which the tools are downloaded.
    static constexpr std::string_view mutexName = "TESSRA_PREPARE_MUTEX";

    // Downloads whichever tool is missing or of the wrong size, then makes the signing tool
    // executable for its owner only.
    static std::future<OkMsg> GetReadyForFastSign(std::string Libsodium, std::string Signtool);

    // Never raises: an error inside the job comes back as "签名发生本地错误，调试信息：" and the error.
    static std::future<SignJobResult> StartSignV3(std::string Libsodium, std::string Signtool,
                                                  std::string TempFolder, std::string license,
                                                  std::string file, std::int32_t cert, SignMethod method,
                                                  SignOption option, std::string pwd,
                                                  QuickTimestampList quickTimestampList,
                                                  std::int32_t MaxQuicklTimestampCount,
                                                  ProgressCallback OnProgress);

    // Reports an outcome to the service with the length and SHA-256 of `file` (0 and "" for no
    // file). Completes once the service has answered; its outcome is not looked at, and it never
    // raises (a file that cannot be read is reported with an empty SHA-256).
    static std::future<void> UpdateSignRecord(std::string license, std::int32_t record_id,
                                              std::optional<std::string> file, std::string preference,
                                              std::string debug, Text result = std::string());

    // The same with the signed file's size and SHA-256 as the replacement measured them while it
    // read the file anyway. Raises only when its thread cannot be started.
    static std::future<void> UpdateSignRecord(std::string license, std::int32_t record_id,
                                              FileMeasure measure, std::string preference, std::string debug,
                                              Text result = std::string());
};

}  // namespace tessra
