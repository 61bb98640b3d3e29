#include "app/LogHelper.h"

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <boost/json/object.hpp>
#include <iostream>
#include <memory>
#include <string_view>

#include "app/HttpLogSink.h"
#include "helpers/Environment.h"
#include "helpers/UrlHelper.h"
#include "helpers/Ver.h"

namespace tessra {

namespace {

constexpr const char* kDefaultLogServer = "https://log.tessra.example/api/events";

void Install(boost::json::object properties) {
    HttpLogSink::Options options;
    options.url = LogHelper::LogServerUrl();
    std::shared_ptr<spdlog::logger> logger;
    if (UrlHelper::IsHttps(options.url)) {
        logger = std::make_shared<spdlog::logger>(
            "tessra", std::make_shared<HttpLogSink>(options, std::move(properties)));
    } else {
        // The events name the user's files: they never travel in clear. The query may hold a token.
        std::cerr << "【警告】 日志服务器地址不是 HTTPS 地址，不发送日志："
                  << UrlHelper::WithoutQuery(options.url) << std::endl;
        logger = std::make_shared<spdlog::logger>("tessra");
    }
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
    return EnvironmentValue("TESSRA_LOG_SERVER_URL").value_or(kDefaultLogServer);
}

void LogHelper::LogInit() {
    Install(BaseProperties());
}

void LogHelper::LogInit(const std::optional<User>& user) {
    boost::json::object properties = BaseProperties();
    if (user) {
        properties["UserID"] = user->Id;
    } else {
        // Stored as an explicit null, so the key is present in the events even without a user.
        properties["UserID"] = nullptr;
    }
    Install(std::move(properties));
}

}  // namespace tessra
