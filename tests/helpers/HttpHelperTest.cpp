/*
 * Exercises HttpHelper's downloads, posts and proxy check against real sockets instead of mocks. A
 * fixture starts a TestServer whose certificate comes from a throwaway CA and points the process
 * at that CA, so transfers run with certificate checks on. The server tests register replies by
 * method and path, call HttpHelper and wait on the returned future where there is one. They then
 * compare the result object, the files on disk or the requests the server recorded. The proxy test
 * stands apart: it needs no server and varies environment variables alone.
 */
#include "helpers/HttpHelper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/Files.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestServer.h"

namespace tessra {
namespace {

using test::ReadFile;
using test::RecordedRequest;
using test::Reply;
using test::ScopedEnv;
using test::TempDir;
using test::TestPki;
using test::TestServer;

class HttpHelperTest : public ::testing::Test {
  protected:
    // Members are built in this order and destroyed in reverse. pki has to come first, because
    // trust takes the CA path from it and server is constructed from it.
    TestPki pki;
    // SSL_CERT_FILE is OpenSSL's variable for the default CA file. Pointing it at this fixture's
    // CA makes server verifiable, while a server made from a second TestPki fails verification.
    ScopedEnv trust{"SSL_CERT_FILE", pki.CaCertPath().string()};
    test::NoProxyEnv direct;
    TestServer server{pki};
    TempDir dir;
};

TEST_F(HttpHelperTest, DownloadsToMemoryAndText) {
    server.Handle("GET", "/text", Reply(200, "签名 ok"));
    server.Handle("GET", "/empty", Reply(200, ""));
    server.Handle("GET", "/bom", Reply(200, "\xEF\xBB\xBFhi"));
    // The literal is split because a hex escape swallows every hex digit that follows, and b is
    // one: "\xFFb" would be a single oversized escape.
    server.Handle("GET", "/broken-utf8",
                  Reply(200,
                        "a\xFF"
                        "b"));
    server.Handle("GET", "/missing", Reply(404, "no such file"));
    // Byte E9 is é in ISO-8859-1 but not valid UTF-8 on its own, so the expected "café" appears
    // only if the error text is decoded by the charset in the reply's Content-Type.
    server.Handle("GET", "/latin1", Reply(403, "caf\xE9", "text/plain; charset=ISO-8859-1"));

    struct Case {
        const char* path;
        bool ok;
        std::string text;  // data on success, err otherwise
    };
    // Text results keep a byte order mark, and a byte that is not UTF-8 becomes U+FFFD, the bytes
    // EF BF BD. For a refused status the reply's body is what ends up in err.
    const Case cases[] = {
        {"/text", true, "签名 ok"},
        {"/empty", true, ""},
        {"/bom", true, "\xEF\xBB\xBFhi"},
        {"/broken-utf8", true,
         "a\xEF\xBF\xBD"
         "b"},
        {"/missing", false, "no such file"},
        {"/latin1", false, "café"},
    };
    for (const Case& c : cases) {
        DownloadStringResult s = HttpHelper::DownloadStringAsync(server.Url(c.path)).get();
        EXPECT_EQ(s.ok, c.ok) << c.path;
        // The placeholder keeps absent data apart from an empty body: /empty must yield data that
        // is present and "", which a plain default of "" could not tell from no data.
        EXPECT_EQ(c.ok ? s.data.value_or("<absent>") : s.err, c.text) << c.path;
        EXPECT_EQ(s.data.has_value(), c.ok) << c.path;
    }
    // The bytes variant does no decoding, so the FF that the text variant replaced must come
    // through unchanged.
    DownloadBytesResult b = HttpHelper::DownloadBytesAsync(server.Url("/broken-utf8")).get();
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(*b.data, (Bytes{'a', 0xFF, 'b'}));
    DownloadBytesResult missing = HttpHelper::DownloadBytesAsync(server.Url("/missing")).get();
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.err, "no such file");
    EXPECT_FALSE(missing.data);
}

TEST_F(HttpHelperTest, DownloadFailuresCarryTheErrorsOwnMessage) {
    TestPki other;
    TestServer untrusted(other);
    DownloadBytesResult r = HttpHelper::DownloadBytesAsync(untrusted.Url("/")).get();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;
    // Zero requests shows the failure came from the TLS handshake, before any HTTP was sent.
    EXPECT_EQ(untrusted.RequestCount(), 0u);
}

TEST_F(HttpHelperTest, DownloadFileCases) {
    server.Handle("GET", "/tool", Reply(200, "new content"));
    server.Handle("GET", "/fail", Reply(500, "server broke"));
    TestPki other;
    TestServer untrusted(other);
    const std::filesystem::path existing = dir / "existing.bin";
    // The old content is 43 bytes and the new one 11, so overwriting without truncating would
    // leave a 32-byte tail and fail the comparison. The unnamed stream closes at the end of the
    // statement, which flushes the file before the download starts.
    std::ofstream(existing) << "old content that is longer than the new one";
    std::filesystem::create_directory(dir / "a-folder");

    struct Case {
        const char* name;
        std::string url;
        std::string path;
        std::string msgPrefix;  // "" for success
        // Tested with exists(), which is also true for a folder. That is why the row whose path is
        // a folder expects true although its download fails.
        bool fileAfter;
    };
    // Failure messages start with a category in brackets, and the rows compare just the stable
    // start of the text. The refused, untrusted and bare-name rows also require that no file is
    // left behind.
    const Case cases[] = {
        {"missing folders are created", server.Url("/tool"), (dir / "x" / "y" / "tool.exe").string(), "",
         true},
        {"existing file replaced", server.Url("/tool"), existing.string(), "", true},
        {"refused status", server.Url("/fail"), (dir / "fail.bin").string(),
         "[HttpStatus] HTTP 500 Internal Server Error", false},
        {"bare file name", server.Url("/tool"), "tool.exe", "[Argument] ", false},
        {"untrusted server", untrusted.Url("/tool"), (dir / "u.bin").string(), "[Tls] ", false},
        {"path is a folder", server.Url("/tool"), (dir / "a-folder").string(), "[FileSystem] ", true},
    };
    for (const Case& c : cases) {
        DownloadFileResult r = HttpHelper::DownloadFileAsync(c.url, c.path).get();
        EXPECT_EQ(r.ok, c.msgPrefix.empty()) << c.name << ": " << r.msg;
        // An empty prefix matches any message, so for success rows the check of ok above decides.
        EXPECT_EQ(r.msg.substr(0, c.msgPrefix.size()), c.msgPrefix) << c.name << ": " << r.msg;
        EXPECT_EQ(std::filesystem::exists(c.path), c.fileAfter) << c.name;
        if (r.ok) {
            EXPECT_EQ(ReadFile(c.path), "new content") << c.name;
        }
    }
    EXPECT_FALSE(std::filesystem::exists("tool.exe"));

    // The blocking form reports through err instead of msg and must create the missing folder b as
    // well.
    OkErr blocking = HttpHelper::DownloadFile(server.Url("/tool"), (dir / "b" / "tool").string());
    EXPECT_TRUE(blocking.ok) << blocking.err;
    EXPECT_EQ(ReadFile(dir / "b" / "tool"), "new content");
}

TEST_F(HttpHelperTest, PostHeadersAndBody) {
    server.Handle("POST", "/p", Reply(200, "reply"));
    server.Handle("POST", "/refuse", Reply(401, "no key"));
    using Names = std::optional<std::vector<std::string>>;

    // Names and values are parallel lists, paired by index. The names are out of alphabetical
    // order to show that the given order is kept, and the values hold a non-ASCII letter, a
    // percent sequence and an empty string to show they travel unaltered.
    PostResult sent = HttpHelper::Post(server.Url("/p"), Names{{"X-B", "X-A", "X-C"}},
                                       Names{{"a b/é", "+%2f", ""}}, "{\"k\":1}")
                          .get();
    EXPECT_TRUE(sent.ok);
    EXPECT_EQ(sent.data, "reply");
    // Two names against one value is reported in data and sends nothing, as the request count
    // below confirms.
    PostResult mismatch = HttpHelper::Post(server.Url("/p"), Names{{"X-A", "X-B"}}, Names{{"1"}}).get();
    EXPECT_FALSE(mismatch.ok);
    EXPECT_EQ(mismatch.data, "args len != value len");
    // Without names the values are ignored, even though the counts differ, and the post goes
    // ahead.
    PostResult bare = HttpHelper::Post(server.Url("/p"), std::nullopt, Names{{"1"}}).get();
    EXPECT_TRUE(bare.ok);
    PostResult refused = HttpHelper::Post(server.Url("/refuse"), std::nullopt, std::nullopt, "x").get();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.data, "no key");
    // An unusable URL comes back as a failed result with a message, not as an exception from
    // get().
    PostResult badUrl = HttpHelper::Post("", std::nullopt, std::nullopt).get();
    EXPECT_FALSE(badUrl.ok);
    EXPECT_FALSE(badUrl.data.empty());

    const auto requests = server.Requests();
    // Five posts were made, but the mismatch and the empty URL stop before the network. Index 0 is
    // therefore sent, 1 is bare and 2 is refused.
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::pair<std::string, std::string>> xs;
    for (const auto& h : requests[0].headers) {
        // rfind with position 0 can match only at the start, so this is a prefix test that skips
        // headers the client adds itself.
        if (h.first.rfind("X-", 0) == 0) {
            xs.push_back(h);
        }
    }
    EXPECT_EQ(xs, (std::vector<std::pair<std::string, std::string>>{
                      {"X-B", "a b/é"}, {"X-A", "+%2f"}, {"X-C", ""}}));
    EXPECT_EQ(requests[0].body, "{\"k\":1}");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json; charset=utf-8");
    for (const auto& h : requests[1].headers) {
        EXPECT_NE(h.first.rfind("X-", 0), 0u) << h.first;
    }
    // The JSON content type goes with a body; a post without one must carry neither.
    EXPECT_FALSE(requests[1].Header("Content-Type"));
    EXPECT_EQ(requests[1].bodySize, 0u);
}

TEST(HttpHelperProxyTest, ProxyEnabledFollowsTheEnvironment) {
    struct Case {
        const char* name;
        std::optional<std::string> http, all, noProxy;
        bool enabled;
    };
    // A no_proxy entry has to match whole domain labels. The entry .example.com turns the proxy
    // off, while ample.com, a mere text suffix of example.com, must leave it on. An empty
    // http_proxy counts as unset.
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, false},
        {"http_proxy", "http://proxy:3128", std::nullopt, std::nullopt, true},
        {"all_proxy", std::nullopt, "socks5://proxy:1080", std::nullopt, true},
        {"empty http_proxy", "", std::nullopt, std::nullopt, false},
        {"no_proxy star", "http://proxy:3128", std::nullopt, "*", false},
        {"no_proxy domain", "http://proxy:3128", std::nullopt, "localhost, .example.com", false},
        {"no_proxy other domain", "http://proxy:3128", std::nullopt, "example.org,ample.com", true},
    };
    for (const Case& c : cases) {
        // The upper-case ALL_PROXY and NO_PROXY are cleared too, so settings on the developer's
        // machine cannot change a row's outcome. The objects live for one iteration, so rows do
        // not affect each other.
        ScopedEnv http("http_proxy", c.http), all("all_proxy", c.all), allUpper("ALL_PROXY", std::nullopt),
            no("no_proxy", c.noProxy), noUpper("NO_PROXY", std::nullopt);
        EXPECT_EQ(HttpHelper::ProxyEnabled(), c.enabled) << c.name;
    }
}

}  // namespace
}  // namespace tessra
