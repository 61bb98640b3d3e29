#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/HttpServer.h"

namespace tessra::rig {

// A log server that keeps every batch it receives, byte for byte; the event format is the
// client's business, so nothing is parsed here.
class LogServer {
  public:
    struct Batch {
        std::string path;
        std::string contentType;
        std::string body;
    };

    // Plain HTTP when certFile is empty. With a folder, each batch is also written there as
    // batch-NNNN.txt in the order received.
    LogServer(const std::string& certFile = "", const std::string& keyFile = "",
              const std::string& folder = "");

    void Start();
    void Stop();

    std::string BaseUrl() const { return http_->BaseUrl(); }
    std::vector<Batch> Batches() const;
    // Waits until at least count batches have arrived; false when the time ran out first.
    bool WaitForBatches(size_t count, std::chrono::milliseconds timeout) const;

  private:
    std::unique_ptr<tessra::test::HttpServer> http_;
    std::string folder_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Batch> batches_;
};

}  // namespace tessra::rig
