#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/Result.h"

namespace tessra {

// A text-keyed table that keeps its insertion order and finds keys ignoring ASCII case.
class TimestampTable {
  public:
    using Entry = std::pair<std::string, std::string>;  // authority name, its address

    TimestampTable() = default;
    // A later entry whose name matches an earlier one replaces its address in place.
    explicit TimestampTable(const std::vector<Entry>& entries);

    // The address of that name; nullopt when it is not a key.
    std::optional<std::string> Find(std::string_view name) const;
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }

  private:
    std::vector<Entry> entries_;
};

// Fixed values shared with the service, and the public time-stamping authorities.
class CommonValue {
  public:
    // Marks a user suspension caused by a log-in from another place.
    static constexpr std::string_view GeoLockSuspendMarker = "【异地登录 触发风控】";
    static constexpr std::string_view SupportedMinGuiClientVersion = "v2.3.1";
    static constexpr std::string_view SupportedMinCliClientVersion = "v0.1.0";

    // The AES-256 key and CBC IV of the signing request's body (the settings of BundleSettings).
    static const Bytes& BundleEncryptKey();
    static const Bytes& BundleEncryptIV();

    // DigiCert, Microsoft, GlobalSign, Certum, SSL.com, GlobalTrust, Sectigo with their RFC 3161
    // addresses over plain HTTP (CMake cache variables TESSRA_TSA_*). When the environment variable
    // TESSRA_TIMESTAMP_URLS is set and not empty, ParseTimestampUrls of it is the table instead.
    // Built on first use, never changed.
    static const TimestampTable& TimestampDict();

    // "Name=URL" items joined by ",", in their order; blanks around items are ignored, and an
    // item without a name or an address is skipped.
    static TimestampTable ParseTimestampUrls(std::string_view text);
};

}  // namespace tessra
