#pragma once

// The helper library's small HTTP client: downloads to memory, to text or to a file, a generic
// POST with headers, and whether the system proxy is in use. It sends through the process-wide
// CurlClient that follows the system's proxy settings (http_proxy, https_proxy, no_proxy), with
// a time-out of 600 seconds. A reply read into memory holds at most MemoryReplyLimit bytes; a
// longer one fails with "the reply is longer than 16777216 bytes". Nothing here raises: every
// failure is a result with ok false.

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "helpers/CurlClient.h"
#include "helpers/Result.h"

namespace tessra {

struct [[nodiscard]] DownloadBytesResult {
    bool ok = false;
    std::string err;
    std::optional<Bytes> data;
};

struct [[nodiscard]] DownloadStringResult {
    bool ok = false;
    std::string err;
    std::optional<std::string> data;
};

struct [[nodiscard]] DownloadFileResult {
    bool ok = false;
    std::string msg;
};

struct [[nodiscard]] PostResult {
    bool ok = false;
    std::string data;  // the reply text, or the error's message
};

class HttpHelper {
  public:
    static constexpr std::size_t MemoryReplyLimit = 16 * 1024 * 1024;

    // The one client of this class, created on first use and kept for the process.
    static CurlClient& GetInstance();

    // GET into memory. A 2xx reply gives its bytes; another status (false, the reply body as text
    // in its declared charset, UTF-8 otherwise); no reply (false, the error's message).
    static std::future<DownloadBytesResult> DownloadBytesAsync(std::string url);
    // As DownloadBytesAsync, the bytes decoded as UTF-8 (invalid sequences become U+FFFD, a
    // byte-order mark stays).
    static std::future<DownloadStringResult> DownloadStringAsync(std::string url);
    // DownloadStringAsync on the calling thread; for worker threads.
    static DownloadStringResult DownloadString(const std::string& url);
    // GET streamed into the file at path: its folders are created, the file is opened (created or
    // truncated, held exclusively) only once a 2xx status has arrived, so a refused download
    // leaves no file; a transfer that breaks leaves what had arrived. Failures read
    // "[Kind] message" with the kinds of CurlClient ("[HttpStatus] HTTP 500 Internal Server Error").
    // The 600 s bound the wait for the reply's headers; the body may then take as long as it
    // keeps flowing, at 1 KiB/s or more over each minute.
    static std::future<DownloadFileResult> DownloadFileAsync(std::string url, std::string path);
    // DownloadFileAsync on the calling thread; for worker threads. With maxBytes the transfer
    // stops with "[Size] ..." as soon as the body would pass that length. An address that
    // carries the access key is downloaded with Redirects::SameOrigin.
    static OkErr DownloadFile(const std::string& url, const std::string& path,
                              std::optional<std::uint64_t> maxBytes = std::nullopt,
                              Redirects redirects = Redirects::Follow);
    // POST with the header names in key and values in value, in order and unchanged. A non-empty
    // body goes as "application/json; charset=utf-8", an empty one as no content at all. Absent
    // lists count as empty; lists of different lengths give (false, "args len != value len") and
    // send nothing. Result: (status is 2xx, reply text), or (false, the error's message).
    static std::future<PostResult> Post(std::string url, std::optional<std::vector<std::string>> key,
                                        std::optional<std::vector<std::string>> value, std::string body = "");
    // Whether the system proxy settings send a plain-HTTP request for http://example.com/ through
    // a proxy: http_proxy (else all_proxy) set and example.com not excluded by no_proxy.
    static bool ProxyEnabled();
};

}  // namespace tessra
