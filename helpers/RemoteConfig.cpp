#include "helpers/RemoteConfig.h"

#include <stdexcept>

#include "helpers/HttpHelper.h"
#include "helpers/Json.h"

namespace tessra {
namespace {

struct State {
    std::optional<bool> ok;
    std::optional<LinkTable> links;
    std::optional<FileTable> files;
    std::optional<UpdateTable> updates;
};

State& TheState() {
    static State state;
    return state;
}

// Top-level members are looked up by their exact name only.
template <class Table>
void ReadTable(const boost::json::object& doc, const char* name, std::optional<Table>& into) {
    const boost::json::value* member = doc.if_contains(name);
    if (member == nullptr) {
        throw std::runtime_error(std::string("the document has no \"") + name + "\"");
    }
    into = Json::FromValue<Table>(*member);
}

void Load(const std::string& url) {
    State& s = TheState();
    try {
        DownloadStringResult r = HttpHelper::DownloadStringAsync(url).get();
        if (!r.ok) {
            s.ok = false;  // the download's own message is not kept
            return;
        }
        const boost::json::value doc = Json::Parse(*r.data);
        if (!doc.is_object()) {
            throw std::runtime_error("the document is not a JSON object");
        }
        ReadTable(doc.get_object(), "Links", s.links);
        ReadTable(doc.get_object(), "Files", s.files);
        ReadTable(doc.get_object(), "Updates", s.updates);
        s.ok = true;
    } catch (...) {
        s.ok = false;
    }
}

}  // namespace

std::optional<bool> RemoteConfig::OK() {
    return TheState().ok;
}
const std::optional<LinkTable>& RemoteConfig::Links() {
    return TheState().links;
}
const std::optional<FileTable>& RemoteConfig::Files() {
    return TheState().files;
}
const std::optional<UpdateTable>& RemoteConfig::Updates() {
    return TheState().updates;
}

std::future<void> RemoteConfig::Init(std::string url) {
    State& s = TheState();
    s.ok.reset();
    s.links.emplace();
    s.files.emplace();
    s.updates.emplace();
    return std::async(std::launch::async, [url = std::move(url)] { Load(url); });
}

}  // namespace tessra
