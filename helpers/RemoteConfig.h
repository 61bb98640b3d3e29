#pragma once

#include <future>
#include <map>
#include <optional>
#include <string>

#include "helpers/FileDto.h"
#include "helpers/UpdateDto.h"

namespace tessra {

// Link name to address; a JSON null stays a present key without a value.
using LinkTable = std::map<std::string, std::optional<std::string>>;
// File name to download entry; a JSON null stays a present key without an entry.
using FileTable = std::map<std::string, std::optional<FileDto>>;
// Client-and-platform name to update entry.
using UpdateTable = std::map<std::string, UpdateDto>;

// Copies the value under key into member when there is one; true when the key is present, also
// with a null value (which leaves member as it was).
template <class T>
bool TakeEntry(const std::map<std::string, std::optional<T>>& table, const std::string& key, T& member) {
    const auto it = table.find(key);
    if (it == table.end()) {
        return false;
    }
    if (it->second) {
        member = *it->second;
    }
    return true;
}

// The remote configuration document, loaded once at start and kept for the run:
//     {"Links": {name: address}, "Files": {name: {"Url": ..., "Size": ...}}, "Updates": {name: {...}}}
// The three top-level names must match exactly; inside, records are read with Json (names exact
// first, then ignoring case; unknown members ignored; missing ones keep their defaults).
class RemoteConfig {
  public:
    // Absent before and while loading; true when the document was fetched and all three tables
    // read; false when the download failed or the document was unreadable.
    static std::optional<bool> OK();
    // Absent before the first Init; Init replaces them with empty tables, then fills them in the
    // order Links, Files, Updates, each as soon as it has been read: an error stops there.
    static const std::optional<LinkTable>& Links();
    static const std::optional<FileTable>& Files();
    static const std::optional<UpdateTable>& Updates();

    // Loads the document from url (HttpHelper::DownloadString); an address that is not HTTPS
    // (UrlHelper::IsHttps) is not asked at all and counts as a failed download. Never fails;
    // await it, then read OK. The tables must not be read while it runs.
    static std::future<void> Init(std::string url);
};

}  // namespace tessra
