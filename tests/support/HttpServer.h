#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace tessra::test {

// One cpp-httplib server on 127.0.0.1 at a free port chosen by the system, served on its own
// thread from Start until Stop (or destruction). With a certificate and key it speaks HTTPS.
// It keeps each request's head as it came over the wire for the handlers.
class HttpServer {
  public:
    // What httplib's own request does not keep: the headers in wire order (it sorts them by
    // name) and the connection they came on, numbered from 1 in the order accepted.
    struct Wire {
        std::size_t connection = 0;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    HttpServer();  // plain HTTP
    HttpServer(const std::string& certFile, const std::string& keyFile);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    // Register handlers on this before Start.
    httplib::Server& server();
    // The longest request body taken (512 MiB unless set before Start); handlers that read bodies
    // in pieces may take more than they could hold.
    void SetMaxBody(std::size_t bytes) { maxBody_ = bytes; }

    // Binds and starts serving; throws std::runtime_error when it cannot.
    void Start();
    // Idempotent, also right after Start; waits for the serving thread. Handlers that block must
    // be released first.
    void Stop();

    int port() const { return port_; }
    bool tls() const { return tls_; }
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing slash.
    std::string BaseUrl() const;
    std::size_t ConnectionCount() const;

    // The request that the handler running on this thread serves; nullptr outside a handler.
    static const Wire* CurrentWire();
    // Called from a handler: its connection ends without any reply (no status, no headers), as a
    // server that takes a request and then goes away. Outside a handler it does nothing.
    static void DropConnection();

  private:
    class WireServer;
    void WaitForLoop() const;

    std::unique_ptr<WireServer> server_;
    std::thread thread_;
    std::atomic<bool> ended_{false};  // the serving loop has returned
    bool tls_ = false;
    int port_ = 0;
    std::size_t maxBody_ = 512u * 1024 * 1024;
};

}  // namespace tessra::test
