#include "app/LogHelper.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/Ver.h"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using tessra::LogHelper;

// A log server on 127.0.0.1 that keeps every batch it receives, or holds every request
// without ever answering.
class LogServer {
  public:
    explicit LogServer(bool answer) {
        server_.Post("/events", [this, answer](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock<std::mutex> guard(lock_);
            if (!answer) {
                ++held_;
                changed_.notify_all();
                changed_.wait(guard, [this] { return closing_; });
                return;
            }
            batches_.push_back(json::parse(req.body));
            contentTypes_.push_back(req.get_header_value("Content-Type"));
            changed_.notify_all();
            res.set_content("", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~LogServer() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            closing_ = true;
        }
        changed_.notify_all();
        server_.stop();
        thread_.join();
    }

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/events"; }

    template <class Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, 30s, [&] { return pred(); });
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<json::value> batches_;
    std::vector<std::string> contentTypes_;
    int held_ = 0;
    bool closing_ = false;

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Puts a logger without sinks in place, which closes the installed sink.
void Uninstall() {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("none"));
}

TEST(LogHelperTest, SendsWarningsWithTheirPropertiesAndNothingElse) {
    struct Case {
        const char* name;
        bool withUser;
        std::optional<tessra::User> user;
        json::value userId;  // expected "UserID"; absent member when withUser is false
    };
    tessra::User someone;
    someone.Id = 42;
    const Case cases[] = {
        {"plain set-up", false, std::nullopt, nullptr},
        {"with a user", true, someone, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogServer server(true);
        setenv("TESSRA_LOG_SERVER_URL", server.Url().c_str(), 1);
        if (c.withUser) {
            LogHelper::LogInit(c.user);
        } else {
            LogHelper::LogInit();
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        spdlog::info("not sent");
        spdlog::warn("摘要 sha256 时间戳全部失败，服务器 {0},x");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(server.WaitFor([&] { return !server.batches_.empty(); }));
        Uninstall();
        unsetenv("TESSRA_LOG_SERVER_URL");

        std::lock_guard<std::mutex> guard(server.lock_);
        ASSERT_EQ(server.batches_.size(), 1u);
        EXPECT_EQ(server.contentTypes_[0], "application/json");
        const json::array& events = server.batches_[0].at("Events").as_array();
        ASSERT_EQ(events.size(), 1u);
        const json::object& e = events[0].as_object();
        EXPECT_EQ(e.at("Level").as_string(), "Warning");
        EXPECT_EQ(e.at("MessageTemplate").as_string(), "摘要 sha256 时间戳全部失败，服务器 {0},x");
        json::object expected{{"LogSource", "Client"}, {"Version", tessra::Ver::GetAssemblyVersionString()}};
        if (c.withUser) {
            expected["UserID"] = c.userId;
        }
        EXPECT_EQ(e.at("Properties").as_object(), expected);
    }
}

TEST(LogHelperTest, ServerThatNeverAnswersDoesNotDelayTheExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child logs a warning, waits until its batch is on the way to a server that holds it,
    // then ends; the parent times the child's whole life.
    auto child = [] {
        LogServer server(false);
        setenv("TESSRA_LOG_SERVER_URL", server.Url().c_str(), 1);
        LogHelper::LogInit();
        spdlog::error("签名发生本地异常");
        bool held = server.WaitFor([&] { return server.held_ > 0; });
        std::exit(held ? 0 : 3);
    };
    auto started = std::chrono::steady_clock::now();
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    // Sending starts after the 2 s batching period; the server would hold the post for good.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

}  // namespace
