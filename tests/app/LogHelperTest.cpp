#include "app/LogHelper.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "helpers/Ver.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestServer.h"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using tessra::LogHelper;
using tessra::test::ScopedEnv;
using tessra::test::TestServer;

// Puts a logger without sinks in place, which closes the installed sink.
void Uninstall() {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("none"));
}

TEST(LogHelperTest, SendsWarningsWithTheirPropertiesAndNothingElse) {
    struct Case {
        const char* name;
        bool withUser;
        std::optional<tessra::User> user;
        json::value userId;  // expected "UserID"; no such member when withUser is false
    };
    tessra::User someone;
    someone.Id = 42;
    const Case cases[] = {
        {"plain set-up", false, std::nullopt, nullptr},
        {"with a user", true, someone, 42},
        {"with no user", true, std::nullopt, nullptr},
    };
    tessra::test::TestPki pki;
    ScopedEnv trust("SSL_CERT_FILE", pki.CaCertPath().string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(pki);
        server.Handle("POST", "/events", tessra::test::Reply(200, ""));
        {
            ScopedEnv url("TESSRA_LOG_SERVER_URL", server.Url("/events"));
            if (c.withUser) {
                LogHelper::LogInit(c.user);
            } else {
                LogHelper::LogInit();
            }
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        spdlog::info("not sent");
        spdlog::warn("摘要 sha256 时间戳全部失败，服务器 {0},x");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(server.WaitForRequests(1));
        Uninstall();

        auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
        json::value batch = json::parse(requests[0].body);
        const json::array& events = batch.at("Events").as_array();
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
    // The child logs an error, waits until its batch is held by a server that never answers,
    // then ends; the parent times the child's whole life.
    tessra::test::TestPki pki;
    ScopedEnv trust("SSL_CERT_FILE", pki.CaCertPath().string());
    auto child = [&pki] {
        auto* server = new TestServer(pki);  // still holding the request when the child ends
        static std::promise<void> never;
        server->Handle("POST", "/events", [](const auto&, auto&) { never.get_future().wait(); });
        setenv("TESSRA_LOG_SERVER_URL", server->Url("/events").c_str(), 1);
        LogHelper::LogInit();
        spdlog::error("签名发生本地异常");
        std::exit(server->WaitForRequests(1) ? 0 : 3);
    };
    auto started = std::chrono::steady_clock::now();
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    // Sending starts after the 2 s batching period; the server would hold the post for good.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

// The events name the user's files, so they go to an HTTPS log server only; another address
// is refused with a warning that shows it without its query (which may hold a token), and
// nothing is sent.
TEST(LogHelperTest, PlainLogServerIsRefused) {
    TestServer plain;
    plain.SetFallback(tessra::test::Reply(200, ""));
    const std::string hostPort = "127.0.0.1:" + std::to_string(plain.Port());
    struct Case {
        std::string url;
        std::string shown;
        bool wait;  // past the batching period, where a sink would send
    };
    const Case cases[] = {
        {plain.Url("/events"), plain.Url("/events"), false},
        {plain.Url("/events?token=SECRET#x"), plain.Url("/events"), true},
        {hostPort + "/events", hostPort + "/events", false},
        {"https:" + hostPort + "/events?token=SECRET", "https:" + hostPort + "/events", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        testing::internal::CaptureStderr();
        {
            ScopedEnv env("TESSRA_LOG_SERVER_URL", c.url);
            LogHelper::LogInit();
        }
        spdlog::error("签名发生本地异常");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "【警告】 日志服务器地址不是 HTTPS 地址，不发送日志：" + c.shown + "\n");
        if (c.wait) {
            std::this_thread::sleep_for(3s);
        }
        Uninstall();
    }
    EXPECT_EQ(plain.ConnectionCount(), 0u);
}

}  // namespace
