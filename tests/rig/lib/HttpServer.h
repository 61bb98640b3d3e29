#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace tessra::rig {

// One cpp-httplib server on 127.0.0.1 at a free port chosen by the system, served on its own
// thread until Stop (or destruction). With a certificate and key it speaks HTTPS.
class HttpServer {
  public:
    HttpServer();  // plain HTTP
    HttpServer(const std::string& certFile, const std::string& keyFile);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    // Register handlers on this before Start.
    httplib::Server& server() { return *server_; }

    // Binds and starts serving; throws std::runtime_error when it cannot.
    void Start();
    // Idempotent, also right after Start; waits for the serving thread. Handlers that block must
    // be released first.
    void Stop();

    int port() const { return port_; }
    bool tls() const { return tls_; }
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing slash.
    std::string BaseUrl() const;

  private:
    void WaitForLoop() const;

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> ended_{false};  // the serving loop has returned
    bool tls_ = false;
    int port_ = 0;
};

}  // namespace tessra::rig
