#pragma once

// The one libcurl layer of the program. Every HTTP user (the helper library, the service
// transport, the upload, the log sink) sends through a CurlClient:
//
//     auto& client = CurlClient::SystemProxyClient();      // or DirectClient()
//     HttpResult r = client.Post(url, {{"X-Key", key}, {"X-Action", "get-user"}}, body,
//                                "application/json; charset=utf-8");
//     if (!r.Replied()) { ... r.Describe() is "[Connect] Failed to connect to ..." ... }
//     else if (r.Succeeded()) { ... r.body ... } else { ... r.status, r.body ... }
//
// What every request gets, whatever the client:
// - TLS verification is always on (peer and host name). The trust store is the system's, or the
//   PEM file named by the environment variable SSL_CERT_FILE when it is set and not empty (read at
//   each request); there is no way to turn verification off.
// - Redirects are followed as a browser does (at most 20; a POST turns into a GET on 301, 302 and
//   303 and is resent on 307 and 308), but never from HTTPS to plain HTTP: such a redirect is
//   refused as a status failure. A request made with Redirects::SameOrigin follows a redirect
//   only to its own scheme, host and port; any other is refused the same way, before anything
//   goes to the target, with the target (without its query) in the message.
// - Request headers go out in the order given, after libcurl's own (Host, Accept, Content-Length).
//   A header with an empty value is sent empty. A name that is not an HTTP token or a value
//   holding CR, LF or NUL is refused as an Argument failure before anything is sent.
// - A POST without content carries no Content-Type; libcurl's "Expect: 100-continue" is never
//   sent.
// - Nothing the server sends grows without a bound: a reply read into memory may hold at most
//   the client's reply limit (or the one the call gives), a streamed body at most its sink's
//   limit, and the reply headers at most 256 KiB; past that the request fails with kind Size.
//
// Connections: each client keeps idle easy handles (with their open connections) in a small pool
// and hands the most recently used one to the next request, so sequential GETs to one host
// reuse one connection and concurrent requests each get their own; a handle whose transfer
// failed is closed instead, since libcurl may refuse options on it later. A POST always opens a
// connection of its own and closes it after the reply, so that it is sent at most once: a server
// that closes the connection without answering fails it with kind Connect, and it is not resent
// (a reused connection would make libcurl resend it). DNS results and TLS sessions are shared
// between the handles of a client, so such a connection resumes the TLS session. A client is safe
// to use from many threads at once; no lock is held while a request is in flight.
//
// Nothing here raises: every failure is an HttpResult whose kind says what went wrong.

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/Result.h"

namespace tessra {

// Request or reply headers, (name, value) in wire order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Why a request produced no usable reply. None means a reply arrived (with any status).
enum class HttpErrorKind {
    None,
    HttpStatus,  // a refused status where only 2xx is usable (streamed GET), a refused redirect
    Connect,     // name resolution, connection, a connection that broke or a truncated reply
    Timeout,     // the client's time-out, or a stalled stream
    Tls,         // handshake or certificate verification
    FileSystem,  // the body sink or source failed (writing the file, reading the upload)
    Argument,    // a malformed address, an unsupported scheme, a bad header
    Size,        // the reply (headers or body) is longer than the request allows
};

// The short fixed name of a kind: "HttpStatus", "Connect", "Timeout", "Tls", "FileSystem",
// "Argument", "Size" ("" for None).
std::string_view HttpErrorKindName(HttpErrorKind kind);

struct [[nodiscard]] HttpResult {
    HttpErrorKind kind = HttpErrorKind::None;
    std::string error;         // what went wrong, when kind is not None
    long status = 0;           // status of the final reply; 0 when none arrived
    std::string reason;        // its reason phrase ("" when the server sent none)
    std::string body;          // reply bytes; for a refused streamed GET its first 64 KiB
    HttpHeaders replyHeaders;  // of the final reply, in order

    // A reply arrived (any status).
    bool Replied() const { return kind == HttpErrorKind::None; }
    // A reply with a status from 200 to 299 arrived.
    bool Succeeded() const { return Replied() && status >= 200 && status <= 299; }
    // "[" + kind name + "] " + error; "" when a reply arrived.
    std::string Describe() const;
    // The first reply header of that name (ASCII case ignored).
    std::optional<std::string> ReplyHeader(std::string_view name) const;
};

// Receives the body of a 2xx reply while it arrives. open runs once, when the final status is
// known to be 2xx and before the first chunk (also for an empty body); then write runs per chunk.
// A failed OkErr from either stops the transfer with kind FileSystem and its err as the message.
// Neither runs for any other status. With a limit, a body longer than that stops the transfer
// with kind Size before the chunk that would pass it is written.
struct BodySink {
    std::function<OkErr()> open;
    std::function<OkErr(std::string_view chunk)> write;
    std::optional<std::uint64_t> limit;
};

// Supplies a request body piece by piece. read fills up to len bytes of buf and returns the
// count, 0 at the end; to fail it sets err (the transfer stops with kind FileSystem). rewind,
// when given, goes back to the first byte so that a 307 or 308 redirect can resend the body.
// size, when known, is sent as Content-Length; otherwise the body goes chunked.
struct BodySource {
    std::function<std::size_t(char* buf, std::size_t len, std::string& err)> read;
    std::function<bool()> rewind;
    std::optional<std::uint64_t> size;
    // When given, runs once the final reply's headers have arrived: the body is not read again,
    // not even for a redirect, so what it was made from may go.
    std::function<void()> answered;

    // The stream from its current position to its end. The stream must outlive the request; it
    // is read, never closed. Size and rewind are provided when the stream can seek.
    static BodySource FromStream(std::istream& in);
};

// Where a request may be redirected to.
enum class Redirects {
    Follow,      // anywhere, but not from HTTPS to plain HTTP
    SameOrigin,  // only to the same scheme, host and port: for requests that carry the access key
};

enum class ProxyMode {
    System,  // the system's proxy settings (http_proxy, https_proxy, all_proxy, no_proxy)
    Direct,  // bypass every proxy, whatever the environment says
};

struct CurlClientOptions {
    ProxyMode proxy = ProxyMode::System;
    // Bounds each whole request; for a streamed GET it bounds the wait for the reply's headers.
    std::chrono::milliseconds timeout = std::chrono::seconds(600);
    // The longest reply body read into memory, unless a call gives its own.
    std::size_t replyLimit = 16 * 1024 * 1024;
    // A streamed body fails with kind Timeout when fewer than lowSpeedLimit bytes a second
    // arrive over lowSpeedTime.
    std::size_t lowSpeedLimit = 1024;
    std::chrono::seconds lowSpeedTime{60};
};

class CurlClient {
  public:
    static constexpr std::chrono::seconds kDefaultTimeout{600};
    static constexpr std::chrono::seconds kUploadTimeout{1800};

    explicit CurlClient(CurlClientOptions options);
    ~CurlClient();
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    // The helper library's client: system proxy, 600 s. Created on first use (safe from several
    // threads at once) and kept until the process ends.
    static CurlClient& SystemProxyClient();
    // The service transport's client: no proxy, 600 s. Created and kept the same way.
    static CurlClient& DirectClient();

    // GET, the whole reply read into memory (at most replyLimit bytes, else the options' limit).
    HttpResult Get(std::string_view url, const HttpHeaders& headers = {},
                   std::optional<std::size_t> replyLimit = std::nullopt);
    // GET, the body of a 2xx reply handed to sink while it arrives (never held in memory).
    // Any other status gives kind HttpStatus with the status and reason phrase in error.
    HttpResult GetToSink(std::string_view url, const HttpHeaders& headers, const BodySink& sink,
                         Redirects redirects = Redirects::Follow);
    // POST of a byte body with that Content-Type; an empty body is sent without content and
    // without a content type. The whole reply is read into memory, as with Get.
    HttpResult Post(std::string_view url, const HttpHeaders& headers, std::string_view body,
                    std::string_view contentType, std::optional<std::size_t> replyLimit = std::nullopt,
                    Redirects redirects = Redirects::Follow);
    // POST of a streamed body with that Content-Type ("" for none).
    HttpResult PostStream(std::string_view url, const HttpHeaders& headers, const BodySource& source,
                          std::string_view contentType, std::optional<std::size_t> replyLimit = std::nullopt,
                          Redirects redirects = Redirects::Follow);
    // The same, with the body of a 2xx reply handed to sink while it arrives (at most the sink's
    // limit). Any other reply is read into memory (at most replyLimit bytes) and returned as
    // PostStream returns it; the time-out bounds the whole request, as there.
    HttpResult PostStreamToSink(std::string_view url, const HttpHeaders& headers, const BodySource& source,
                                std::string_view contentType, const BodySink& sink,
                                std::optional<std::size_t> replyLimit = std::nullopt,
                                Redirects redirects = Redirects::Follow);

    const CurlClientOptions& Options() const { return options_; }

  private:
    struct Impl;
    struct Request;
    HttpResult Perform(const Request& request);
    // A POST of the streamed body `source`, its reply read into memory.
    Request StreamedPost(std::string_view url, const HttpHeaders& headers, const BodySource& source,
                         std::string_view contentType, std::optional<std::size_t> replyLimit,
                         Redirects redirects) const;

    CurlClientOptions options_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessra
