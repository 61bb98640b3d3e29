#include "helpers/UrlHelper.h"

#include "helpers/Text.h"

namespace tessra {

bool UrlHelper::IsHttps(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() <= kScheme.size() || !AsciiEqualsIgnoreCase(url.substr(0, kScheme.size()), kScheme)) {
        return false;
    }
    std::string_view authority = url.substr(kScheme.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
        // An IPv6 literal: its colons are not a port.
        const auto close = authority.find(']');
        return close != std::string_view::npos && close > 1;
    }
    return !authority.empty() && authority.front() != ':';
}

std::string UrlHelper::WithoutQuery(std::string_view url) {
    return std::string(url.substr(0, url.find_first_of("?#")));
}

std::optional<std::string> UrlHelper::RefusedAddress(std::string_view url) {
    if (IsHttps(url)) {
        return std::nullopt;
    }
    return std::string(PlainAddressText) + WithoutQuery(url);
}

}  // namespace tessra
