/*
 * Turns the service's verdict into what the user sees and into a short code. One constant table
 * holds the texts for each listed result; the getters look up the row for Result and fall back to
 * StringMessage, or to a fixed code, when the row or its text is missing.
 */
#include "service/SignResultBundle.h"

#include <utility>

namespace tessra {
namespace {

// One table row; shortCode must not be null, since GetShortCode builds a string from it unchecked.
struct ResultText {
    SignResult result;
    const char* shortCode;
    const char* gui;  // nullptr: StringMessage is shown
    const char* cli;
};

// The fixed texts; the GUI ones end in the link the graphical client turns into a button.
constexpr ResultText kTexts[] = {
    {SignResult::OK, "", nullptr, nullptr},
    {SignResult::CommonError, "common_error", nullptr, nullptr},
    {SignResult::UserLicenseExpired, "user_license_expired",
     "签名失败：账户已过期，请联系管理员续期        【双击这里】", "签名失败：账户已过期，请联系管理员续期"},
    {SignResult::UserWhiteListEmpty, "user_white_list_empty",
     "签名失败：白名单为空，请先联系管理员审核文件        【双击这里】",
     "签名失败：白名单为空，请先联系管理员审核文件"},
    {SignResult::UserRuleNotMatch, "user_rule_not_match",
     "签名失败：此文件未审核，请联系管理员审核。       【双击这里】",
     "签名失败：此文件未审核，请联系管理员审核"},
    {SignResult::UserRuleBigChange, "user_rule_big_change",
     "签名失败：此文件与已审核版本差异过大，请联系管理员重新审核        【双击这里】",
     "签名失败：此文件与已审核版本差异过大，请联系管理员重新审核"},
    {SignResult::RealNameNeeded, "real_name_needed", "签名失败：请先完成实名认证        【双击这里】",
     "签名失败：请先完成实名认证"},
    {SignResult::Suspend, "suspend", nullptr, nullptr},
    {SignResult::GeoMismatch, "geo_mismatch", nullptr, nullptr},
    {SignResult::PwdLimitReach, "pwm_limit_reach", nullptr, nullptr},
    {SignResult::PwdEmpty, "pwd_empty", nullptr, nullptr},
    {SignResult::PwdNeedSet, "pwd_need_set", nullptr, nullptr},
    {SignResult::PwdNotMactch, "pwd_not_match", nullptr, nullptr},
    {SignResult::RequestDataErr, "bundle_data_err", nullptr, nullptr},
    {SignResult::CertNotAuthorized, "cert_not_authorized", nullptr, nullptr},
    {SignResult::ServerException, "server_exception", nullptr, nullptr},
    {SignResult::ServerSignFail, "server_sign_fail", nullptr, nullptr},
    {SignResult::UpdateNeed, "need_update", nullptr, nullptr},
};

// Gives nullptr for a value without a row, such as 9, so callers test the pointer first. A found
// row is static and stays valid.
const ResultText* Find(SignResult result) {
    for (const auto& t : kTexts) {
        if (t.result == result) {
            return &t;
        }
    }
    return nullptr;
}

}  // namespace

// CommonError has no fixed texts, so both message getters return the message given here.
SignResultBundle::SignResultBundle(Text message)
    : SignResultBundle(SignResult::CommonError, std::move(message)) {}

SignResultBundle::SignResultBundle(SignResult result, Text message)
    : Result(result), StringMessage(std::move(message)) {}

// StringMessage is returned as it stands, so the result may hold no text at all.
Text SignResultBundle::GetMessageGUI() const {
    const ResultText* t = Find(Result);
    return t != nullptr && t->gui != nullptr ? Text(t->gui) : StringMessage;
}

Text SignResultBundle::GetMessageCLI() const {
    const ResultText* t = Find(Result);
    return t != nullptr && t->cli != nullptr ? Text(t->cli) : StringMessage;
}

// Only GUI gets the text with the link ending; CLI, API and Web all share the plain one.
Text SignResultBundle::GetMessage(SignMethod method) const {
    return method == SignMethod::GUI ? GetMessageGUI() : GetMessageCLI();
}

// Codes come from the table, not from the enum's names: RequestDataErr gives "bundle_data_err", OK
// an empty string, and an unlisted value "unknow".
std::string SignResultBundle::GetShortCode() const {
    const ResultText* t = Find(Result);
    return t != nullptr ? t->shortCode : "unknow";
}

}  // namespace tessra
