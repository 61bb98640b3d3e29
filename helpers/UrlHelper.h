#pragma once

// The one rule for which addresses may carry the access key, the user's files or a program the
// client runs: HTTPS, and nothing that merely looks like it.

#include <optional>
#include <string>
#include <string_view>

namespace tessra {

class UrlHelper {
  public:
    // Put before a refused address.
    static constexpr std::string_view PlainAddressText = "服务地址不是 HTTPS 地址，请求未发送：";

    // The scheme "https" in any case, then "://", then a host that is not empty (after any
    // user part, before any port). "https:host", "https:/host" and "https://:443/" are not.
    static bool IsHttps(std::string_view url);
    // The address up to its query or fragment, which may hold the key or a token.
    static std::string WithoutQuery(std::string_view url);
    // PlainAddressText + the address without its query when it is not HTTPS; nullopt when it is.
    static std::optional<std::string> RefusedAddress(std::string_view url);
};

}  // namespace tessra
