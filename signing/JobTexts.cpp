#include "signing/JobTexts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "helpers/Text.h"

namespace tessra {

namespace {

std::string Join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        out += (i == 0 ? "" : separator) + parts[i];
    }
    return out;
}

}  // namespace

std::string JobTexts::WithCause(const std::string& text, const std::string& cause) {
    return text + "，调试信息：" + cause;
}

std::string JobTexts::NoAppend(const std::string& kind) {
    return kind + " 不支持追加签名";
}

std::string JobTexts::RefusedWithoutText(std::int32_t result, const std::string& shortCode) {
    return "the service refused without a message: result " + std::to_string(result) + " (" + shortCode + ")";
}

std::string JobTexts::DigestProgress(const std::string& digest) {
    return "正在计算摘要 " + AsciiUpper(digest) + "...";
}

std::string JobTexts::StampProgress(const std::string& digest, const std::vector<std::string>& names) {
    return "正在添加时间戳 " + AsciiUpper(digest) + "...      " + std::to_string(names.size()) +
           " 台服务器为您服务 " + Join(names, ", ");
}

std::string JobTexts::StampFailed(const std::vector<std::string>& names) {
    return "添加时间戳失败，再试一次，本次服务器列表：" + Join(names, ",");
}

std::string JobTexts::StampFailedEvent(const std::string& digest, const std::vector<std::string>& names) {
    return "摘要 " + digest + " 时间戳全部失败，服务器 " + Join(names, ",");
}

std::string JobTexts::StampCauses(const std::vector<std::string>& failures) {
    return Join(failures, "; ");
}

std::string JobTexts::NoStampWithin(std::chrono::seconds timeout) {
    return "no time stamp within " + std::to_string(timeout.count()) + " s";
}

std::string JobTexts::LocalErrorEvent(const std::string& file, const std::string& error) {
    return "签名发生本地异常，文件 " + file + " 调试信息：" + error;
}

std::string JobTexts::FormatFixed(float value, int decimals) {
    // Seven significant digits first, as the texts have always shown a 32-bit float:
    // "d.dddddde+XX" gives the digits and the power of ten of the first one.
    char buf[32];
    // Widening float to double is exact, so the cut to seven digits happens only here: 1234.5
    // prints as 1.234500e+03, giving digits 1234500 and point 4.
    std::snprintf(buf, sizeof buf, "%.6e", std::fabs(static_cast<double>(value)));
    std::string digits = std::string(1, buf[0]) + std::string(buf + 2, 6);
    int point = std::atoi(std::strchr(buf, 'e') + 1) + 1;  // digits before the decimal point
    if (point <= 0) {
        // Small values get leading zeros so that a units digit exists: 0.05 has point -1, and two
        // zeros turn 5000000 into 005000000.
        digits.insert(0, static_cast<std::size_t>(1 - point), '0');
        point = 1;
    }
    const std::size_t keep = static_cast<std::size_t>(point + decimals);
    if (digits.size() <= keep) {
        // Pads to one digit past keep, so the rounding digit read next is in range even for large
        // values.
        digits.append(keep + 1 - digits.size(), '0');
    }
    const bool up = digits[keep] >= '5';
    digits.resize(keep);
    // Carries the round-up leftwards through nines. A carry out of the first digit lengthens the
    // number: 9.96 to one place goes 99, 00, 100 with point 2, hence 10.0.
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
    // Tested after rounding, so -0.04 to one place shows 0.0 without a minus.
    const bool negative = value < 0 && digits.find_first_not_of('0') != std::string::npos;
    return (negative ? "-" : "") + whole + (decimals > 0 ? "." + fraction : "");
}

std::string JobTexts::DebugText(float timeNet, float timeTs) {
    return FormatFixed(timeNet / 1000, 1) + " + " + FormatFixed(timeTs / 1000, 1);
}

std::string JobTexts::CompletionText(float timeIo, float timeNet, float timeTs) {
    // The total is rounded from the raw sum, so it can differ from the parts shown: 40 ms local
    // plus 40 ms stamping shows 0.1 beside two 0.0.
    return "签名完成  【已覆盖源文件】    总耗时 " + FormatFixed((timeIo + timeNet + timeTs) / 1000, 1) +
           " 秒    云签名 " + FormatFixed(timeNet / 1000, 2) + " 秒    时间戳 " +
           FormatFixed(timeTs / 1000, 1) + " 秒    本地 " + FormatFixed(timeIo / 1000, 1) + " 秒";
}

}  // namespace tessra
