#include "app/HttpLogSink.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helpers/LogContext.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestServer.h"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using tessra::HttpLogSink;

// Records the batches a sink posts; each post may be held until the test lets it go.
struct FakeServer {
    // Guards the fields below, which the posting thread and the test both use. `changed` works in
    // both directions: a post announces its start and its return, and the test announces that
    // `hold` was cleared.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<std::string>> batches;  // the messages of each accepted batch
    int calls = 0;
    int failFirst = 0;      // refuse this many posts
    bool hold = false;      // keep posts waiting while set
    bool returned = false;  // the last post has returned

    HttpLogSink::Poster Poster() {
        // The function keeps a bare pointer to this object, so the server has to outlive the last
        // post. The tests declare it before the sink for that reason.
        return [this](const std::string&, const std::string& body) {
            std::unique_lock<std::mutex> guard(lock);
            // Counted and announced before the wait on `hold`, so a test can tell that a post is
            // under way while it is still held. The wait gives up the lock, which lets the test
            // look at the state and clear `hold`.
            ++calls;
            changed.notify_all();
            changed.wait(guard, [this] { return !hold; });
            // With `failFirst` 1, the first call gives 1 > 1 and is refused, the second gives 2 >
            // 1 and is accepted.
            bool ok = calls > failFirst;
            if (ok) {
                std::vector<std::string> messages;
                json::value parsed = json::parse(body);
                for (const auto& e : parsed.as_object().at("Events").as_array()) {
                    messages.emplace_back(e.as_object().at("MessageTemplate").as_string());
                }
                batches.push_back(std::move(messages));
            }
            returned = true;
            changed.notify_all();
            return ok;
        };
    }

    // `pred` runs with the lock held, so it may read the fields directly but must not call All(),
    // which takes the same non-recursive lock. The 30 s limit turns a message that never comes
    // into a failed test instead of a hang.
    template <class Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 30s, pred);
    }

    std::vector<std::string> All() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> all;
        for (const auto& b : batches) {
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    }
};

std::shared_ptr<spdlog::logger> MakeLogger(std::shared_ptr<HttpLogSink> sink) {
    auto logger = std::make_shared<spdlog::logger>("test", std::move(sink));
    // A new spdlog logger drops everything below info; at trace it holds nothing back from the
    // sink.
    logger->set_level(spdlog::level::trace);
    return logger;
}

HttpLogSink::Options Fast() {
    HttpLogSink::Options o;
    // Never contacted: the fake posters ignore the address they are given. The short period keeps
    // the wait between batches small.
    o.url = "http://127.0.0.1:9/unused";
    o.period = 20ms;
    return o;
}

TEST(HttpLogSinkTest, SendsInBatchesOfAtMostTheLimitInOrder) {
    FakeServer server;
    auto sink = std::make_shared<HttpLogSink>(Fast(), json::object{}, server.Poster());
    auto logger = MakeLogger(sink);
    for (int i = 0; i < 2500; ++i) {
        logger->warn(std::to_string(i));
    }
    // Counts messages, not batches, because how the 2500 are divided depends on when the sink
    // wakes; with at most 1000 in each, there are at least three batches.
    ASSERT_TRUE(server.WaitFor([&] {
        size_t n = 0;
        for (const auto& b : server.batches) {
            n += b.size();
        }
        return n == 2500;
    }));
    auto all = server.All();
    for (int i = 0; i < 2500; ++i) {
        ASSERT_EQ(all[i], std::to_string(i));
    }
    std::lock_guard<std::mutex> guard(server.lock);
    for (const auto& b : server.batches) {
        EXPECT_LE(b.size(), 1000u);
    }
}

TEST(HttpLogSinkTest, LimitsQueueAndEventSizeAndRetriesARefusedBatch) {
    FakeServer server;
    // Set without the lock, which is fine only because no sink, and so no posting thread, exists
    // yet.
    server.hold = true;
    server.failFirst = 1;
    HttpLogSink::Options o = Fast();
    o.queueLimit = 5;
    o.eventBodyLimitBytes = 400;
    auto sink = std::make_shared<HttpLogSink>(o, json::object{{"LogSource", "Client"}}, server.Poster());
    auto logger = MakeLogger(sink);
    logger->warn("first");
    ASSERT_TRUE(server.WaitFor([&] { return server.calls == 1; }));
    // While "first" is on its way (and still queued), the queue takes four more.
    logger->warn(std::string(1000, 'x'));  // over the event size limit: dropped
    // With a limit of 5 and "first" still holding one place, e0 to e3 fill the queue and e4 to e9
    // are lost. That e3 still fits shows that the oversized event took no place.
    for (int i = 0; i < 10; ++i) {
        logger->warn("e" + std::to_string(i));
    }
    {
        std::lock_guard<std::mutex> guard(server.lock);
        // Changed under the lock so that the post cannot test the old value and then fall asleep
        // after the notification has gone by.
        server.hold = false;
    }
    server.changed.notify_all();
    ASSERT_TRUE(server.WaitFor([&] { return server.batches.size() >= 1; }));
    ASSERT_TRUE(server.WaitFor([&] {
        size_t n = 0;
        for (const auto& b : server.batches) {
            n += b.size();
        }
        return n == 5;
    }));
    // The refused "first" must be sent again, exactly once and still ahead of the later messages.
    EXPECT_EQ(server.All(), (std::vector<std::string>{"first", "e0", "e1", "e2", "e3"}));
}

TEST(HttpLogSinkTest, DestructionDoesNotWaitForAPostThatHangs) {
    FakeServer server;
    server.hold = true;
    auto sink = std::make_shared<HttpLogSink>(Fast(), json::object{}, server.Poster());
    auto logger = MakeLogger(sink);
    logger->error("lost");
    ASSERT_TRUE(server.WaitFor([&] { return server.calls == 1; }));
    auto before = std::chrono::steady_clock::now();
    // The logger and this test each own a share of the sink, so its destructor runs only once both
    // are let go. The post is still held then, so a destructor that waited for it would never
    // return.
    logger.reset();
    sink.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    // Let the abandoned post return so that nothing outlives the test.
    {
        std::lock_guard<std::mutex> guard(server.lock);
        server.hold = false;
    }
    server.changed.notify_all();
    ASSERT_TRUE(server.WaitFor([&] { return server.returned; }));
}

TEST(HttpLogSinkTest, EventCarriesLevelMessageTimeAndProperties) {
    struct Case {
        spdlog::level::level_enum level;
        const char* name;
    };
    const Case cases[] = {
        {spdlog::level::warn, "Warning"}, {spdlog::level::err, "Error"}, {spdlog::level::critical, "Fatal"}};
    json::object props{{"LogSource", "Client"}, {"Version", "v1.0.1"}, {"UserID", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built directly, without a logger, so the braces reach EventJson as they are and must not
        // be treated as format fields there.
        spdlog::details::log_msg msg("x", c.level, "签名 {braces} stay");
        json::object e = HttpLogSink::EventJson(msg, props);
        EXPECT_EQ(e.at("Level").as_string(), c.name);
        EXPECT_EQ(e.at("MessageTemplate").as_string(), "签名 {braces} stay");
        EXPECT_EQ(e.at("Properties").as_object(), props);
        std::string stamp(e.at("Timestamp").as_string());
        // A date of 10 characters, a 'T', a time with milliseconds of 12 and a 'Z' make 24.
        EXPECT_EQ(stamp.size(), 24u);
        EXPECT_EQ(stamp.back(), 'Z');
    }
}

// What varies about an event travels as a property of the writing thread's context, beside a
// template that stays the same; other threads and later events do not carry it.
TEST(HttpLogSinkTest, ContextPropertiesTravelBesideTheTemplate) {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<json::object> events;
    HttpLogSink::Poster poster = [&](const std::string&, const std::string& body) {
        const json::value batch = json::parse(body);
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& e : batch.as_object().at("Events").as_array()) {
            events.push_back(e.as_object());
        }
        changed.notify_all();
        return true;
    };
    auto sink = std::make_shared<HttpLogSink>(Fast(), json::object{{"LogSource", "Client"}}, poster);
    auto logger = MakeLogger(sink);
    {
        const tessra::LogContext::Property cause = tessra::LogContext::Push("Cause", "no room {0}");
        logger->warn("合并文件失败");
        std::thread([&] { logger->warn("another thread"); }).join();
    }
    logger->warn("later");
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 30s, [&] { return events.size() == 3; }));
    const json::object withCause{{"LogSource", "Client"}, {"Cause", "no room {0}"}};
    const json::object without{{"LogSource", "Client"}};
    EXPECT_EQ(events[0].at("MessageTemplate").as_string(), "合并文件失败");
    EXPECT_EQ(events[0].at("Properties").as_object(), withCause);
    EXPECT_EQ(events[1].at("MessageTemplate").as_string(), "another thread");
    EXPECT_EQ(events[1].at("Properties").as_object(), without);
    EXPECT_EQ(events[2].at("Properties").as_object(), without);
}

// An error raised while a batch is sent (out of memory, anything) drops that batch; the thread
// goes on with the next ones.
TEST(HttpLogSinkTest, ErrorsWhileSendingDropTheBatchOnly) {
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    std::vector<std::string> bodies;
    HttpLogSink::Poster poster = [&](const std::string&, const std::string& body) -> bool {
        std::lock_guard<std::mutex> guard(lock);
        ++calls;
        changed.notify_all();
        // Throwing differs from returning false: a refused batch is sent again, a batch whose post
        // throws is not. The two exceptions stand for running out of memory and for an ordinary
        // error.
        if (calls == 1) {
            throw std::bad_alloc();
        }
        if (calls == 2) {
            throw std::runtime_error("broken");
        }
        bodies.push_back(body);
        return true;
    };
    auto sink = std::make_shared<HttpLogSink>(Fast(), json::object{}, poster);
    auto logger = MakeLogger(sink);
    // Declared after the sink so that it is released first when the test ends; the sink is then
    // destroyed with the lock free for any post that needs it.
    std::unique_lock<std::mutex> guard(lock);
    const char* messages[] = {"first", "second", "third"};
    for (int i = 0; i < 3; ++i) {
        // Each one is written once the one before has been sent, so each goes in a batch of its own.
        guard.unlock();
        logger->warn(messages[i]);
        guard.lock();
        // The wait gives up the lock, without which the poster could not get in to count its call.
        ASSERT_TRUE(changed.wait_for(guard, 30s, [&] { return calls == i + 1; }));
    }
    ASSERT_TRUE(changed.wait_for(guard, 30s, [&] { return !bodies.empty(); }));
    EXPECT_EQ(calls, 3);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].find("third"), std::string::npos) << bodies[0];
    EXPECT_EQ(bodies[0].find("first"), std::string::npos) << "a dropped batch is not sent again";
}

// The server's answer is never kept: an endless one is cut off, and its status alone says whether
// the batch arrived.
TEST(HttpLogSinkTest, PosterReadsLittleOfTheAnswer) {
    tessra::test::TestServer server;
    server.Handle("POST", "/taken", tessra::test::Endless(200));
    server.Handle("POST", "/refused", tessra::test::Endless(500));
    server.Handle("POST", "/plain", tessra::test::Reply(200, "{}"));
    HttpLogSink::Poster poster = HttpLogSink::CurlPoster();
    // The status decides even though the body never ends: 200 counts as delivered, 500 as refused.
    // A path with no handler must count as refused too.
    EXPECT_TRUE(poster(server.Url("/taken"), "{}"));
    EXPECT_FALSE(poster(server.Url("/refused"), "{}"));
    EXPECT_TRUE(poster(server.Url("/plain"), "{}"));
    EXPECT_FALSE(poster(server.Url("/missing"), "{}"));
}

// A log server that takes a batch and closes the connection unanswered gets it once from that
// post, also when the post went out after another one.
TEST(HttpLogSinkTest, PosterSendsABatchOnceWhenTheServerDropsTheConnection) {
    tessra::test::NoProxyEnv direct;
    tessra::test::TestServer server;
    server.Handle("POST", "/taken", tessra::test::Reply(200, "{}"));
    server.Handle("POST", "/dropped", tessra::test::Drop());
    HttpLogSink::Poster poster = HttpLogSink::CurlPoster();
    EXPECT_TRUE(poster(server.Url("/taken"), R"({"Events":[]})"));
    EXPECT_FALSE(poster(server.Url("/dropped"), R"({"Events":[{"n":1}]})"));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/dropped");
}

}  // namespace
