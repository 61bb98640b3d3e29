#include "tests/support/TestServer.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "tests/support/TestPki.h"

namespace tessra::test {

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        // Sizes are compared first because std::equal takes its length from n alone and would read
        // past a shorter name. The casts keep tolower defined for bytes above 127.
        if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return v;
        }
    }
    return std::nullopt;
}

TestHandler Reply(int status, std::string body, std::string contentType) {
    return [status, body = std::move(body), contentType = std::move(contentType)](const RecordedRequest&,
                                                                                  httplib::Response& res) {
        res.status = status;
        res.set_content(body, contentType);
    };
}

TestHandler Drop(std::chrono::milliseconds stall) {
    return [stall](const RecordedRequest&, httplib::Response&) {
        std::this_thread::sleep_for(stall);
        HttpServer::DropConnection();
    };
}

TestHandler Endless(int status) {
    return [status](const RecordedRequest&, httplib::Response& res) {
        res.status = status;
        res.set_chunked_content_provider("application/octet-stream",
                                         [](std::size_t, httplib::DataSink& sink) {
                                             static const std::string chunk(64 * 1024, 'e');
                                             // A failed write returns false, which makes httplib
                                             // stop calling the provider; that is how the stream
                                             // ends once the client has gone.
                                             return sink.write(chunk.data(), chunk.size());
                                         });
    };
}

TestServer::TestServer(const TestPki& pki)
    : http_(pki.ServerCertPath().string(), pki.ServerKeyPath().string()) {
    Start();
}

TestServer::TestServer() {
    Start();
}

// Stops explicitly because the members declared after http_ are destroyed before it, and a request
// still in progress would use the mutex and records in them.
TestServer::~TestServer() {
    http_.Stop();
}

void TestServer::Start() {
    httplib::Server& s = http_.server();
    auto plain = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res, nullptr); };
    // With a content reader httplib passes the body on in pieces instead of collecting it first,
    // so Dispatch can count a large upload without storing it.
    auto reading = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { Dispatch(req, res, &reader); };
    s.Get(".*", plain);
    s.Options(".*", plain);
    s.Post(".*", reading);
    s.Put(".*", reading);
    s.Patch(".*", reading);
    s.Delete(".*", reading);
    http_.Start();
}

void TestServer::Handle(std::string method, std::string path, TestHandler handler) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier handler for the same method and path.
    handlers_[{std::move(method), std::move(path)}] = std::move(handler);
}

void TestServer::SetFallback(TestHandler handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}

void TestServer::KeepBodies(bool keep) {
    std::lock_guard lock(mutex_);
    keepBodies_ = keep;
}

std::string TestServer::Url(std::string_view path) const {
    return http_.BaseUrl() + std::string(path);
}

std::vector<RecordedRequest> TestServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t TestServer::RequestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool TestServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so requests that arrived earlier count too.
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void TestServer::Dispatch(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader* reader) {
    RecordedRequest r;
    r.method = req.method;
    const auto q = req.target.find('?');
    // "/a?x=1" gives path "/a" and query "x=1". Without a "?", q is npos and substr returns the
    // whole target.
    r.path = req.target.substr(0, q);
    r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    if (const HttpServer::Wire* wire = HttpServer::CurrentWire()) {
        r.headers = wire->headers;
        r.connection = wire->connection;
    }
    bool keep = true;
    {
        std::lock_guard lock(mutex_);
        // Read once, so a KeepBodies call during an upload cannot leave half a body.
        keep = keepBodies_;
    }
    if (reader != nullptr) {
        (*reader)([&](const char* data, std::size_t len) {
            r.bodySize += len;
            if (keep) {
                r.body.append(data, len);
            }
            return true;
        });
    } else {
        r.bodySize = req.body.size();
        r.body = keep ? req.body : "";
    }
    TestHandler handler;
    {
        // Recorded only after the body is complete, so a waiter never sees a partial request. The
        // handler is copied out and runs without the lock, so it may block or call this server's
        // methods, and replacing it meanwhile does no harm.
        std::lock_guard lock(mutex_);
        const auto it = handlers_.find({r.method, r.path});
        handler = it != handlers_.end() ? it->second : fallback_;
        requests_.push_back(r);
    }
    arrived_.notify_all();
    // Empty when neither a matching handler nor a fallback was set.
    if (handler) {
        handler(r, res);
    } else {
        res.status = 404;
        res.set_content("not found", "text/plain");
    }
}

}  // namespace tessra::test
