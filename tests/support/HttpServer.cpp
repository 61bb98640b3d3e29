#include "tests/support/HttpServer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tessra::test {
namespace {

// Every connection a client keeps open holds a worker until it closes or its keep-alive time
// runs out, and each client process keeps several; a few clients at once need this many.
constexpr int kWorkerThreads = 16;
constexpr std::size_t kKeepAliveRequests = 1000;
constexpr int kPollSliceMs = 50;

thread_local const HttpServer::Wire* tWire = nullptr;
// The handler on this thread asked for its connection to end unanswered.
thread_local bool tDrop = false;

std::vector<std::pair<std::string, std::string>> ParseHead(std::string_view head) {
    std::vector<std::pair<std::string, std::string>> headers;
    bool first = true;
    while (!head.empty()) {
        const auto end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
        if (first) {
            first = false;
            continue;
        }
        if (line.empty()) {
            break;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return headers;
}

// A socket (optionally under TLS) that keeps a copy of the request head it hands out.
class WireStream : public httplib::Stream {
  public:
    WireStream(int sock, SSL* ssl) : sock_(sock), ssl_(ssl) {}

    bool is_readable() const override { return Buffered() || Poll(POLLIN, 5000); }
    bool is_writable() const override { return Poll(POLLOUT, 5000); }

    ssize_t read(char* ptr, std::size_t size) override {
        if (pos_ == len_) {
            const ssize_t n = ssl_ ? SSL_read(ssl_, buf_, sizeof buf_) : ::recv(sock_, buf_, sizeof buf_, 0);
            if (n <= 0) {
                return ssl_ && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_ZERO_RETURN
                           ? 0
                           : (n == 0 ? 0 : -1);
            }
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, len_ - pos_);
        std::memcpy(ptr, buf_ + pos_, n);
        pos_ += n;
        if (recording_) {
            head_.append(ptr, n);
            if (head_.size() >= 4 && head_.compare(head_.size() - 4, 4, "\r\n\r\n") == 0) {
                recording_ = false;
            }
        }
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, std::size_t size) override {
        if (tDrop) {
            return -1;
        }
        if (ssl_) {
            const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
            return n > 0 ? n : -1;
        }
        return ::send(sock_, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { Address(getsockname, ip, port); }
    socket_t socket() const override { return sock_; }

    void StartRecording() {
        head_.clear();
        recording_ = true;
    }
    const std::string& Head() const { return head_; }

    // Waits for the next request on a kept-alive connection, giving up after idleSeconds or when
    // stopping() turns true.
    template <class Stopping>
    bool WaitForRequest(time_t idleSeconds, Stopping stopping) const {
        for (time_t waited = 0; waited < idleSeconds * 1000; waited += kPollSliceMs) {
            if (stopping()) {
                return false;
            }
            if (Buffered() || Poll(POLLIN, kPollSliceMs)) {
                return true;
            }
        }
        return false;
    }

  private:
    bool Buffered() const { return pos_ < len_ || (ssl_ && SSL_pending(ssl_) > 0); }

    bool Poll(short events, int ms) const {
        pollfd p{sock_, events, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    template <class Fn>
    void Address(Fn fn, std::string& ip, int& port) const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        char text[INET_ADDRSTRLEN] = {};
        if (fn(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
            inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) != nullptr) {
            ip = text;
            port = ntohs(addr.sin_port);
        }
    }

    int sock_;
    SSL* ssl_;
    char buf_[16 * 1024];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool recording_ = false;
    std::string head_;
};

}  // namespace

// httplib's server with the socket layer taken over: TLS, the copy of each request head, the
// connection count, and kept-alive connections that end when the server stops.
class HttpServer::WireServer : public httplib::Server {
  public:
    explicit WireServer(SSL_CTX* ctx) : ctx_(ctx) {}
    ~WireServer() override {
        if (ctx_ != nullptr) {
            SSL_CTX_free(ctx_);
        }
    }
    std::atomic<std::size_t> connections{0};

  private:
    bool process_and_close_socket(socket_t sock) override {
        Wire wire;
        wire.connection = ++connections;
        timeval tv{static_cast<time_t>(read_timeout_sec_), 0};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // httplib writes a reply's head and body separately; Nagle would hold the body back.
        const int one = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = nullptr;
        if (ctx_ != nullptr) {
            ssl = SSL_new(ctx_);
            if (ssl == nullptr || SSL_set_fd(ssl, sock) != 1 || SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ERR_clear_error();
                ::close(sock);
                return false;
            }
        }
        bool ok = false;
        {
            WireStream stream(sock, ssl);
            auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
            for (std::size_t left = keep_alive_max_count_; left > 0 && !stopping(); --left) {
                if (!stream.WaitForRequest(keep_alive_timeout_sec_, stopping)) {
                    break;
                }
                bool closed = false;
                stream.StartRecording();
                tWire = &wire;
                ok = process_request(stream, left == 1, closed,
                                     [&](httplib::Request&) { wire.headers = ParseHead(stream.Head()); });
                tWire = nullptr;
                if (!ok || closed || tDrop) {
                    break;
                }
            }
        }
        const bool dropped = tDrop;
        tDrop = false;
        if (ssl != nullptr) {
            if (!dropped) {
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ERR_clear_error();
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    SSL_CTX* ctx_;
};

HttpServer::HttpServer() : server_(std::make_unique<WireServer>(nullptr)) {}

HttpServer::HttpServer(const std::string& certFile, const std::string& keyFile) : tls_(true) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        throw std::runtime_error("cannot load the TLS certificate " + certFile);
    }
    server_ = std::make_unique<WireServer>(ctx);
}

HttpServer::~HttpServer() {
    Stop();
}

httplib::Server& HttpServer::server() {
    return *server_;
}

void HttpServer::Start() {
    // A client that hangs up mid-reply must not end the process.
    static std::once_flag sigpipe;
    std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

    server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server_->set_keep_alive_max_count(kKeepAliveRequests);
    // Handlers get whole bodies in memory unless they read them in pieces.
    server_->set_payload_max_length(maxBody_);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("cannot bind a port on 127.0.0.1");
    }
    // The socket already listens, so clients may connect before the loop below accepts.
    ended_ = false;
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        ended_ = true;
    });
    WaitForLoop();
}

void HttpServer::Stop() {
    if (thread_.joinable()) {
        WaitForLoop();
        server_->stop();
        thread_.join();
    }
}

// A stop() that comes before the loop runs is lost and the loop would run forever, so Start
// returns, and Stop stops, only once it runs (or has ended on its own). cpp-httplib offers no
// event for this.
void HttpServer::WaitForLoop() const {
    while (!server_->is_running() && !ended_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string HttpServer::BaseUrl() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::size_t HttpServer::ConnectionCount() const {
    return server_->connections.load();
}

const HttpServer::Wire* HttpServer::CurrentWire() {
    return tWire;
}

void HttpServer::DropConnection() {
    if (tWire != nullptr) {
        tDrop = true;
    }
}

}  // namespace tessra::test
