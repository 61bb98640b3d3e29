#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "tests/support/HttpServer.h"

namespace tessra::rig {

// An RFC 3161 time-stamping authority over plain HTTP, signing with the rig's TSA certificate.
class TsaServer {
  public:
    enum class Mode {
        Fast,     // answer at once
        Delayed,  // answer after the configured delay
        Error,    // HTTP 500, no time-stamp response
        Reject,   // HTTP 200 with a time-stamp response whose status is "rejection"
        Silent,   // take the request and never answer (until Stop)
    };

    TsaServer(const std::string& certFile, const std::string& keyFile, const std::string& caFile);
    ~TsaServer();

    void Start();
    void Stop();  // releases delayed and silent requests first

    void SetMode(Mode mode, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    Mode mode() const;

    // The address to ask, "http://127.0.0.1:PORT/".
    std::string Url() const;
    int port() const { return http_.port(); }
    // Requests received so far (answered or not).
    int requests() const;
    // Waits until at least count requests have arrived; false when the time ran out first.
    bool WaitForRequests(int count, std::chrono::milliseconds timeout) const;

    // Parses mode texts "fast", "error", "reject", "silent" and "delay:MS"; false when unknown.
    static bool ParseMode(const std::string& text, Mode& mode, std::chrono::milliseconds& delay);

  private:
    struct Signer;
    std::unique_ptr<Signer> signer_;
    tessra::test::HttpServer http_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Mode mode_ = Mode::Fast;
    std::chrono::milliseconds delay_{0};
    int requests_ = 0;
    bool stopping_ = false;
};

}  // namespace tessra::rig
