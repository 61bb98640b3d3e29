// Account operations: the user record, name, password, suspensions, contact, token, real name.

#include <charconv>
#include <cmath>
#include <limits>

#include "helpers/Async.h"
#include "helpers/Json.h"
#include "helpers/Text.h"
#include "service/ApiHelper.h"

namespace tessra {
namespace {

constexpr std::string_view kTokenMarker = "===";
constexpr std::size_t kTokenLength = 6;  // UTF-16 code units

// The text of a primitive JSON value, as the password status reads "status".
Text PrimitiveText(const boost::json::value* v) {
    // An absent member and a JSON null both give a null text, which is an accepted answer and not
    // an error.
    if (v == nullptr || v->is_null()) {
        return std::nullopt;
    }
    if (v->is_string()) {
        return std::string(v->get_string().data(), v->get_string().size());
    }
    if (v->is_bool()) {
        return v->get_bool() ? "true" : "false";
    }
    if (v->is_int64()) {
        return std::to_string(v->get_int64());
    }
    if (v->is_uint64()) {
        return std::to_string(v->get_uint64());
    }
    if (v->is_double()) {
        // to_chars writes the shortest form that reads back as the same double, well within 64
        // characters, and adds no terminator, so r.ptr marks the end.
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, v->get_double());
        return std::string(buf, r.ptr);
    }
    throw JsonError("\"status\" is not a primitive value");
}

// Reads the error count from several JSON forms: 3, 3.0 and "3" give 3, and true gives 1. A
// missing or null value, 3.5 and 2147483648 throw, so nothing is rounded or wrapped.
std::int32_t ToInt32(const boost::json::value* v) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    const auto fail = [] { return JsonError("\"pwd_err_cnt\" is not a 32-bit integer"); };
    if (v == nullptr || v->is_null()) {
        throw JsonError("\"pwd_err_cnt\" is missing");
    }
    if (v->is_bool()) {
        return v->get_bool() ? 1 : 0;
    }
    if (v->is_int64() && v->get_int64() >= lo && v->get_int64() <= hi) {
        return static_cast<std::int32_t>(v->get_int64());
    }
    // The range is tested before the cast because converting a double that does not fit int32_t is
    // undefined behaviour. Both limits are exact as doubles.
    if (v->is_double() && std::trunc(v->get_double()) == v->get_double() && v->get_double() >= lo &&
        v->get_double() <= hi) {
        return static_cast<std::int32_t>(v->get_double());
    }
    if (v->is_string()) {
        std::string_view s(v->get_string().data(), v->get_string().size());
        s = AsciiTrim(s, " \t\r\n");
        if (s.empty()) {
            throw fail();
        }
        if (!s.empty() && s.front() == '+') {
            s.remove_prefix(1);
        }
        std::int32_t n = 0;
        const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
        // Both tests matter: "12x" stops early with no error code, while "2147483648" sets an
        // error code although every digit was consumed. Either way control falls to the throw
        // below.
        if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
            return n;
        }
    }
    throw fail();
}

}  // namespace

// The Call fields go in by position: license, action, header names, header values, body. The
// lambda holds its own copy of the license, since the work may outlive this call. The other typed
// reads below have the same shape.
std::future<UserReply> ApiHelper::GetMyUserInfo(Text license) {
    return OnWorker([license] {
        auto r = SendAndRead<User>({license, "get-user", {}, {}, {}});
        return UserReply{r.ok, std::move(r.err), std::move(r.value)};
    });
}

std::future<UsersReply> ApiHelper::GetUserByCert(Text cert, Text license) {
    return OnWorker([cert, license] {
        auto r = SendAndRead<std::vector<User>>({license, "get-user-by-cert", {"X-Cert"}, {cert}, {}});
        return UsersReply{r.ok, std::move(r.err), std::move(r.value)};
    });
}

std::future<UsersReply> ApiHelper::GetUserByGroup(Text group, Text license) {
    return OnWorker([group, license] {
        auto r = SendAndRead<std::vector<User>>({license, "get-user-by-group", {"X-Group"}, {group}, {}});
        return UsersReply{r.ok, std::move(r.err), std::move(r.value)};
    });
}

std::future<OkData> ApiHelper::SetUserName(Text name, Text license) {
    return OnWorker([name, license] {
        User user;
        // The name travels in the body, as a User whose other members keep their defaults, rather
        // than in a header.
        user.Name = name;
        return SendRecord({license, "update-user-limit", {}, {}, {}}, user);
    });
}

std::future<PasswordStatusReply> ApiHelper::GetPasswordStatus(Text license) {
    return OnWorker([license] {
        // Send is used directly because two members are picked out by hand below. On failure data
        // already holds the message to report.
        auto [ok, data] = Send({license, "get-pwd-status", {}, {}, {}});
        if (!ok) {
            return PasswordStatusReply{false, std::move(data), std::string(), 0};
        }
        try {
            const boost::json::value v = Json::Parse(data);
            if (!v.is_object()) {
                throw JsonError("the password status is not a JSON object");
            }
            // Exact names only: "Status" is not "status".
            Text status = PrimitiveText(v.get_object().if_contains("status"));
            // The count is required while the status is not: {"pwd_err_cnt": 2} succeeds with a
            // null status, but {"status": "ok"} alone fails.
            const std::int32_t count = ToInt32(v.get_object().if_contains("pwd_err_cnt"));
            return PasswordStatusReply{true, std::string(), std::move(status), count};
        } catch (const std::exception& e) {
            return PasswordStatusReply{false, Prefixed(e), std::string(), 0};
        }
    });
}

// Both passwords travel as headers, and the way through Send and PostNow encodes them: a space
// goes out as "+" and each non-ASCII byte as a percent code.
std::future<OkData> ApiHelper::SetPassword(Text lastPwd, Text newPwd, Text license) {
    return OnWorker([lastPwd, newPwd, license] {
        return Send({license, "set-password", {"X-LastPwd", "X-NewPwd"}, {lastPwd, newPwd}, {}});
    });
}

std::future<OkData> ApiHelper::VerifyPassword(Text password, Text license) {
    return OnWorker([password, license] {
        return Send({license, "verify-password", {"X-Password"}, {password}, {}});
    });
}

std::future<SuspendsReply> ApiHelper::GetMySuspend(Text license) {
    return OnWorker([license] {
        auto r = SendAndRead<std::vector<UserSuspend>>({license, "get-user-suspend", {}, {}, {}});
        return SuspendsReply{r.ok, std::move(r.err), std::move(r.value)};
    });
}

std::future<OkData> ApiHelper::ResumeUserSuspend_GeoLock(std::int32_t id, Text env, Text license) {
    return OnWorker([id, env, license] {
        return Send({license,
                     "resume-user-suspend-geo-lock",
                     {"X-Id", "X-Environment"},
                     {std::to_string(id), env.value_or(std::string())},
                     {}});
    });
}

// The optional is copied into the lambda, and the reply is read as the same record type, so the
// caller receives the record as the service returned it.
std::future<SuspendReply> ApiHelper::CreateUpdateUserSuspend(const std::optional<UserSuspend>& item,
                                                             Text license) {
    return OnWorker([item, license] {
        auto r = SendRecordAndRead<UserSuspend>({license, "create-update-user-suspend", {}, {}, {}}, item);
        return SuspendReply{r.ok, std::move(r.err), std::move(r.value)};
    });
}

std::future<ContactReply> ApiHelper::GetMyContact(Text license) {
    return OnWorker([license] {
        auto r = SendAndRead<UserContact>({license, "get-my-contact", {}, {}, {}});
        return ContactReply{r.ok, std::move(r.err), std::move(r.value)};
    });
}

std::future<ContactReply> ApiHelper::CreateUpdateUserContact(const std::optional<UserContact>& item,
                                                             Text license) {
    return OnWorker([item, license] {
        auto r = SendRecordAndRead<UserContact>({license, "create-update-user-contact", {}, {}, {}}, item);
        return ContactReply{r.ok, std::move(r.err), std::move(r.value)};
    });
}

// Returns the reply uncut, whereas GetToken sends the same request and extracts the token.
std::future<OkData> ApiHelper::GetTokenRowString(std::int32_t cert, Text license) {
    return OnWorker([cert, license] {
        return Send({license, "tokenV3", {"X-Cert"}, {std::to_string(cert)}, {}});
    });
}

std::future<OkData> ApiHelper::GetToken(std::int32_t cert, Text license) {
    return OnWorker([cert, license] {
        auto [ok, data] = Send({license, "tokenV3", {"X-Cert"}, {std::to_string(cert)}, {}});
        if (!ok) {
            return OkData{false, std::move(data)};
        }
        // In the reply "ab===123456xyz" the first marker is at 2, the text from 5 on is taken, and
        // six units of it give "123456".
        const std::size_t at = data.find(kTokenMarker);
        // Past this check at plus the marker's length cannot exceed the reply's length, so the
        // substr below cannot throw; a reply that ends with the marker leaves an empty view.
        if (at == std::string::npos) {
            return OkData{false, "提取 Token 失败，服务器响应:" + data};
        }
        // Six UTF-16 code units, as the service counts them.
        std::optional<std::string> token =
            Utf16Prefix(std::string_view(data).substr(at + kTokenMarker.size()), kTokenLength);
        if (!token) {
            // No exception is involved here, so the prefix is added by hand instead of through
            // Prefixed.
            return OkData{false,
                          std::string(ApiErrorPrefix) + "fewer than six characters follow the token marker"};
        }
        return OkData{true, std::move(*token)};
    });
}

// The empty text, not a null one, makes ResolveKey put in the client's own key; unlike
// GetMyRealNameInfo, there is no parameter for another.
std::future<OkData> ApiHelper::RequestRealName() {
    return OnWorker([] { return Send({std::string(), "request-real-name", {}, {}, {}}); });
}

std::future<RealNameReply> ApiHelper::GetMyRealNameInfo(Text license) {
    return OnWorker([license] {
        auto r = SendAndRead<UserRealName>({license, "get-real-name", {}, {}, {}});
        return RealNameReply{r.ok, std::move(r.err), std::move(r.value)};
    });
}

}  // namespace tessra
