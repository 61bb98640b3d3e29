/*
 * Holds the service addresses in one static object exposed by reference, so a change from the
 * remote configuration is seen through references already handed out. RemoteConfigUrl is settled
 * when that object is built and is not touched by the update.
 */
#include "service/CommonLinks.h"

#include <utility>

#include "helpers/Environment.h"

namespace tessra {
namespace {

struct Links {
    std::string remoteConfig = TESSRA_DOWNLOAD_HOST "/config/v1.json";
    std::string api = TESSRA_API_HOST "/v1";
    std::string apiCdn = TESSRA_API_CDN_HOST "/v1";
    std::string home = TESSRA_WEB_SITE;
    std::string download = TESSRA_WEB_SITE "/download";

    Links() {
        if (std::optional<std::string> url = EnvironmentValue("TESSRA_REMOTE_CONFIG_URL")) {
            remoteConfig = std::move(*url);
        }
    }
};

Links& TheLinks() {
    static Links links;
    return links;
}

}  // namespace

std::string& CommonLinks::RemoteConfigUrl() {
    return TheLinks().remoteConfig;
}
std::string& CommonLinks::ApiUrl() {
    return TheLinks().api;
}
std::string& CommonLinks::ApiUrlCDN() {
    return TheLinks().apiCdn;
}
std::string& CommonLinks::TessraHomePage() {
    return TheLinks().home;
}
std::string& CommonLinks::SoftwareDownloadUrl() {
    return TheLinks().download;
}

bool CommonLinks::UpdateLinksFromRemoteConfig(const LinkTable& Links) {
    // Each entry is taken in its own statement, since joining the calls with && would skip the
    // rest after the first missing key. The parameter Links hides the struct of that name here.
    const bool api = TakeEntry(Links, "tessra-api", ApiUrl());
    const bool cdn = TakeEntry(Links, "tessra-api-cdn", ApiUrlCDN());
    const bool home = TakeEntry(Links, "tessra-home", TessraHomePage());
    const bool download = TakeEntry(Links, "tessra-download", SoftwareDownloadUrl());
    return api && cdn && home && download;
}

}  // namespace tessra
