#pragma once

#include <optional>
#include <string>

#include "service/ServiceRecords.h"

namespace tessra {

// Installs the process-wide logger (spdlog's default logger): warnings and errors only, sent in
// batches to the log server with the properties "LogSource" = "Client" and "Version". Nothing
// is logged locally and nothing reaches the console, but for a warning on standard error when
// the log server's address is not HTTPS: then no event is sent. Write events with the one-argument forms,
// spdlog::warn(text) and spdlog::error(text), which take the text as it is; what varies from one
// event of a kind to the next goes into a LogContext property, not into the text.
class LogHelper {
  public:
    static void LogInit();
    // The same, plus "UserID": the user's Id, or null without a user.
    static void LogInit(const std::optional<User>& user);

    // TESSRA_LOG_SERVER_URL, or the maker's log host.
    static std::string LogServerUrl();
};

}  // namespace tessra
