#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/ApiHelper.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestServer.h"

namespace tessra::servicetest {

// A loopback HTTPS service whose answer (status, body) a test sets, with the client pointed at
// it under the access key "k".
class ServiceTest : public testing::Test {
  protected:
    ServiceTest() {
        server_.SetFallback([this](const test::RecordedRequest&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.status = status_;
            res.set_content(body_, "text/plain; charset=utf-8");
        });
        ApiHelper::Init("k", server_.Url("/v1"));
    }

    void Answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }

    test::RecordedRequest Only() {
        const auto requests = server_.Requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? test::RecordedRequest{} : requests.back();
    }

    // The request's "X-" headers, in wire order.
    static std::vector<std::pair<std::string, std::string>> XHeaders(const test::RecordedRequest& r) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& h : r.headers) {
            if (h.first.rfind("X-", 0) == 0) {
                out.push_back(h);
            }
        }
        return out;
    }

  private:
    // Before the server, so that its threads have stopped before the answer they read goes.
    std::mutex mutex_;
    int status_ = 200;
    std::string body_;

  protected:
    test::TestPki pki_;
    test::ScopedEnv trust_{"SSL_CERT_FILE", pki_.CaCertPath().string()};
    test::TestServer server_{pki_};
};

}  // namespace tessra::servicetest
