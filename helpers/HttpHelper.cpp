#include "helpers/HttpHelper.h"

#include <cerrno>
#include <filesystem>
#include <memory>

#include "helpers/Async.h"
#include "helpers/Environment.h"
#include "helpers/FileStream.h"
#include "helpers/Text.h"

namespace tessra {
namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
constexpr std::string_view kProxyProbeHost = "example.com";

// The charset parameter of a Content-Type, lower case, "" when none.
std::string CharsetOf(std::string_view contentType) {
    const std::string lower = AsciiLower(contentType);
    std::size_t pos = 0;
    while ((pos = lower.find(';', pos)) != std::string::npos) {
        ++pos;
        std::string_view param = AsciiTrim(std::string_view(lower).substr(pos));
        if (param.substr(0, 8) == "charset=") {
            std::string_view value = param.substr(8);
            value = value.substr(0, value.find(';'));
            value = AsciiTrim(value);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return std::string(value);
        }
    }
    return "";
}

// A reply body as text, by the charset the reply declares, UTF-8 otherwise.
std::string ReplyText(const HttpResult& r) {
    const std::string charset = CharsetOf(r.ReplyHeader("Content-Type").value_or(""));
    if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
        if (auto text = ConvertToUtf8(r.body, charset)) {
            return *text;
        }
    }
    return ToValidUtf8(r.body);
}

DownloadBytesResult DownloadBytes(const std::string& url) {
    HttpResult r = HttpHelper::GetInstance().Get(url, {}, HttpHelper::MemoryReplyLimit);
    if (!r.Replied()) {
        return {false, r.error, std::nullopt};
    }
    if (!r.Succeeded()) {
        return {false, ReplyText(r), std::nullopt};
    }
    return {true, "", Bytes(r.body.begin(), r.body.end())};
}

std::string Bracketed(HttpErrorKind kind, const std::string& message) {
    return "[" + std::string(HttpErrorKindName(kind)) + "] " + message;
}

OkErr DownloadFileNow(const std::string& url, const std::string& path, std::optional<std::uint64_t> maxBytes,
                      Redirects redirects) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) {
        return {false, Bracketed(HttpErrorKind::Argument, "the path has no folder: \"" + path + "\"")};
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return {false, Bracketed(HttpErrorKind::FileSystem,
                                 "cannot create " + folder.string() + ": " + ec.message())};
    }
    std::optional<FileStream> file;
    BodySink sink;
    sink.limit = maxBytes;
    sink.open = [&]() -> OkErr {
        try {
            file.emplace(path, FileMode::Create, FileAccess::Write, FileShare::None);
            return {true, ""};
        } catch (const std::exception& e) {
            return {false, e.what()};
        }
    };
    sink.write = [&](std::string_view chunk) -> OkErr {
        try {
            file->Write(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
            return {true, ""};
        } catch (const std::exception& e) {
            return {false, e.what()};
        }
    };
    HttpResult r = HttpHelper::GetInstance().GetToSink(url, {}, sink, redirects);
    if (file) {
        try {
            file->Close();
        } catch (const std::exception& e) {
            if (r.kind == HttpErrorKind::None) {
                return {false, Bracketed(HttpErrorKind::FileSystem, e.what())};
            }
        }
    }
    if (r.kind != HttpErrorKind::None) {
        return {false, r.Describe()};
    }
    return {true, ""};
}

// Whether a no_proxy list keeps host away from the proxy, as libcurl reads it.
bool ExcludedByNoProxy(std::string_view list, std::string_view host) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string entry = AsciiLower(AsciiTrim(list.substr(0, comma)));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry == "*") {
            return true;
        }
        if (!entry.empty() && entry.front() == '.') {
            entry.erase(0, 1);
        }
        if (entry.empty()) {
            continue;
        }
        if (host == entry ||
            (host.size() > entry.size() && host.substr(host.size() - entry.size()) == entry &&
             host[host.size() - entry.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

}  // namespace

CurlClient& HttpHelper::GetInstance() {
    return CurlClient::SystemProxyClient();
}

std::future<DownloadBytesResult> HttpHelper::DownloadBytesAsync(std::string url) {
    return OnWorker([url = std::move(url)] { return DownloadBytes(url); });
}

DownloadStringResult HttpHelper::DownloadString(const std::string& url) {
    DownloadBytesResult r = DownloadBytes(url);
    if (!r.ok) {
        return {false, r.err, std::nullopt};
    }
    const std::string_view bytes(reinterpret_cast<const char*>(r.data->data()), r.data->size());
    return {true, "", ToValidUtf8(bytes)};
}

std::future<DownloadStringResult> HttpHelper::DownloadStringAsync(std::string url) {
    return OnWorker([url = std::move(url)] { return DownloadString(url); });
}

std::future<DownloadFileResult> HttpHelper::DownloadFileAsync(std::string url, std::string path) {
    return OnWorker([url = std::move(url), path = std::move(path)]() -> DownloadFileResult {
        OkErr r = DownloadFileNow(url, path, std::nullopt, Redirects::Follow);
        return {r.ok, r.err};
    });
}

OkErr HttpHelper::DownloadFile(const std::string& url, const std::string& path,
                               std::optional<std::uint64_t> maxBytes, Redirects redirects) {
    return DownloadFileNow(url, path, maxBytes, redirects);
}

std::future<PostResult> HttpHelper::Post(std::string url, std::optional<std::vector<std::string>> key,
                                         std::optional<std::vector<std::string>> value, std::string body) {
    return OnWorker([url = std::move(url), key = std::move(key), value = std::move(value),
                     body = std::move(body)]() -> PostResult {
        const std::vector<std::string> none;
        const std::vector<std::string>& names = key && value ? *key : none;
        const std::vector<std::string>& values = key && value ? *value : none;
        if (names.size() != values.size()) {
            return {false, "args len != value len"};
        }
        HttpHeaders headers;
        for (std::size_t i = 0; i < names.size(); ++i) {
            headers.emplace_back(names[i], values[i]);
        }
        HttpResult r = GetInstance().Post(url, headers, body, kJsonContentType, MemoryReplyLimit);
        if (!r.Replied()) {
            return {false, r.error};
        }
        return {r.Succeeded(), ReplyText(r)};
    });
}

bool HttpHelper::ProxyEnabled() {
    if (!EnvironmentValue("http_proxy") && !EnvironmentValue("all_proxy") && !EnvironmentValue("ALL_PROXY")) {
        return false;
    }
    std::optional<std::string> noProxy = EnvironmentValue("no_proxy");
    if (!noProxy) {
        noProxy = EnvironmentValue("NO_PROXY");
    }
    return !noProxy || !ExcludedByNoProxy(*noProxy, kProxyProbeHost);
}

}  // namespace tessra
