#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "helpers/Ver.h"

namespace tessra {

// The update entry of one kind of client and platform, as the remote configuration lists it.
class UpdateDto {
  public:
    bool Enable = false;
    std::optional<std::string> Latest;
    std::optional<std::string> Date;
    std::optional<std::string> Description;
    std::optional<std::string> Website;
    std::optional<std::string> Url;
    std::optional<std::string> min_version;

    UpdateDto() = default;

    // Enabled and Latest above the client's version (ordering keys of Ver); Latest is parsed only
    // when enabled. Version parsing errors of Ver reach the caller (an absent text included).
    bool UpdatesAvailable() const { return UpdatesAvailable(Ver::GetAssemblyVersion()); }
    bool UpdatesAvailable(const Ver& client) const;
    // The client's version is at least min_version; Enable is not consulted. Raises as above.
    bool ThisVersionAllowed() const { return ThisVersionAllowed(Ver::GetAssemblyVersion()); }
    bool ThisVersionAllowed(const Ver& client) const;
    // The update prompt: "您是最新版本" without an update, else the version, date and description.
    std::string GetMessageBoxString() const { return GetMessageBoxString(Ver::GetAssemblyVersion()); }
    std::string GetMessageBoxString(const Ver& client) const;
};

BOOST_DESCRIBE_STRUCT(UpdateDto, (), (Enable, Latest, Date, Description, Website, Url, min_version))

}  // namespace tessra
