#include "service/ApiHelper.h"

#include <cstdio>

#include "helpers/Async.h"
#include "helpers/CurlClient.h"
#include "helpers/Text.h"
#include "helpers/UrlHelper.h"
#include "helpers/Ver.h"
#include "service/CommonLinks.h"

namespace tessra {

namespace {

// All of the client's state is set up together on its first use (in the program, the banner
// reading Ver), so the address is the built-in one even when the remote configuration changes
// CommonLinks before the first request; later changes reach the client only through Init.
struct State {
    std::string license;
    std::string apiUrl = CommonLinks::ApiUrl();
    std::string ver = Ver::GetAssemblyVersion().ToString();
};

// A function-local static is built once, even if several threads arrive together, and the
// references handed out stay valid until static destruction.
State& TheState() {
    static State state;
    return state;
}

}  // namespace

std::string& ApiHelper::License() {
    return TheState().license;
}

std::string& ApiHelper::ApiUrl() {
    return TheState().apiUrl;
}

const std::string& ApiHelper::Ver() {
    return TheState().ver;
}

// An empty address keeps the current one, but the license is replaced even by an empty text. The
// writes take no lock, so this must finish before other threads send.
void ApiHelper::Init(const std::string& license, const std::string& apiUrl) {
    License() = license;
    if (!apiUrl.empty()) {
        ApiUrl() = apiUrl;
    }
    if (LocalDebug) {
        ApiUrl() = LocalDebugUrl;
    }
}

std::string ApiHelper::UrlEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // A plain char may be signed; without the cast a byte such as 0xC3 could turn negative and
        // index outside kHex. As unsigned, 0xC3 gives the digits 12 and 3, so "é" (C3 A9) becomes
        // "%c3%a9".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '!' || c == '*' || c == '(' || c == ')') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string ApiHelper::DateHeaderText(const DateTime& dt) {
    char buf[32];
    // A four-digit year gives 19 characters, which fits the buffer, and n leaves out the
    // terminator. 5 March 2024, 07:08:09 becomes "03/05/2024 07:08:09".
    const int n = std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", dt.Month(), dt.Day(),
                                dt.Year(), dt.Hour(), dt.Minute(), dt.Second());
    return std::string(buf, static_cast<std::size_t>(n));
}

CurlClient& ApiHelper::GetInstance() {
    return CurlClient::DirectClient();
}

std::string ApiHelper::ReplyText(const HttpResult& reply) {
    if (!AsciiTrim(reply.body, " \t\r\n").empty()) {
        return reply.body;
    }
    std::string status = "HTTP " + std::to_string(reply.status);
    if (!reply.reason.empty()) {
        status += " " + reply.reason;
    }
    return status + ": empty reply";
}

namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// Pairs the two lists; nullopt when their lengths differ. An absent list counts as empty.
std::optional<HttpHeaders> Pair(const std::optional<std::vector<std::string>>& key,
                                const std::optional<std::vector<Text>>& value, bool encode) {
    if (!key || !value) {
        return HttpHeaders{};
    }
    if (key->size() != value->size()) {
        return std::nullopt;
    }
    HttpHeaders headers;
    headers.reserve(key->size());
    for (std::size_t i = 0; i < key->size(); ++i) {
        const std::string v = (*value)[i].value_or(std::string());
        headers.emplace_back((*key)[i], encode ? ApiHelper::UrlEncode(v) : v);
    }
    return headers;
}

}  // namespace

std::optional<std::string> ApiHelper::RefusedAddress(std::string_view url) {
    if (LocalDebug) {
        return std::nullopt;
    }
    return UrlHelper::RefusedAddress(url);
}

OkData ApiHelper::PostNow(const std::string& url, const std::optional<std::vector<std::string>>& key,
                          const std::optional<std::vector<Text>>& value, const std::string& body,
                          std::size_t replyLimit) {
    const auto headers = Pair(key, value, true);
    if (!headers) {
        return {false, "args len != value len"};
    }
    if (auto refused = RefusedAddress(url)) {
        return {false, *refused};
    }
    const HttpResult r =
        GetInstance().Post(url, *headers, body, kJsonType, replyLimit, Redirects::SameOrigin);
    if (!r.Replied()) {
        return {false, r.error};
    }
    if (!r.Succeeded()) {
        return {false, ReplyText(r)};
    }
    return {true, r.body};
}

BytesResult ApiHelper::PostBytesNow(const std::string& url,
                                    const std::optional<std::vector<std::string>>& key,
                                    const std::optional<std::vector<Text>>& value, const std::string& body) {
    const auto headers = Pair(key, value, false);
    if (!headers) {
        return {false, "args len != value len", std::nullopt};
    }
    if (auto refused = RefusedAddress(url)) {
        return {false, *refused, std::nullopt};
    }
    const HttpResult r =
        GetInstance().Post(url, *headers, body, kJsonType, ReplyLimit, Redirects::SameOrigin);
    if (!r.Replied()) {
        return {false, r.error, std::nullopt};
    }
    if (!r.Succeeded()) {
        return {false, ReplyText(r), std::nullopt};
    }
    return {true, std::string(), Bytes(r.body.begin(), r.body.end())};
}

std::future<OkData> ApiHelper::Post(const std::string& url,
                                    const std::optional<std::vector<std::string>>& key,
                                    const std::optional<std::vector<Text>>& value, const std::string& body) {
    // Capturing by value copies what the reference parameters refer to, so the caller's strings
    // and lists may go away before the worker runs. The reply limit is PostNow's default.
    return OnWorker([=] { return PostNow(url, key, value, body); });
}

std::future<BytesResult> ApiHelper::PostBytes(const std::string& url,
                                              const std::optional<std::vector<std::string>>& key,
                                              const std::optional<std::vector<Text>>& value,
                                              const std::string& body) {
    return OnWorker([=] { return PostBytesNow(url, key, value, body); });
}

std::string ApiHelper::Prefixed(const std::exception& e) {
    return std::string(ApiErrorPrefix) + e.what();
}

Text ApiHelper::ResolveKey(const Text& license) {
    // Only the empty text means "the client's key"; a null key goes out as an empty header.
    return license && license->empty() ? Text(License()) : license;
}

OkData ApiHelper::Send(const Call& call, std::size_t replyLimit) {
    // Both lists start with two entries, so the length check in Pair really compares the
    // operation's own lists: two names with one value give 4 against 3, and nothing is sent.
    std::vector<std::string> names{"X-Key", "X-Action"};
    std::vector<Text> values{ResolveKey(call.license), call.action};
    names.insert(names.end(), call.names.begin(), call.names.end());
    values.insert(values.end(), call.values.begin(), call.values.end());
    return PostNow(ApiUrl(), names, values, call.body, replyLimit);
}

HttpResult ApiHelper::SendStream(const Call& call, const BodySource& body, const BodySink& sink,
                                 std::size_t replyLimit) {
    std::vector<std::string> names{"X-Key", "X-Action"};
    std::vector<Text> values{ResolveKey(call.license), call.action};
    names.insert(names.end(), call.names.begin(), call.names.end());
    values.insert(values.end(), call.values.begin(), call.values.end());
    const auto headers = Pair(names, values, true);
    if (!headers) {
        HttpResult r;
        r.kind = HttpErrorKind::Argument;
        r.error = "args len != value len";
        return r;
    }
    const std::string url = ApiUrl();
    if (auto refused = RefusedAddress(url)) {
        HttpResult r;
        r.kind = HttpErrorKind::Argument;
        r.error = std::move(*refused);
        return r;
    }
    return GetInstance().PostStreamToSink(url, *headers, body, kJsonType, sink, replyLimit,
                                          Redirects::SameOrigin);
}

}  // namespace tessra
