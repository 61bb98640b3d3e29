#include "helpers/RemoteConfig.h"

#include <mutex>
#include <stdexcept>

#include "helpers/Async.h"
#include "helpers/HttpHelper.h"
#include "helpers/Json.h"
#include "helpers/UrlHelper.h"

namespace tessra {
namespace {

struct State {
    std::mutex okLock;  // OK may be asked while a load runs; the tables may not
    std::optional<bool> ok;
    std::optional<LinkTable> links;
    std::optional<FileTable> files;
    std::optional<UpdateTable> updates;
};

State& TheState() {
    static State state;
    return state;
}

void SetOk(State& s, std::optional<bool> ok) {
    std::lock_guard guard(s.okLock);
    s.ok = ok;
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
    // The document names the API host and the tools the client runs: never taken in clear.
    if (!UrlHelper::IsHttps(url)) {
        SetOk(s, false);
        return;
    }
    try {
        const DownloadStringResult r = HttpHelper::DownloadString(url);
        if (!r.ok) {
            SetOk(s, false);  // the download's own message is not kept
            return;
        }
        const boost::json::value doc = Json::Parse(*r.data);
        if (!doc.is_object()) {
            throw std::runtime_error("the document is not a JSON object");
        }
        ReadTable(doc.get_object(), "Links", s.links);
        ReadTable(doc.get_object(), "Files", s.files);
        ReadTable(doc.get_object(), "Updates", s.updates);
        SetOk(s, true);
    } catch (...) {
        SetOk(s, false);
    }
}

}  // namespace

std::optional<bool> RemoteConfig::OK() {
    State& s = TheState();
    std::lock_guard guard(s.okLock);
    return s.ok;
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
    SetOk(s, std::nullopt);
    // Empty tables instead of absent ones, so that after a failed download a reader still finds a
    // value in each optional and its lookups simply miss.
    s.links.emplace();
    s.files.emplace();
    s.updates.emplace();
    return OnWorker([url = std::move(url)] { Load(url); });
}

}  // namespace tessra
