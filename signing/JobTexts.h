#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tessra {

// What a signing job shows the user, reports as its progress and writes to the log. The Chinese
// texts are fixed; the causes after "调试信息：" are for whoever reads the log.
class JobTexts {
  public:
    // The progress lines.
    static constexpr const char* kStarting = "正在开始...";
    static constexpr const char* kWaitingForRelease = "文件被占用，正在等待释放...  （最长等待10秒）";
    static constexpr const char* kRequesting = "正在请求服务器签名...";
    static constexpr const char* kOverwriting = "正在覆盖文件...";
    // "正在计算摘要 SHA256..." for "sha256".
    static std::string DigestProgress(const std::string& digest);
    // The digest in upper case, the number of authorities asked and their names.
    static std::string StampProgress(const std::string& digest, const std::vector<std::string>& names);

    // What the user is told when the job ends without a signed file.
    static constexpr const char* kNoAlgorithm = "请至少选择一个签名算法";
    static constexpr const char* kToolRemoved = "签名组件被杀软删除，请添加白名单或者联系管理员";
    static constexpr const char* kReadOnly = "解除文件只读状态失败";
    static constexpr const char* kNoPermission =
        "没有权限签名管理员目录的文件，请移动文件到非管理员权限的目录，比如桌面";
    static constexpr const char* kLocked = "文件被占用，请检查这个程序是否正在运行";
    static constexpr const char* kOneDigestToAppend = "追加签名模式 一次只能追加一个摘要";
    static constexpr const char* kMergeFailed = "合并文件失败";
    static constexpr const char* kOverwriteFailed = "覆盖源文件失败";
    static constexpr const char* kVerifyFailed = "校验文件失败";
    static constexpr const char* kLocalError = "签名发生本地错误";
    // "<kind> 不支持追加签名".
    static std::string NoAppend(const std::string& kind);
    // The reason shown for a refusal whose result has no text: its code and short code.
    static std::string RefusedWithoutText(std::int32_t result, const std::string& shortCode);
    static std::string StampFailed(const std::vector<std::string>& names);
    // `text` + "，调试信息：" + `cause`.
    static std::string WithCause(const std::string& text, const std::string& cause);

    // The record's result for a file that got no time stamp, and for one that was not merged.
    static constexpr const char* kTimestampFail = "timestamp_fail";
    static constexpr const char* kMergeFail = "merge_fail";
    // The cause of a merge that reported success without output.
    static constexpr const char* kNoMergedFile = "the signing tool left no signed file";
    // The warning when no authority time-stamped a digest (its template), and why (its cause):
    // each attempt's failure, or the time-out.
    static std::string StampFailedEvent(const std::string& digest, const std::vector<std::string>& names);
    static std::string StampCauses(const std::vector<std::string>& failures);
    static std::string NoStampWithin(std::chrono::seconds timeout);
    // The error event of an error raised inside the job.
    static std::string LocalErrorEvent(const std::string& file, const std::string& error);

    // `value` with `decimals` places as the job's texts show numbers ("0.0", "0.00"): taken to
    // seven significant digits, then rounded half away from zero.
    static std::string FormatFixed(float value, int decimals);
    // "<net> + <ts>" in seconds, each with one decimal.
    static std::string DebugText(float timeNet, float timeTs);
    // The text of a signed file; the times are in milliseconds.
    static std::string CompletionText(float timeIo, float timeNet, float timeTs);
};

}  // namespace tessra
