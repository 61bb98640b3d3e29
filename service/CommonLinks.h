#pragma once

#include <string>

#include "helpers/RemoteConfig.h"

namespace tessra {

// The service addresses the client knows before asking anybody: build-time defaults (CMake cache
// variables TESSRA_DOWNLOAD_HOST, TESSRA_API_HOST, TESSRA_API_CDN_HOST, TESSRA_WEB_SITE) that the
// remote configuration's "Links" may replace. The environment variable TESSRA_REMOTE_CONFIG_URL,
// when set and not empty, replaces RemoteConfigUrl (read on first use).
class CommonLinks {
  public:
    static std::string& RemoteConfigUrl();      // download host + "/config/v1.json"
    static std::string& ApiUrl();               // API host + "/v1"
    static std::string& ApiUrlCDN();            // its CDN twin + "/v1"
    static std::string& TessraHomePage();       // the maker's web site
    static std::string& SoftwareDownloadUrl();  // the web site + "/download"

    // Takes "tessra-api", "tessra-api-cdn", "tessra-home" and "tessra-download" from Links; a
    // missing key or a null value keeps the member, an empty text replaces it. True only when all
    // four keys are present (null counts as present).
    static bool UpdateLinksFromRemoteConfig(const LinkTable& Links);
};

}  // namespace tessra
