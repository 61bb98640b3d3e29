/*
 * Checks what ApiHelper's operations send and how they read what comes back, with the fixture's
 * test server on the other end. A test sets the reply with Answer, runs the operation and waits on
 * its future, then reads the recorded request from server_. RequestsAndReplies runs a table of
 * operations against a set of replies, with Flatten turning the different result types into one
 * Outcome so that one set of checks fits them. The remaining tests cover results with rules of
 * their own: the password status, the token cut out of a reply, and the date headers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "helpers/Json.h"
#include "service/ApiHelper.h"
#include "tests/service/ServiceFixture.h"

namespace tessra::servicetest {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Any operation's result, flattened: its flag, its text and its value written as JSON.
struct Outcome {
    bool ok = false;
    std::string text;
    // Empty for the two-member results and also after a reply of null, so an empty value alone
    // does not mean failure.
    std::optional<std::string> value;
};

// The binding takes the result's members by position, as flag, text and value, so a result type
// with another number of members needs its own specialisation. The value is written back to JSON
// because its type differs from one operation to the next.
template <class R>
Outcome Flatten(std::future<R> f) {
    auto [ok, text, value] = f.get();
    return {ok, text, value ? std::optional<std::string>(Json::Write(*value)) : std::nullopt};
}
template <>
Outcome Flatten(std::future<OkData> f) {
    auto [ok, data] = f.get();
    return {ok, data, std::nullopt};
}
template <>
Outcome Flatten(std::future<OkMsg> f) {
    auto [ok, msg] = f.get();
    return {ok, msg, std::nullopt};
}

// How an operation treats a successful reply: Pair hands the body over as text whatever it holds,
// Record wants a JSON object and Array wants a JSON array.
enum class Reads { Pair, Record, Array };

// One operation with the exact request it must produce. call is a function so that the operation
// can run once for each reply; key comes last with a default, so rows name it just when the
// operation is passed a key of its own.
struct Case {
    const char* name;
    std::function<Outcome()> call;
    const char* action;
    Headers more;  // after X-Key and X-Action
    std::string body;
    Reads reads;
    const char* key = "k";
};

// The lambdas run after this function has returned, so they capture suspend and notice by value.
// The arguments are picked for their encoding: a space in "c 1" arrives as "c+1", a null text
// argument becomes an empty header, a null object becomes the body "null", and negative ids keep
// their sign. GetAllCerts is given a null key and must send an empty X-Key instead of falling back
// to "k". The admin rows expect X-Type to name the C++ type, as in "Cert" for AdminGetAll with
// Cert.
std::vector<Case> Cases() {
    UserSuspend suspend;
    suspend.Id = 3;
    Notification notice;
    notice.Id = 9;
    User named;
    named.Name = "新名字";
    const std::string a = "a";
    return {
        {"GetMyUserInfo",
         [] { return Flatten(ApiHelper::GetMyUserInfo()); },
         "get-user",
         {},
         "",
         Reads::Record},
        {"GetUserByCert",
         [] { return Flatten(ApiHelper::GetUserByCert("c 1", "lic")); },
         "get-user-by-cert",
         {{"X-Cert", "c+1"}},
         "",
         Reads::Array,
         "lic"},
        {"GetUserByGroup",
         [] { return Flatten(ApiHelper::GetUserByGroup(std::nullopt)); },
         "get-user-by-group",
         {{"X-Group", ""}},
         "",
         Reads::Array},
        {"SetUserName",
         [] { return Flatten(ApiHelper::SetUserName("新名字")); },
         "update-user-limit",
         {},
         Json::Write(named),
         Reads::Pair},
        {"SetPassword",
         [] { return Flatten(ApiHelper::SetPassword("old", std::nullopt)); },
         "set-password",
         {{"X-LastPwd", "old"}, {"X-NewPwd", ""}},
         "",
         Reads::Pair},
        {"VerifyPassword",
         [] { return Flatten(ApiHelper::VerifyPassword("p w")); },
         "verify-password",
         {{"X-Password", "p+w"}},
         "",
         Reads::Pair},
        {"GetMySuspend",
         [] { return Flatten(ApiHelper::GetMySuspend()); },
         "get-user-suspend",
         {},
         "",
         Reads::Array},
        {"ResumeUserSuspend_GeoLock",
         [] { return Flatten(ApiHelper::ResumeUserSuspend_GeoLock(-4, std::nullopt)); },
         "resume-user-suspend-geo-lock",
         {{"X-Id", "-4"}, {"X-Environment", ""}},
         "",
         Reads::Pair},
        {"CreateUpdateUserSuspend",
         [suspend] { return Flatten(ApiHelper::CreateUpdateUserSuspend(suspend)); },
         "create-update-user-suspend",
         {},
         Json::Write(suspend),
         Reads::Record},
        {"CreateUpdateUserSuspend null",
         [] { return Flatten(ApiHelper::CreateUpdateUserSuspend(std::nullopt)); },
         "create-update-user-suspend",
         {},
         "null",
         Reads::Record},
        {"GetMyContact",
         [] { return Flatten(ApiHelper::GetMyContact()); },
         "get-my-contact",
         {},
         "",
         Reads::Record},
        {"CreateUpdateUserContact",
         [] { return Flatten(ApiHelper::CreateUpdateUserContact(std::nullopt)); },
         "create-update-user-contact",
         {},
         "null",
         Reads::Record},
        {"GetTokenRowString",
         [] { return Flatten(ApiHelper::GetTokenRowString(-12)); },
         "tokenV3",
         {{"X-Cert", "-12"}},
         "",
         Reads::Pair},
        {"RequestRealName",
         [] { return Flatten(ApiHelper::RequestRealName()); },
         "request-real-name",
         {},
         "",
         Reads::Pair},
        {"GetMyRealNameInfo",
         [] { return Flatten(ApiHelper::GetMyRealNameInfo()); },
         "get-real-name",
         {},
         "",
         Reads::Record},
        {"GetMyWhiteList",
         [] { return Flatten(ApiHelper::GetMyWhiteList("w")); },
         "get-white-list",
         {},
         "",
         Reads::Array,
         "w"},
        {"GetMySignRecord",
         [] { return Flatten(ApiHelper::GetMySignRecord()); },
         "get-sign-record",
         {},
         "",
         Reads::Array},
        {"GetVtResultFromSignId",
         [] { return Flatten(ApiHelper::GetVtResultFromSignId(0)); },
         "get-vt-result",
         {{"X-SignId", "0"}},
         "",
         Reads::Array},
        {"GetNoticeV3", [] { return Flatten(ApiHelper::GetNoticeV3()); }, "notice-v3", {}, "", Reads::Array},
        {"NotificationDisableToMe",
         [notice] { return Flatten(ApiHelper::NotificationDisableToMe(notice)); },
         "update-notice",
         {{"X-Intent", "disable"}},
         Json::Write(notice),
         Reads::Pair},
        {"NotificationIncreaseView",
         [] { return Flatten(ApiHelper::NotificationIncreaseView(std::nullopt)); },
         "update-notice",
         {{"X-Intent", "inc_view"}},
         "null",
         Reads::Pair},
        {"GetMyCerts", [] { return Flatten(ApiHelper::GetMyCerts()); }, "get-my-cert", {}, "", Reads::Array},
        {"GetAllCerts",
         [] { return Flatten(ApiHelper::GetAllCerts(std::nullopt)); },
         "get-all-cert",
         {},
         "",
         Reads::Array,
         ""},
        {"AdminCreate",
         [suspend] { return Flatten(ApiHelper::AdminCreate(suspend)); },
         "admin-create",
         {{"X-Type", "UserSuspend"}},
         Json::Write(suspend),
         Reads::Record},
        {"AdminGetAll",
         [] { return Flatten(ApiHelper::AdminGetAll<Cert>()); },
         "admin-get-all",
         {{"X-Type", "Cert"}},
         "",
         Reads::Array},
        {"AdminGetById",
         [] { return Flatten(ApiHelper::AdminGetById<User>(42)); },
         "admin-get-by-id",
         {{"X-Type", "User"}, {"X-Id", "42"}},
         "",
         Reads::Record},
        {"AdminGetByUser",
         [] { return Flatten(ApiHelper::AdminGetByUser<SignRecord>(-1)); },
         "admin-get-by-user",
         {{"X-Type", "SignRecord"}, {"X-Id", "-1"}},
         "",
         Reads::Array},
        {"AdminUpdate",
         [notice] { return Flatten(ApiHelper::AdminUpdate(notice)); },
         "admin-update",
         {{"X-Type", "Notification"}},
         Json::Write(notice),
         Reads::Record},
    };
}

using ApiOperations = ServiceTest;

TEST_F(ApiOperations, RequestsAndReplies) {
    const std::string prefix(ApiHelper::ApiErrorPrefix);
    struct Reply {
        const char* name;
        int status;
        std::string body;
    };
    // Both JSON objects and arrays here hold Id 5, which the value check looks for. Each also
    // serves as the wrong shape for the other kind of operation: the array must fail where a
    // record is read, and the record where an array is read.
    const Reply replies[] = {
        {"record", 200, R"({"Id":5,"Notice":{"Id":5}})"},
        {"array", 200, R"([{"Id":5,"Notice":{"Id":5}},{"Id":6}])"},
        {"null", 200, "null"},
        {"refusal", 403, "拒绝 no"},
        {"unreadable", 200, "<html>"},
    };
    for (const Case& c : Cases()) {
        for (const Reply& reply : replies) {
            SCOPED_TRACE(std::string(c.name) + " / " + reply.name);
            Answer(reply.status, reply.body);
            // The server keeps its requests over the whole test, so the count before the call
            // shows that exactly one was added and that back() is that one.
            const std::size_t before = server_.RequestCount();
            const Outcome out = c.call();
            const auto requests = server_.Requests();
            ASSERT_EQ(requests.size(), before + 1);
            const auto& req = requests.back();
            Headers expected{{"X-Key", c.key}, {"X-Action", c.action}};
            expected.insert(expected.end(), c.more.begin(), c.more.end());
            EXPECT_EQ(XHeaders(req), expected);
            EXPECT_EQ(req.body, c.body);

            const std::string what = reply.name;
            // The order of the branches matters. A refusal looks the same for all kinds, so it
            // comes first; Pair comes before "null" because such an operation returns even "null"
            // or "<html>" as its text, which the later branches would count as wrong.
            if (what == "refusal") {
                EXPECT_FALSE(out.ok);
                EXPECT_EQ(out.text, reply.body);
                EXPECT_FALSE(out.value);
            } else if (c.reads == Reads::Pair) {
                EXPECT_TRUE(out.ok);
                EXPECT_EQ(out.text, reply.body);
            } else if (what == "null") {
                EXPECT_TRUE(out.ok);
                EXPECT_EQ(out.text, "");
                EXPECT_FALSE(out.value);
            } else if ((what == "record" && c.reads == Reads::Record) ||
                       (what == "array" && c.reads == Reads::Array)) {
                EXPECT_TRUE(out.ok) << out.text;
                EXPECT_EQ(out.text, "");
                ASSERT_TRUE(out.value);
                // Just a part of the JSON is compared, because the value was read into a type and
                // written out again and may carry other members.
                EXPECT_THAT(*out.value, testing::HasSubstr(R"("Id":5)"));
            } else {  // unreadable, or an object where an array belongs and the reverse
                EXPECT_FALSE(out.ok);
                EXPECT_THAT(out.text, testing::StartsWith(prefix));
                EXPECT_FALSE(out.value);
            }
        }
    }
}

// pwd_err_cnt is required and is converted leniently: "3" gives 3 and true gives 1, while null,
// "many" and 4294967296 (2 to the 32nd, too large for std::int32_t) fail. status may be missing or
// null, and the number 7 becomes "7", but an array fails. Member names are matched by exact case,
// so "Status" is ignored and "Pwd_Err_Cnt" counts as missing.
TEST_F(ApiOperations, PasswordStatus) {
    const std::string prefix(ApiHelper::ApiErrorPrefix);
    struct Case {
        std::string reply;
        bool ok;
        Text status;
        std::int32_t count;
    };
    const Case cases[] = {
        {R"({"status":"set","pwd_err_cnt":2})", true, "set", 2},
        {R"({"pwd_err_cnt":"3"})", true, std::nullopt, 3},
        {R"({"status":null,"pwd_err_cnt":true})", true, std::nullopt, 1},
        {R"({"status":7,"pwd_err_cnt":0})", true, "7", 0},
        {R"({"Status":"x","pwd_err_cnt":0})", true, std::nullopt, 0},
        {R"({"status":"set"})", false, "", 0},
        {R"({"status":"set","pwd_err_cnt":null})", false, "", 0},
        {R"({"status":"set","pwd_err_cnt":"many"})", false, "", 0},
        {R"({"status":"set","Pwd_Err_Cnt":1})", false, "", 0},
        {R"({"status":"set","pwd_err_cnt":4294967296})", false, "", 0},
        {R"({"status":[1],"pwd_err_cnt":1})", false, "", 0},
        {R"([])", false, "", 0},
    };
    for (const auto& c : cases) {
        Answer(200, c.reply);
        const auto r = ApiHelper::GetPasswordStatus().get();
        EXPECT_EQ(r.ok, c.ok) << c.reply;
        EXPECT_EQ(r.status, c.status) << c.reply;
        EXPECT_EQ(r.pwd_err_cnt, c.count) << c.reply;
        if (!c.ok) {
            EXPECT_THAT(r.err, testing::StartsWith(prefix)) << c.reply;
        }
    }
    // An HTTP error passes the body on as it came, without the prefix that marks an unreadable
    // reply.
    Answer(500, "busy");
    const auto refused = ApiHelper::GetPasswordStatus().get();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.err, "busy");
    EXPECT_EQ(refused.status, "");
    EXPECT_EQ(XHeaders(server_.Requests().back()), (Headers{{"X-Key", "k"}, {"X-Action", "get-pwd-status"}}));
}

// The token is the six UTF-16 code units after the first "===". In "===ab😀cdef" the emoji takes
// units 3 and 4, so c and d complete the six. In "===abcde😀" the cut falls inside the surrogate
// pair and the lone half comes out as U+FFFD. "===ab😀c" has five units and fails.
TEST_F(ApiOperations, Token) {
    const std::string prefix(ApiHelper::ApiErrorPrefix);
    struct Case {
        int status;
        std::string reply;
        bool ok;
        std::string data;  // "*" for the prefixed failure
    };
    // A reply without the marker has a message of its own that quotes it, and an HTTP error
    // returns the body whole even though it contains "===ABCDEF".
    const Case cases[] = {
        {200, "token===ABCDEFrest===ZZZZZZ", true, "ABCDEF"},
        {200, "===123456", true, "123456"},
        {200, "x===令牌六个字符", true, "令牌六个字符"},
        {200, "x===12345", false, "*"},
        // Six UTF-16 code units: a character beyond the BMP counts twice.
        {200, "===ab😀cdef", true, "ab😀cd"},
        {200, "===abcd😀", true, "abcd😀"},
        {200, "===abcde😀", true, "abcde\uFFFD"},
        {200, "===ab😀c", false, "*"},
        {200, "no marker", false, "提取 Token 失败，服务器响应:no marker"},
        {401, "===ABCDEF", false, "===ABCDEF"},
    };
    for (const auto& c : cases) {
        Answer(c.status, c.reply);
        const auto r = ApiHelper::GetToken(-7).get();
        EXPECT_EQ(r.ok, c.ok) << c.reply;
        if (c.data == "*") {
            EXPECT_THAT(r.data, testing::StartsWith(prefix)) << c.reply;
        } else {
            EXPECT_EQ(r.data, c.data) << c.reply;
        }
    }
    EXPECT_EQ(XHeaders(server_.Requests().back()),
              (Headers{{"X-Key", "k"}, {"X-Action", "tokenV3"}, {"X-Cert", "-7"}}));
}

TEST_F(ApiOperations, DateHeaders) {
    // The last argument leaves no trace in the header, whose text stops at whole seconds.
    const DateTime t = DateTime::FromParts(2024, 3, 7, 14, 5, 9, 7'500'000);
    // Only the requests are looked at.
    (void)ApiHelper::GetMySignRecord(t, std::nullopt).get();
    (void)ApiHelper::GetMySignRecord(std::nullopt, t).get();
    // Without an end date the operation uses the current time. The second can turn over during the
    // call, so the clock is read on both sides and the header must match one of the readings.
    const std::string before = ApiHelper::DateHeaderText(DateTime::Now());
    (void)ApiHelper::GetVtResultByDate(t).get();
    const std::string after = ApiHelper::DateHeaderText(DateTime::Now());
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // Dates go as month/day/year and are URL-encoded with lower-case hex and "+" for the space:
    // 03/07/2024 14:05:09 is 7 March. A missing end becomes the last second of the year 9999, a
    // missing start the first of the year 1.
    EXPECT_EQ(XHeaders(requests[0]), (Headers{{"X-Key", "k"},
                                              {"X-Action", "get-sign-record"},
                                              {"X-Date-From", "03%2f07%2f2024+14%3a05%3a09"},
                                              {"X-Date-End", "12%2f31%2f9999+23%3a59%3a59"}}));
    EXPECT_EQ(XHeaders(requests[1])[2],
              (std::pair<std::string, std::string>{"X-Date-From", "01%2f01%2f0001+00%3a00%3a00"}));
    EXPECT_EQ(XHeaders(requests[2])[2].second, "03%2f07%2f2024+14%3a05%3a09");
    const std::string end = XHeaders(requests[2])[3].second;
    EXPECT_TRUE(end == ApiHelper::UrlEncode(before) || end == ApiHelper::UrlEncode(after)) << end;
}

}  // namespace
}  // namespace tessra::servicetest
