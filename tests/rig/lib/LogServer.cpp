/*
 * Stores each POST it handles in memory and, given a folder, in a numbered file, then answers 200
 * with an empty JSON object. The handler runs on the server's threads, so a mutex guards the list,
 * and a condition variable wakes callers waiting for a number of batches.
 */
#include "tests/rig/lib/LogServer.h"

#include <httplib.h>

#include <cstdio>

#include "tests/support/Files.h"

namespace tessra::rig {

LogServer::LogServer(const std::string& certFile, const std::string& keyFile, const std::string& folder)
    : http_(certFile.empty() ? std::make_unique<tessra::test::HttpServer>()
                             : std::make_unique<tessra::test::HttpServer>(certFile, keyFile)),
      folder_(folder) {
    http_->server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        Batch b{req.path, req.get_header_value("Content-Type"), req.body};
        {
            std::lock_guard lock(mu_);
            batches_.push_back(b);
            if (!folder_.empty()) {
                char name[32];
                // The batch is already in the list, so the first file is batch-0001.txt; holding
                // the lock keeps numbers in list order.
                std::snprintf(name, sizeof name, "/batch-%04zu.txt", batches_.size());
                tessra::test::TryWriteFile(folder_ + name, b.body);
            }
        }
        cv_.notify_all();
        res.status = 200;
        res.set_content("{}", "application/json");
    });
}

void LogServer::Start() {
    http_->Start();
}
void LogServer::Stop() {
    http_->Stop();
}

std::vector<LogServer::Batch> LogServer::Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
}

bool LogServer::WaitForBatches(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Batches that came before the call count too.
    return cv_.wait_for(lock, timeout, [&] { return batches_.size() >= count; });
}

}  // namespace tessra::rig
