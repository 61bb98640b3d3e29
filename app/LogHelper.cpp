#include "app/LogHelper.h"

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <boost/json/object.hpp>
#include <cstdlib>
#include <memory>

#include "app/HttpLogSink.h"
#include "helpers/Ver.h"

namespace tessra {

namespace {

constexpr const char* kDefaultLogServer = "https://log.tessra.example/api/events";

void Install(boost::json::object properties) {
    HttpLogSink::Options options;
    options.url = LogHelper::LogServerUrl();
    auto sink = std::make_shared<HttpLogSink>(options, std::move(properties));
    auto logger = std::make_shared<spdlog::logger>("tessra", std::move(sink));
    logger->set_level(spdlog::level::warn);
    // spdlog reports its own troubles on the console by default; this program keeps it quiet.
    logger->set_error_handler([](const std::string&) {});
    spdlog::set_default_logger(std::move(logger));
}

boost::json::object BaseProperties() {
    return {{"LogSource", "Client"}, {"Version", Ver::GetAssemblyVersionString()}};
}

}  // namespace

std::string LogHelper::LogServerUrl() {
    const char* url = std::getenv("TESSRA_LOG_SERVER_URL");
    return url != nullptr && *url != '\0' ? url : kDefaultLogServer;
}

void LogHelper::LogInit() {
    Install(BaseProperties());
}

void LogHelper::LogInit(const std::optional<User>& user) {
    boost::json::object properties = BaseProperties();
    if (user) {
        properties["UserID"] = user->Id;
    } else {
        properties["UserID"] = nullptr;
    }
    Install(std::move(properties));
}

}  // namespace tessra
