/*
 * Serves JSON documents from a local test server, loads them through RemoteConfig and checks the
 * link, file and update tables that result. Init returns a future, and once it completes the
 * outcome is read through static accessors: OK is true, false, or empty while a load is running.
 * That state belongs to the process and not to the fixture, so each test does a load of its own
 * before it looks at the tables. A failed load is not an exception here: get returns normally and
 * OK turns false.
 */
#include "helpers/RemoteConfig.h"

#include <gtest/gtest.h>

#include <future>

#include "helpers/HttpHelper.h"

#include "tests/support/TestEnv.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestServer.h"

namespace tessra {
namespace {

using test::RecordedRequest;
using test::Reply;
using test::ScopedEnv;
using test::TestPki;
using test::TestServer;

// The odd entries are deliberate: null values, a lower-case "url", an entry without Size, and the
// unknown names Extra and Other, which must not fail the load. The first Size is 5 * 1024^3, which
// does not fit in 32 bits.
constexpr const char* kFull = R"({
  "Links": {"tessra-api": "https://api.test/v1", "tessra-home": null},
  "Files": {"signtool-windows": {"Url": "https://dl.test/signtool.exe", "Size": 5368709120},
            "libsodium-linux-x64": {"url": "https://dl.test/l"},
            "gone": null},
  "Updates": {"tessra-client-cli-linux": {"enable": true, "Latest": "v1.0.2", "min_version": "v1.0.0",
                                          "Date": "2024-05-01", "Extra": 1}},
  "Other": 7
})";

// Member order matters: trust takes its path from pki, and server is built from pki, so pki has to
// be declared first.
class RemoteConfigTest : public ::testing::Test {
  protected:
    // Waits for the load to finish, so OK and the tables can be checked right after it.
    void Load(const std::string& path) { RemoteConfig::Init(server.Url(path)).get(); }

    TestPki pki;
    ScopedEnv trust{"SSL_CERT_FILE", pki.CaCertPath().string()};
    test::NoProxyEnv direct;
    TestServer server{pki};
};

TEST_F(RemoteConfigTest, FullDocumentFillsAllThreeTables) {
    server.Handle("GET", "/config/v1.json", Reply(200, kFull, "application/json"));
    Load("/config/v1.json");
    ASSERT_EQ(RemoteConfig::OK(), true);

    const LinkTable& links = *RemoteConfig::Links();
    EXPECT_EQ(links.size(), 2u);
    EXPECT_EQ(links.at("tessra-api"), "https://api.test/v1");
    // A null link keeps its key with an empty value, which differs from a name that is not there
    // at all.
    ASSERT_TRUE(links.count("tessra-home"));
    EXPECT_FALSE(links.at("tessra-home").has_value());

    const FileTable& files = *RemoteConfig::Files();
    ASSERT_TRUE(files.at("signtool-windows"));
    EXPECT_EQ(files.at("signtool-windows")->Url, "https://dl.test/signtool.exe");
    EXPECT_EQ(files.at("signtool-windows")->Size, 5368709120);
    ASSERT_TRUE(files.at("libsodium-linux-x64"));
    EXPECT_EQ(files.at("libsodium-linux-x64")->Url, "https://dl.test/l") << "inside entries case is ignored";
    EXPECT_EQ(files.at("libsodium-linux-x64")->Size, 0) << "a missing Size is 0";
    EXPECT_FALSE(files.at("gone").has_value());

    const UpdateDto& update = RemoteConfig::Updates()->at("tessra-client-cli-linux");
    EXPECT_TRUE(update.Enable);
    EXPECT_EQ(update.Latest, "v1.0.2");
    EXPECT_EQ(update.min_version, "v1.0.0");
    EXPECT_FALSE(update.Url.has_value());
}

TEST_F(RemoteConfigTest, BrokenDocumentsLeaveWhatWasReadBefore) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::size_t links, files, updates;
    };
    // The counts show how far reading got. Links, Files and Updates are filled in that order, and
    // the first bad one leaves itself and the later ones empty: with Files as an array, the one
    // link stays and the counts are 1, 0, 0.
    const Case cases[] = {
        {"download refused", 404, "no", 0, 0, 0},
        {"no Files", 200, R"({"Links": {"a": "x"}, "Updates": {}})", 1, 0, 0},
        {"no Links", 200, R"({"Files": {}, "Updates": {}})", 0, 0, 0},
        {"array", 200, R"([{"Links": {}}])", 0, 0, 0},
        {"not JSON", 200, "<html>", 0, 0, 0},
        {"top-level names differ in case", 200, R"({"links": {"a": "x"}, "Files": {}, "Updates": {}})", 0, 0,
         0},
        {"Files of the wrong shape", 200, R"({"Links": {"a": "x"}, "Files": [], "Updates": {}})", 1, 0, 0},
        {"Updates with a bad entry", 200,
         R"({"Links": {}, "Files": {"f": {"Url": "u"}}, "Updates": {"u": 3}})", 0, 1, 0},
    };
    for (const Case& c : cases) {
        server.Handle("GET", "/doc", Reply(c.status, c.body, "application/json"));
        // Start from a loaded document, so that a table left from before would show.
        server.Handle("GET", "/full", Reply(200, kFull, "application/json"));
        Load("/full");
        // The full document leaves 2, 3 and 1 entries, and no case expects any of these counts in
        // the same table, so a leftover table cannot pass unnoticed.
        Load("/doc");
        EXPECT_EQ(RemoteConfig::OK(), false) << c.name;
        EXPECT_EQ(RemoteConfig::Links()->size(), c.links) << c.name;
        EXPECT_EQ(RemoteConfig::Files()->size(), c.files) << c.name;
        EXPECT_EQ(RemoteConfig::Updates()->size(), c.updates) << c.name;
    }
}

// The document decides where the key goes and which tool runs, so it is taken over HTTPS only:
// any other address is never connected to, and the load counts as failed.
TEST_F(RemoteConfigTest, OnlyHttpsAddressesAreAsked) {
    TestServer plain;
    plain.SetFallback(Reply(200, kFull, "application/json"));
    server.Handle("GET", "/full", Reply(200, kFull, "application/json"));
    // The malformed addresses below would reach this document if they were quietly repaired, and
    // OK would then be true.
    server.Handle("GET", "/config/v1.json", Reply(200, kFull, "application/json"));
    const std::string secure = "127.0.0.1:" + std::to_string(server.Port()) + "/config/v1.json";
    for (const std::string& url :
         {plain.Url("/config/v1.json"), "https:" + secure, "https:/" + secure, secure}) {
        SCOPED_TRACE(url);
        Load("/full");
        ASSERT_EQ(RemoteConfig::OK(), true);
        RemoteConfig::Init(url).get();
        EXPECT_EQ(RemoteConfig::OK(), false);
        EXPECT_TRUE(RemoteConfig::Links()->empty());
        EXPECT_TRUE(RemoteConfig::Files()->empty());
        EXPECT_TRUE(RemoteConfig::Updates()->empty());
    }
    // Counts connections, not requests, so even connecting without asking for anything would fail
    // the test.
    EXPECT_EQ(plain.ConnectionCount(), 0u);
    for (const RecordedRequest& r : server.Requests()) {
        EXPECT_EQ(r.path, "/full");
    }
}

// An endless document stops at the limit for replies held in memory instead of taking all of it.
TEST_F(RemoteConfigTest, EndlessDocumentFailsAtTheLimit) {
    server.Handle("GET", "/endless", test::Endless());
    Load("/endless");
    EXPECT_EQ(RemoteConfig::OK(), false);
    EXPECT_TRUE(RemoteConfig::Links()->empty());
    // Init reports only failure, so the same address is fetched directly to see the reason. The
    // limit is 16 * 1024 * 1024 bytes.
    DownloadStringResult r = HttpHelper::DownloadStringAsync(server.Url("/endless")).get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "the reply is longer than 16777216 bytes");
}

TEST_F(RemoteConfigTest, OkIsAbsentWhileLoading) {
    std::promise<void> release;
    // A shared future can be copied along with the lambda that captures it, which a plain one
    // cannot.
    std::shared_future<void> released = release.get_future().share();
    server.Handle("GET", "/slow", [released](const RecordedRequest&, httplib::Response& res) {
        released.wait();
        res.set_content(kFull, "application/json");
    });
    std::future<void> loading = RemoteConfig::Init(server.Url("/slow"));
    EXPECT_FALSE(RemoteConfig::OK().has_value());
    // Must come before get: the handler does not answer until it is released, so the load could
    // not finish.
    release.set_value();
    loading.get();
    EXPECT_EQ(RemoteConfig::OK(), true);
}

}  // namespace
}  // namespace tessra
