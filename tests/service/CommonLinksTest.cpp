#include "service/CommonLinks.h"

#include <gtest/gtest.h>

namespace tessra {
namespace {

class CommonLinksTest : public ::testing::Test {
  protected:
    void TearDown() override {
        CommonLinks::ApiUrl() = saved[0];
        CommonLinks::ApiUrlCDN() = saved[1];
        CommonLinks::TessraHomePage() = saved[2];
        CommonLinks::SoftwareDownloadUrl() = saved[3];
    }
    // The order here is shared with the indexes in TearDown and the columns of expect below;
    // change them together.
    std::vector<std::string> Now() const {
        return {CommonLinks::ApiUrl(), CommonLinks::ApiUrlCDN(), CommonLinks::TessraHomePage(),
                CommonLinks::SoftwareDownloadUrl()};
    }
    const std::vector<std::string> saved = Now();
};

TEST_F(CommonLinksTest, BuiltInAddresses) {
    if (std::getenv("TESSRA_REMOTE_CONFIG_URL") == nullptr) {
        EXPECT_EQ(CommonLinks::RemoteConfigUrl(), TESSRA_DOWNLOAD_HOST "/config/v1.json");
    }
    // The hosts this build was configured with; a build without a CDN may give both API hosts
    // the same address.
    EXPECT_EQ(CommonLinks::ApiUrl(), TESSRA_API_HOST "/v1");
    EXPECT_EQ(CommonLinks::ApiUrlCDN(), TESSRA_API_CDN_HOST "/v1");
    EXPECT_EQ(CommonLinks::TessraHomePage(), TESSRA_WEB_SITE);
    EXPECT_EQ(CommonLinks::SoftwareDownloadUrl(), CommonLinks::TessraHomePage() + "/download");
    for (const std::string& url : Now()) {
        EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    }
}

TEST_F(CommonLinksTest, UpdateFromRemoteLinks) {
    struct Case {
        const char* name;
        LinkTable links;
        bool result;
        std::vector<std::optional<std::string>> expect;  // nullopt: the built-in value stays
    };
    // A false result does not mean that nothing changed: the first row replaces the API address
    // and still gives false. A null link keeps the built-in address, while an empty text is taken
    // as a value and empties the download link. Names must match in case.
    const Case cases[] = {
        {"only the API", {{"tessra-api", "https://a/v1"}}, false, {"https://a/v1", {}, {}, {}}},
        {"all four, home null",
         {{"tessra-api", "https://a/v1"},
          {"tessra-api-cdn", "https://c/v1"},
          {"tessra-home", std::nullopt},
          {"tessra-download", ""}},
         true,
         {"https://a/v1", "https://c/v1", {}, ""}},
        {"names differ in case", {{"Tessra-Api", "https://x"}}, false, {{}, {}, {}, {}}},
        {"empty", {}, false, {{}, {}, {}, {}}},
    };
    for (const Case& c : cases) {
        TearDown();
        EXPECT_EQ(CommonLinks::UpdateLinksFromRemoteConfig(c.links), c.result) << c.name;
        const auto now = Now();
        for (std::size_t i = 0; i < now.size(); ++i) {
            // An absent expectation falls back to the saved address at the same index.
            EXPECT_EQ(now[i], c.expect[i].value_or(saved[i])) << c.name << " #" << i;
        }
    }
}

}  // namespace
}  // namespace tessra
