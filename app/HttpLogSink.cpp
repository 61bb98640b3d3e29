#include "app/HttpLogSink.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "helpers/CurlClient.h"
#include "helpers/LogContext.h"

namespace tessra {

namespace json = boost::json;

namespace {

constexpr std::chrono::milliseconds kExitGrace{200};
// A log server that stops answering holds one batch for at most this long.
constexpr std::chrono::seconds kPostTimeout{30};
// The server's answer is not looked at; this much of it is read at most.
constexpr std::size_t kReplyLimit = 1024 * 1024;

}  // namespace

struct HttpLogSink::State {
    Options options;
    json::object properties;
    Poster poster;

    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::string> queue;  // serialised events, oldest first
    bool stop = false;
    bool finished = false;
    std::condition_variable done;
    std::thread worker;

    std::string Batch(std::size_t n) const {
        std::string body = R"({"Events":[)";
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) {
                body += ',';
            }
            body += queue[i];
        }
        body += "]}";
        return body;
    }

    void Run() {
        try {
            Loop();
        } catch (...) {
            // Nothing left to send with: the events wait until the sink closes.
        }
        std::lock_guard<std::mutex> guard(lock);
        finished = true;
        done.notify_all();
    }

    void Loop() {
        std::unique_lock<std::mutex> guard(lock);
        while (!stop) {
            wake.wait_for(guard, options.period, [this] { return stop; });
            // Send what has gathered, a batch at a time; a batch the server did not take stays
            // at the head of the queue for the next period. An error while making or sending a
            // batch drops it: nothing that happens here may end the program.
            while (!stop && !queue.empty()) {
                const std::size_t n = std::min(queue.size(), options.batchSizeLimit);
                bool sent = false;
                bool failed = false;
                std::string body;
                try {
                    body = Batch(n);
                } catch (...) {
                    failed = true;
                }
                if (!failed) {
                    guard.unlock();
                    try {
                        sent = poster(options.url, body);
                    } catch (...) {
                        failed = true;
                    }
                    guard.lock();
                }
                // The queue was cleared when the sink began to close.
                if (stop || (!sent && !failed)) {
                    break;
                }
                queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
            }
        }
    }
};

HttpLogSink::HttpLogSink(Options options, json::object properties, Poster poster)
    : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->properties = std::move(properties);
    state_->poster = std::move(poster);
    state_->worker = std::thread([state = state_] { state->Run(); });
}

HttpLogSink::~HttpLogSink() {
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->stop = true;
    state_->queue.clear();
    state_->wake.notify_all();
    // A post in flight to a server that does not answer would hold the exit: after a short
    // grace the worker is left to finish on its own, keeping the state alive until it returns.
    bool finished = state_->done.wait_for(guard, kExitGrace, [this] { return state_->finished; });
    guard.unlock();
    if (finished) {
        state_->worker.join();
    } else {
        state_->worker.detach();
    }
}

HttpLogSink::Poster HttpLogSink::CurlPoster() {
    auto client = std::make_shared<CurlClient>(CurlClientOptions{ProxyMode::System, kPostTimeout});
    return [client](const std::string& url, const std::string& body) {
        // A 2xx status says that the batch arrived, whatever follows it.
        const HttpResult r = client->Post(url, {}, body, "application/json", kReplyLimit);
        return (r.Replied() || r.kind == HttpErrorKind::Size) && r.status >= 200 && r.status <= 299;
    };
}

json::object HttpLogSink::EventJson(const spdlog::details::log_msg& msg, const json::object& properties) {
    using namespace std::chrono;
    auto since = msg.time.time_since_epoch();
    std::time_t secs = duration_cast<seconds>(since).count();
    auto millis = duration_cast<milliseconds>(since).count() % 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));

    const char* level = "Information";
    switch (msg.level) {
        case spdlog::level::trace:
            level = "Verbose";
            break;
        case spdlog::level::debug:
            level = "Debug";
            break;
        case spdlog::level::warn:
            level = "Warning";
            break;
        case spdlog::level::err:
            level = "Error";
            break;
        case spdlog::level::critical:
            level = "Fatal";
            break;
        default:
            break;
    }
    json::object event;
    event["Timestamp"] = stamp;
    event["Level"] = level;
    event["MessageTemplate"] = json::string_view(msg.payload.data(), msg.payload.size());
    json::object all = properties;
    for (const auto& [name, value] : LogContext::Properties()) {
        all[name] = value;
    }
    event["Properties"] = std::move(all);
    return event;
}

void HttpLogSink::sink_it_(const spdlog::details::log_msg& msg) {
    std::string event = json::serialize(EventJson(msg, state_->properties));
    if (event.size() > state_->options.eventBodyLimitBytes) {
        return;
    }
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->queue.size() < state_->options.queueLimit) {
        state_->queue.push_back(std::move(event));
    }
}

}  // namespace tessra
