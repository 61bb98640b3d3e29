/*
 * Fixes how a service result turns into the texts a user sees. A table runs each code through the
 * CLI, API, GUI and method-based getters, where a code either has its own wording or falls back to
 * the StringMessage given to the constructor. A second test covers the constructors' defaults and
 * how JSON reading and writing treat missing and null members.
 */
#include "service/SignResultBundle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "helpers/Json.h"

namespace tessra {
namespace {

const std::string k8(8, ' ');
// Code 4 is the exception in the GUI wording: a full stop takes the place of one space, so seven
// spaces follow it instead of eight.
const std::string k7(7, ' ');

TEST(SignResultBundle, TextsAndShortCodes) {
    struct Case {
        std::int32_t code;
        std::optional<std::string> cli;  // nullopt: StringMessage
        std::optional<std::string> gui;
        const char* shortCode;
    };
    // Codes 9 and 99 stand for values without a short code of their own, which yield "unknow"; OK
    // yields an empty text.
    const Case cases[] = {
        {0, std::nullopt, std::nullopt, ""},
        {1, std::nullopt, std::nullopt, "common_error"},
        {2, "签名失败：账户已过期，请联系管理员续期",
         "签名失败：账户已过期，请联系管理员续期" + k8 + "【双击这里】", "user_license_expired"},
        {3, "签名失败：白名单为空，请先联系管理员审核文件",
         "签名失败：白名单为空，请先联系管理员审核文件" + k8 + "【双击这里】", "user_white_list_empty"},
        {4, "签名失败：此文件未审核，请联系管理员审核",
         "签名失败：此文件未审核，请联系管理员审核。" + k7 + "【双击这里】", "user_rule_not_match"},
        {5, "签名失败：此文件与已审核版本差异过大，请联系管理员重新审核",
         "签名失败：此文件与已审核版本差异过大，请联系管理员重新审核" + k8 + "【双击这里】",
         "user_rule_big_change"},
        {6, "签名失败：请先完成实名认证", "签名失败：请先完成实名认证" + k8 + "【双击这里】",
         "real_name_needed"},
        {7, std::nullopt, std::nullopt, "suspend"},
        {8, std::nullopt, std::nullopt, "geo_mismatch"},
        {20, std::nullopt, std::nullopt, "pwm_limit_reach"},
        {21, std::nullopt, std::nullopt, "pwd_empty"},
        {22, std::nullopt, std::nullopt, "pwd_need_set"},
        {23, std::nullopt, std::nullopt, "pwd_not_match"},
        {40, std::nullopt, std::nullopt, "bundle_data_err"},
        {41, std::nullopt, std::nullopt, "cert_not_authorized"},
        {50, std::nullopt, std::nullopt, "server_exception"},
        {51, std::nullopt, std::nullopt, "server_sign_fail"},
        {60, std::nullopt, std::nullopt, "need_update"},
        {9, std::nullopt, std::nullopt, "unknow"},
        {99, std::nullopt, std::nullopt, "unknow"},
    };
    for (const auto& c : cases) {
        // The absent message shows that the fallback hands on null as null, and that codes with
        // fixed wording ignore the message either way.
        for (const Text& message : {Text("service text"), Text()}) {
            const SignResultBundle b(static_cast<SignResult>(c.code), message);
            const Text cli = c.cli ? Text(c.cli) : message;
            const Text gui = c.gui ? Text(c.gui) : message;
            EXPECT_EQ(b.GetMessageCLI(), cli) << c.code;
            EXPECT_EQ(b.GetMessageAPI(), cli) << c.code;
            EXPECT_EQ(b.GetMessage(SignMethod::CLI), cli) << c.code;
            EXPECT_EQ(b.GetMessage(SignMethod::API), cli) << c.code;
            // Web has no wording of its own and shares the CLI text; of the methods tried here,
            // only GUI differs.
            EXPECT_EQ(b.GetMessage(SignMethod::Web), cli) << c.code;
            EXPECT_EQ(b.GetMessageGUI(), gui) << c.code;
            EXPECT_EQ(b.GetMessage(SignMethod::GUI), gui) << c.code;
            EXPECT_EQ(b.GetShortCode(), c.shortCode) << c.code;
        }
    }
}

TEST(SignResultBundle, ConstructorsAndReading) {
    const SignResultBundle fresh;
    EXPECT_EQ(fresh.Result, SignResult::OK);
    EXPECT_EQ(fresh.NotUploadReason, "");
    EXPECT_FALSE(fresh.StringMessage);
    // A lone text means failure: this constructor sets CommonError, which is 1 in the JSON below.
    const SignResultBundle error("m");
    EXPECT_EQ(error.Result, SignResult::CommonError);
    EXPECT_EQ(error.StringMessage, "m");
    EXPECT_EQ(error.NotUploadReason, "");

    const auto read = Json::Read<SignResultBundle>(R"({"Result":4,"RecordId":12,"DigestSigned":"AAEC"})");
    EXPECT_EQ(read.Result, SignResult::UserRuleNotMatch);
    EXPECT_EQ(read.RecordId, 12);
    EXPECT_EQ(read.DigestSigned, "AAEC");
    EXPECT_EQ(read.NotUploadReason, "");  // missing: the constructor's empty text
    // An explicit null overwrites the empty text, unlike a missing member.
    EXPECT_FALSE(Json::Read<SignResultBundle>(R"({"NotUploadReason":null})").NotUploadReason);
    EXPECT_EQ(
        Json::Write(error),
        R"({"Result":1,"StringMessage":"m","DigestSigned":null,"RuleId":0,"RecordId":0,"NotUploadReason":""})");
    EXPECT_EQ(SignMethodName(SignMethod::CLI), "CLI");
}

}  // namespace
}  // namespace tessra
