/*
 * Supplies the signing key and IV by forwarding to BundleSettings, and builds the table of
 * time-stamping addresses either from the built-in list or from text in the environment. Both
 * sources end in TimestampTable's constructor, which merges names that differ only in ASCII case,
 * so a lookup has at most one match. TimestampDict keeps the table it builds on its first call.
 */
#include "service/CommonValue.h"

#include <algorithm>

#include "helpers/Environment.h"
#include "helpers/Text.h"
#include "service/BundleSettings.h"

namespace tessra {
namespace {

TimestampTable BuildTimestampDict() {
    if (const std::optional<std::string> urls = EnvironmentValue("TESSRA_TIMESTAMP_URLS")) {
        // Replaces the built-in list as a whole; authorities missing from the text are not added
        // back.
        return CommonValue::ParseTimestampUrls(*urls);
    }
    return TimestampTable({
        {"DigiCert", TESSRA_TSA_DIGICERT},
        {"Microsoft", TESSRA_TSA_MICROSOFT},
        {"GlobalSign", TESSRA_TSA_GLOBALSIGN},
        {"Certum", TESSRA_TSA_CERTUM},
        {"SSL.com", TESSRA_TSA_SSLCOM},
        {"GlobalTrust", TESSRA_TSA_GLOBALTRUST},
        {"Sectigo", TESSRA_TSA_SECTIGO},
    });
}

}  // namespace

TimestampTable::TimestampTable(const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
        const auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
            return AsciiEqualsIgnoreCase(e.first, entry.first);
        });
        if (same != entries_.end()) {
            // Keeps the first spelling and position: A=x followed by a=y leaves one entry, A with
            // y.
            same->second = entry.second;
        } else {
            entries_.push_back(entry);
        }
    }
}

std::optional<std::string> TimestampTable::Find(std::string_view name) const {
    for (const auto& [key, address] : entries_) {
        if (AsciiEqualsIgnoreCase(key, name)) {
            return address;
        }
    }
    return std::nullopt;
}

const Bytes& CommonValue::BundleEncryptKey() {
    return BundleSettings::Key();
}
const Bytes& CommonValue::BundleEncryptIV() {
    return BundleSettings::IV();
}

const TimestampTable& CommonValue::TimestampDict() {
    static const TimestampTable table = BuildTimestampDict();
    return table;
}

TimestampTable CommonValue::ParseTimestampUrls(std::string_view text) {
    std::vector<TimestampTable::Entry> entries;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = AsciiTrim(text.substr(0, comma));
        // Without a comma the item was the last one, so text becomes empty and ends the loop.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        // Splits at the first equals sign, so later ones stay in the address: A=u?x=1 gives A and
        // u?x=1.
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        const std::string_view name = AsciiTrim(item.substr(0, eq));
        const std::string_view address = AsciiTrim(item.substr(eq + 1));
        if (!name.empty() && !address.empty()) {
            entries.emplace_back(std::string(name), std::string(address));
        }
    }
    return TimestampTable(entries);
}

}  // namespace tessra
