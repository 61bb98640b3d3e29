#pragma once

#include <spdlog/sinks/base_sink.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tessra {

// An spdlog sink that sends events to the log server in JSON batches from a thread of its own.
// Events wait in memory only; when the sink is destroyed (at process exit) whatever is still
// queued is dropped and a post in progress is abandoned, so the server never delays the exit.
// A batch the server refuses is tried again at the next period; one whose making or sending
// raises an error is dropped, and the thread goes on.
class HttpLogSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    struct Options {
        std::string url;
        std::size_t batchSizeLimit = 1000;
        std::chrono::milliseconds period{2000};
        std::size_t queueLimit = 100000;
        std::size_t eventBodyLimitBytes = 262144;
    };

    // Sends one batch body; false when the server did not take it.
    using Poster = std::function<bool(const std::string& url, const std::string& body)>;

    // `properties` are attached to every event. Without a poster the batches go out through a
    // libcurl client of the sink's own that uses the system proxy.
    HttpLogSink(Options options, boost::json::object properties, Poster poster = CurlPoster());
    ~HttpLogSink() override;

    // POSTs the batch as application/json; a 2xx status means it arrived. At most 1 MiB of the
    // reply is read, and none of it is kept.
    static Poster CurlPoster();

    // One event as it travels in a batch (see README, "Log events"): `properties`, then those of
    // the calling thread's LogContext.
    static boost::json::object EventJson(const spdlog::details::log_msg& msg,
                                         const boost::json::object& properties);

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tessra
