#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/HttpServer.h"

namespace tessra::test {

class TestPki;

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string path;                                          // without the query
    std::string query;                                         // the raw text after "?", "" when none
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in wire order
    std::string body;                                          // "" when the server keeps no bodies
    std::size_t bodySize = 0;
    std::size_t connection = 0;  // 1 for the first connection the server accepted, and so on

    // The first header of that name (ASCII case ignored).
    std::optional<std::string> Header(std::string_view name) const;
};

using TestHandler = std::function<void(const RecordedRequest&, httplib::Response&)>;

// A handler that always answers with this status and body.
TestHandler Reply(int status, std::string body, std::string contentType = "text/plain");
// A handler that answers nothing: after the stall it ends the connection without a reply, as a
// server that took the request and then went away.
TestHandler Drop(std::chrono::milliseconds stall = std::chrono::milliseconds(0));
// A handler whose answer has this status and a chunked body that never ends: chunks of 64 KiB
// for as long as the client reads.
TestHandler Endless(int status = 200);

// A loopback server for tests, HTTPS with a TestPki's server certificate or plain HTTP, on
// 127.0.0.1 with a port chosen by the system. It records every request it receives (under a lock,
// so handlers may run concurrently) and answers with the handler set for the method and path, or
// the fallback, or 404. Handlers get the full httplib::Response (status, content, providers for
// large or broken bodies). Serves from construction and stops on destruction.
class TestServer {
  public:
    explicit TestServer(const TestPki& pki);  // HTTPS
    TestServer();                             // plain HTTP
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Exact path match, any query.
    void Handle(std::string method, std::string path, TestHandler handler);
    void SetFallback(TestHandler handler);
    // Count bodies without keeping them (for large uploads).
    void KeepBodies(bool keep);

    int Port() const { return http_.port(); }
    // "https://127.0.0.1:PORT" + path (or http://).
    std::string Url(std::string_view path = "/") const;

    std::vector<RecordedRequest> Requests() const;
    std::size_t RequestCount() const;
    std::size_t ConnectionCount() const { return http_.ConnectionCount(); }
    // Waits until at least n requests have arrived; false after the time-out.
    bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  private:
    void Start();
    void Dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);

    HttpServer http_;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<RecordedRequest> requests_;
    std::map<std::pair<std::string, std::string>, TestHandler> handlers_;
    TestHandler fallback_;
    bool keepBodies_ = true;
};

}  // namespace tessra::test
