#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/UpdateDto.h"

namespace tessra {

// The program's one entry: banner, settings, logging, remote configuration, options, exactly one
// signing job, its outcome, the upload the service asks for, and the settings saved again.
class Program {
  public:
    // `args` without the program name; yields the exit status: 0 when the file was signed.
    static std::future<std::int32_t> Main(std::vector<std::string> args);

    // The update entry of this client in the remote configuration: "tessra-client-cli-" and the
    // platform name in lower case.
    static std::string UpdateKey();

    // A certificate number as typed: decimal, 32-bit, with blanks around it and a leading sign
    // allowed; none for anything else.
    static std::optional<std::int32_t> ParseCert(std::string_view text);

    // An entry whose versions cannot be read allows this version and offers no update.
    static bool ThisVersionAllowed(const UpdateDto& entry);
    static bool UpdatesAvailable(const UpdateDto& entry);
};

}  // namespace tessra
