#include "tests/rig/lib/HttpServer.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tessra::rig {
namespace {

// Every connection a client keeps open holds a worker until it closes or its keep-alive time
// runs out, and each client process keeps several; a few clients at once need this many.
constexpr size_t kWorkers = 16;

void Configure(httplib::Server& s) {
    s.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    s.set_payload_max_length(512u * 1024 * 1024);
}

}  // namespace

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {
    Configure(*server_);
}

HttpServer::HttpServer(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), tls_(true) {
    if (!server_->is_valid()) {
        throw std::runtime_error("cannot load the TLS certificate " + certFile);
    }
    Configure(*server_);
}

HttpServer::~HttpServer() {
    Stop();
}

void HttpServer::Start() {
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

}  // namespace tessra::rig
