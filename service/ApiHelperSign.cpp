// The operations on the road of a signing run: the request, the record update, the upload and
// the two downloads.

#include <exception>
#include <memory>
#include <string_view>

#include "helpers/Async.h"
#include "helpers/CurlClient.h"
#include "helpers/HttpHelper.h"
#include "helpers/Json.h"
#include "helpers/Text.h"
#include "service/ApiHelper.h"
#include "service/CommonValue.h"
#include "service/SignRequestBody.h"
#include "service/SignResultReader.h"

namespace tessra {
namespace {

constexpr float kUploadProgress = 50;

}  // namespace

std::future<SignResultReply> ApiHelper::SignSingleFileDigestV3(SignRequestBundle& bundle, Text license) {
    // The request works on its own copy, so the caller need not keep the bundle alive; the code,
    // computed once into that copy before the call returns, goes into the caller's bundle too.
    const auto request = std::make_shared<SignRequestBundle>(bundle);
    std::future<SignResultReply> reply = SignSingleFileDigestV3(request, license);
    bundle.CheckCode = request->CheckCode;
    return reply;
}

std::future<SignResultReply> ApiHelper::SignSingleFileDigestV3(std::shared_ptr<SignRequestBundle> bundle,
                                                               Text license, std::string signedFolder) {
    try {
        bundle->CheckCode = bundle->CalculateCheckCode();
    } catch (const std::exception& e) {
        return Ready(SignResultReply{false, Prefixed(e), std::nullopt});
    }
    return OnWorker([request = std::move(bundle), license, folder = std::move(signedFolder)]() mutable {
        const Call call{license, "signV3", {"X-Version"}, {Ver()}, {}};
        // The reply is read as it arrives; the signed data goes to its file on the way.
        SignResultReader reader(folder);
        std::exception_ptr readFailure;
        bool blank = true;  // nothing but white space has come so far
        BodySink sink;
        // A reply that cannot be read is still taken in up to its limit, as a reply read whole
        // is: one that is too long fails as such, whatever it holds.
        sink.write = [&reader, &readFailure, &blank](std::string_view chunk) -> OkErr {
            blank = blank && AsciiTrim(chunk, " \t\r\n").empty();
            if (!readFailure) {
                try {
                    reader.Write(chunk);
                } catch (...) {
                    readFailure = std::current_exception();
                }
            }
            return {true, ""};
        };
        HttpResult r;
        {
            // The body is encrypted and encoded while it is sent; the bundle goes with it.
            std::unique_ptr<SignRequestBody> body;
            try {
                body = std::make_unique<SignRequestBody>(std::move(request), CommonValue::BundleEncryptKey(),
                                                         CommonValue::BundleEncryptIV());
            } catch (const std::exception& e) {
                return SignResultReply{false, Prefixed(e), std::nullopt};
            }
            const std::size_t limit = SignReplyLimit(body->Size());
            sink.limit = limit;
            r = SendStream(call, body->Source(), sink, limit);
        }
        std::optional<SignResultBundle> answer;
        if (!r.Replied()) {
            return SignResultReply{false, std::move(r.error), std::nullopt};
        }
        if (!r.Succeeded()) {
            return SignResultReply{false, ReplyText(r), std::nullopt};
        }
        if (blank) {
            // The JSON reader's own complaint would not say that nothing came.
            return SignResultReply{false, std::string(ApiErrorPrefix) + ReplyText(r), std::nullopt};
        }
        try {
            if (readFailure) {
                std::rethrow_exception(readFailure);
            }
            answer = reader.Finish();
        } catch (const std::exception& e) {
            return SignResultReply{false, Prefixed(e), std::nullopt};
        }
        if (!answer) {
            // A bare null would leave the caller with a success and nothing to act on.
            return SignResultReply{false, std::string(ApiErrorPrefix) + "the reply holds no signing result",
                                   std::nullopt};
        }
        return SignResultReply{true, std::string(), std::move(answer)};
    });
}

std::future<OkMsg> ApiHelper::UpdateSignRecordLimit(const SignRecord& record, Text license) {
    return OnWorker([record, license] {
        auto [ok, data] =
            SendRecord({license, "update-sign-record-limit", {}, {}, {}}, record, SmallReplyLimit);
        return OkMsg{ok, std::move(data)};
    });
}

std::future<OkMsg> ApiHelper::UploadFileV3(std::istream* stream, std::int32_t record_id,
                                           std::function<void(float)> OnProgressChange, Text license) {
    return OnWorker([stream, record_id, progress = std::move(OnProgressChange), license] {
        const auto failed = [](const std::string& message) {
            return OkMsg{false, "\n上传文件发生异常，调试信息：" + message + "\n"};
        };
        const HttpHeaders headers{{"X-Key", ResolveKey(license).value_or(std::string())},
                                  {"X-Action", "upload"},
                                  {"X-Version", Ver()},
                                  {"X-RecordId", std::to_string(record_id)}};
        try {
            // A client of its own: a large file may take far longer than the shared 600 s.
            CurlClient client({ProxyMode::Direct, CurlClient::kUploadTimeout});
            if (progress) {
                progress(kUploadProgress);
            }
            if (stream == nullptr) {
                return failed("no file stream to upload");
            }
            // A stream that failed short of its end (a file that could not be opened, an earlier
            // read error) would otherwise go out as an empty file and be reported as uploaded.
            if (stream->fail() && !stream->eof()) {
                return failed("the file stream cannot be read");
            }
            if (auto refused = RefusedAddress(ApiUrl())) {
                return failed(*refused);
            }
            const HttpResult r =
                client.PostStream(ApiUrl(), headers, BodySource::FromStream(*stream),
                                  "application/octet-stream", SmallReplyLimit, Redirects::SameOrigin);
            if (!r.Replied()) {
                return failed(r.error);
            }
            return r.Succeeded() ? OkMsg{true, r.body} : OkMsg{false, ReplyText(r)};
        } catch (const std::exception& e) {
            return failed(e.what());
        }
    });
}

std::future<BytesResult> ApiHelper::DownloadFile(const std::string& file_name, Text license) {
    return OnWorker([file_name, license] {
        try {
            return PostBytesNow(ApiUrl(), std::vector<std::string>{"X-Key", "X-Action"},
                                std::vector<Text>{ResolveKey(license), "download"}, file_name);
        } catch (const std::exception& e) {
            return BytesResult{false, "\n下载文件发生异常，\n调试信息：" + std::string(e.what()) + "\n",
                               std::nullopt};
        }
    });
}

std::future<OkMsg> ApiHelper::DownloadFile(const std::string& server, const std::string& link,
                                           const std::string& full_name) {
    return OnWorker([server, link, full_name] {
        try {
            if (auto refused = RefusedAddress(server)) {
                return OkMsg{false, "下载文件失败：" + *refused + "\n"};
            }
            // The key is encoded so that a "&" or "#" in it cannot change the request; plain
            // keys travel unchanged.
            const std::string url = server + "?key=" + UrlEncode(License()) + "&a=download&link=" + link;
            // The address holds the key: it may be redirected within its host only.
            const OkErr r = HttpHelper::DownloadFile(url, full_name, std::nullopt, Redirects::SameOrigin);
            if (r.ok) {
                return OkMsg{true, std::string()};
            }
            return OkMsg{false, "下载文件失败：" + r.err + "\n"};
        } catch (const std::exception& e) {
            return OkMsg{false, std::string(ApiErrorPrefix) + e.what() + "\n"};
        }
    });
}

}  // namespace tessra
