#include "service/CommonValue.h"

#include <gtest/gtest.h>

namespace tessra {
namespace {

std::vector<std::string> Names(const TimestampTable& table) {
    std::vector<std::string> names;
    for (const auto& [name, address] : table) {
        names.push_back(name);
    }
    return names;
}

// The seven names in their order, each with the address this build was configured with.
TEST(CommonValueTest, BuiltInAuthorities) {
    if (std::getenv("TESSRA_TIMESTAMP_URLS") != nullptr) {
        GTEST_SKIP() << "TESSRA_TIMESTAMP_URLS replaces the built-in table";
    }
    const TimestampTable& table = CommonValue::TimestampDict();
    const std::vector<TimestampTable::Entry> configured = {
        {"DigiCert", TESSRA_TSA_DIGICERT},     {"Microsoft", TESSRA_TSA_MICROSOFT},
        {"GlobalSign", TESSRA_TSA_GLOBALSIGN}, {"Certum", TESSRA_TSA_CERTUM},
        {"SSL.com", TESSRA_TSA_SSLCOM},        {"GlobalTrust", TESSRA_TSA_GLOBALTRUST},
        {"Sectigo", TESSRA_TSA_SECTIGO},
    };
    EXPECT_EQ(std::vector<TimestampTable::Entry>(table.begin(), table.end()), configured);
    EXPECT_EQ(Names(table), (std::vector<std::string>{"DigiCert", "Microsoft", "GlobalSign", "Certum",
                                                      "SSL.com", "GlobalTrust", "Sectigo"}));
    EXPECT_EQ(table.Find("GlobalSign").value_or(""), TESSRA_TSA_GLOBALSIGN);
    EXPECT_EQ(table.Find("sectigo"), table.Find("Sectigo"));
    EXPECT_EQ(table.Find("DIGICERT"), table.Find("DigiCert"));
    EXPECT_TRUE(table.Find("ssl.COM"));
    EXPECT_FALSE(table.Find("Nobody"));
    EXPECT_FALSE(table.Find("Sectig"));
}

TEST(CommonValueTest, ReplacementTableFromTheSetting) {
    struct Case {
        const char* text;
        std::vector<TimestampTable::Entry> entries;
    };
    const Case cases[] = {
        {"DigiCert=http://127.0.0.1:5/a?x=1,Fast=http://127.0.0.1:6",
         {{"DigiCert", "http://127.0.0.1:5/a?x=1"}, {"Fast", "http://127.0.0.1:6"}}},
        {" A = http://a , ,noequals,=http://x,B=, C=http://c", {{"A", "http://a"}, {"C", "http://c"}}},
        {"Slow=http://1,slow=http://2,Other=http://3", {{"Slow", "http://2"}, {"Other", "http://3"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        const TimestampTable table = CommonValue::ParseTimestampUrls(c.text);
        EXPECT_EQ(std::vector<TimestampTable::Entry>(table.begin(), table.end()), c.entries) << c.text;
    }
}

TEST(CommonValueTest, SharedValues) {
    // 32 bytes make an AES-256 key, and 16 bytes fill one AES block.
    EXPECT_EQ(CommonValue::BundleEncryptKey().size(), 32u);
    EXPECT_EQ(CommonValue::BundleEncryptIV().size(), 16u);
    EXPECT_EQ(CommonValue::SupportedMinCliClientVersion, "v0.1.0");
}

}  // namespace
}  // namespace tessra
