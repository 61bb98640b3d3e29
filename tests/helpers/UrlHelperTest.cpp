/*
 * Checks how UrlHelper judges an address as HTTPS, how it cuts one for display, and the refusal
 * text that combines the two. RefusedAddress gives a message for an address that is not HTTPS and
 * nullopt for one that is.
 */
#include "helpers/UrlHelper.h"

#include <gtest/gtest.h>

namespace tessra {
namespace {

// The same table as the build's check of its built-in hosts (tests/service/BuildHostsTest.cmake).
TEST(UrlHelperTest, HttpsMeansSchemeSlashesAndAHost) {
    struct Case {
        const char* url;
        bool https;
    };
    const Case cases[] = {
        {"https://download.tessra.example", true},
        {"HTTPS://api.tessra.example/v1", true},
        {"hTtPs://h:8443?x", true},
        {"https://user@h", true},
        {"https://[::1]:443/", true},
        {"http://download.tessra.example", false},
        {"https:download.tessra.example", false},
        {"https:/download.tessra.example", false},
        {"https://", false},
        {"https:///path", false},
        {"https://:443/", false},
        {"https://user@/", false},
        {"https://[]/", false},
        {"ftp://h", false},
        {"download.tessra.example", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UrlHelper::IsHttps(c.url), c.https) << c.url;
    }
}

TEST(UrlHelperTest, RefusalShowsTheAddressWithoutItsQuery) {
    EXPECT_EQ(UrlHelper::WithoutQuery("https://h/p?key=k#f"), "https://h/p");
    // The cut falls at the first of ? and #; here # comes first, so #f?x goes as a whole.
    EXPECT_EQ(UrlHelper::WithoutQuery("https://h/p#f?x"), "https://h/p");
    EXPECT_EQ(UrlHelper::WithoutQuery("https://h/p"), "https://h/p");
    EXPECT_EQ(UrlHelper::RefusedAddress("http://h/events?token=SECRET"),
              "服务地址不是 HTTPS 地址，请求未发送：http://h/events");
    EXPECT_EQ(UrlHelper::RefusedAddress("https:h?key=k"), "服务地址不是 HTTPS 地址，请求未发送：https:h");
    EXPECT_EQ(UrlHelper::RefusedAddress("https://h/v1?key=k"), std::nullopt);
}

}  // namespace
}  // namespace tessra
