#include "helpers/CurlClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "tests/support/TestEnv.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestServer.h"

namespace tessra {
namespace {

using test::RecordedRequest;
using test::ScopedEnv;
using test::TestPki;
using test::TestServer;
using namespace std::chrono_literals;

// Trusts the test CA only, with no proxy from the environment.
class CurlClientTest : public ::testing::Test {
  protected:
    // The order of these members matters: the CA path and the server both need pki, and the
    // environment is set before the client is built. Destruction runs in reverse, so the server is
    // gone before pki is.
    TestPki pki;
    ScopedEnv trust{"SSL_CERT_FILE", pki.CaCertPath().string()};
    test::NoProxyEnv direct;
    TestServer server{pki};
    // The 30 s is far longer than a loopback exchange takes; tests that want a timeout build a
    // client with shorter settings.
    CurlClient client{{ProxyMode::Direct, 30s}};
};

TEST_F(CurlClientTest, PostSendsHeadersInOrderAndBodyUnchanged) {
    // A 201 instead of the usual 200 shows that success is not tied to one status and that the
    // reason phrase belongs to the status sent.
    server.Handle("POST", "/api", [](const RecordedRequest&, httplib::Response& res) {
        res.status = 201;
        res.set_content("done", "text/plain");
    });
    // The empty value is a case of its own because libcurl takes "X-Empty:" with nothing after the
    // colon as an order to drop the header. The é checks that bytes outside ASCII pass unchanged.
    const HttpHeaders headers = {
        {"X-Key", "k"}, {"X-Action", "get-user"}, {"X-Empty", ""}, {"X-Version", "a b/é"}};
    HttpResult r = client.Post(server.Url("/api"), headers, "{\"a\":1}", "application/json; charset=utf-8");

    ASSERT_TRUE(r.Succeeded()) << r.Describe();
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.reason, "Created");
    EXPECT_EQ(r.body, "done");
    // Asked for in lower case although the server writes "Content-Type", so the lookup has to
    // ignore case.
    EXPECT_EQ(r.ReplyHeader("content-type"), "text/plain");
    ASSERT_EQ(server.RequestCount(), 1u);
    const RecordedRequest req = server.Requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, "{\"a\":1}");
    EXPECT_EQ(req.Header("Content-Type"), "application/json; charset=utf-8");
    // libcurl can add "Expect: 100-continue" to larger POSTs by itself; the caller asked for no
    // such header.
    EXPECT_FALSE(req.Header("Expect"));
    // Only the X- headers are compared, since the transport adds others such as Host. Their
    // expected order is not alphabetical, so sorting on either side would fail the test.
    std::vector<std::string> ours;
    for (const auto& [n, v] : req.headers) {
        if (n.rfind("X-", 0) == 0) {
            ours.push_back(n + "=" + v);
        }
    }
    EXPECT_EQ(ours,
              (std::vector<std::string>{"X-Key=k", "X-Action=get-user", "X-Empty=", "X-Version=a b/é"}));
}

// Nothing handles /none, so the reply is a 404; Replied() is asserted because Succeeded() would be
// false. The content type passed in must be left out for an empty body, and so must the form type
// that libcurl gives a POST by default.
TEST_F(CurlClientTest, EmptyPostHasNoContentType) {
    HttpResult r = client.Post(server.Url("/none"), {}, "", "application/json; charset=utf-8");
    ASSERT_TRUE(r.Replied()) << r.Describe();
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not found");
    const RecordedRequest req = server.Requests().at(0);
    EXPECT_EQ(req.bodySize, 0u);
    // The message dereferences the header only when the expectation fails, which is when the
    // header is there.
    EXPECT_FALSE(req.Header("Content-Type")) << *req.Header("Content-Type");
}

TEST_F(CurlClientTest, BadHeadersAreRefusedBeforeSending) {
    struct Case {
        const char* name;
        HttpHeaders headers;
    };
    // Each entry breaks the header syntax in one way. The line feed case would otherwise put
    // "X-Evil: 1" on a line of its own, as a second header. The NUL case passes the length 3,
    // because a string built from the bare literal would end at "a".
    const Case cases[] = {
        {"empty name", {{"", "v"}}},
        {"blank in name", {{"X Key", "v"}}},
        {"colon in name", {{"X-Key:", "v"}}},
        {"line feed in value", {{"X-Key", "a\nX-Evil: 1"}}},
        {"carriage return in value", {{"X-Key", "a\r"}}},
        {"NUL in value", {{"X-Key", std::string("a\0b", 3)}}},
    };
    for (const Case& c : cases) {
        HttpResult r = client.Post(server.Url("/"), c.headers, "x", "text/plain");
        EXPECT_EQ(r.kind, HttpErrorKind::Argument) << c.name;
        // With a start position of 0, rfind can match only at the very beginning, so this is a
        // "starts with" test.
        EXPECT_EQ(r.Describe().rfind("[Argument] ", 0), 0u) << c.name;
    }
    // Counted after all the cases: the refusal has to come from the client itself and not from the
    // server's answer.
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(CurlClientTest, FailuresKeepTheirKindsApart) {
    // Starting a server and destroying it yields a port number on which nothing listens any more,
    // so connecting there is refused.
    std::string closedPort;
    {
        TestServer gone(pki);
        closedPort = std::to_string(gone.Port());
    }
    // This server's certificate comes from a CA that SSL_CERT_FILE does not name. The handshake
    // fails before any request is sent, which is why its request count is still zero at the end.
    TestPki otherCa;
    TestServer untrusted(otherCa);
    TestServer plain;

    struct Case {
        const char* name;
        std::string url;
        HttpErrorKind kind;
    };
    // The plain server accepts the TCP connection and fails only at the handshake, so that case is
    // Tls and not Connect. The ftp address is well formed, but its scheme is refused as a bad
    // argument before any transfer.
    const Case cases[] = {
        {"refused connection", "https://127.0.0.1:" + closedPort + "/", HttpErrorKind::Connect},
        {"certificate of another CA", untrusted.Url("/"), HttpErrorKind::Tls},
        {"TLS to a plain server", "https://127.0.0.1:" + std::to_string(plain.Port()) + "/",
         HttpErrorKind::Tls},
        {"empty address", "", HttpErrorKind::Argument},
        {"not an address", "::nothing", HttpErrorKind::Argument},
        {"other scheme", "ftp://127.0.0.1/file", HttpErrorKind::Argument},
    };
    for (const Case& c : cases) {
        HttpResult r = client.Get(c.url);
        EXPECT_EQ(r.kind, c.kind) << c.name << ": " << r.Describe();
        EXPECT_FALSE(r.error.empty()) << c.name;
        EXPECT_FALSE(r.Succeeded()) << c.name;
    }
    EXPECT_EQ(untrusted.RequestCount(), 0u);
}

// The fixture built the client while the variable was still set. Expecting a Tls failure now means
// the client must look at SSL_CERT_FILE for each request and not keep what it saw when
// constructed.
TEST_F(CurlClientTest, TrustComesFromSslCertFileOnly) {
    ScopedEnv systemOnly("SSL_CERT_FILE", std::nullopt);
    HttpResult r = client.Get(server.Url("/"));
    EXPECT_EQ(r.kind, HttpErrorKind::Tls) << r.Describe();
}

TEST_F(CurlClientTest, RedirectsFollowButNeverDropToPlainHttp) {
    TestServer plain;
    // The plain server has a real answer for /target, so a redirect followed by mistake would come
    // back as a success with the body "plain".
    plain.Handle("GET", "/target", [](const RecordedRequest&, httplib::Response& res) {
        res.set_content("plain", "text/plain");
    });
    server.Handle("GET", "/target", [](const RecordedRequest&, httplib::Response& res) {
        res.set_content("secure", "text/plain");
    });
    server.Handle("GET", "/to-https", [&](const RecordedRequest&, httplib::Response& res) {
        res.set_redirect(server.Url("/target"));
    });
    server.Handle("GET", "/to-http", [&](const RecordedRequest&, httplib::Response& res) {
        res.set_redirect(plain.Url("/target"));
    });

    HttpResult followed = client.Get(server.Url("/to-https"));
    ASSERT_TRUE(followed.Succeeded()) << followed.Describe();
    EXPECT_EQ(followed.body, "secure");

    // A refused hop is not a transport error: the caller gets the 302 itself, as an HttpStatus
    // failure, and the target sees no request.
    HttpResult refused = client.Get(server.Url("/to-http"));
    EXPECT_EQ(refused.kind, HttpErrorKind::HttpStatus) << refused.Describe();
    EXPECT_EQ(refused.status, 302);
    EXPECT_EQ(plain.RequestCount(), 0u);
}

TEST_F(CurlClientTest, PostRedirectedWith307ResendsStreamedBody) {
    // Status 307 obliges the client to repeat the POST with its body, whereas after a 302 clients
    // commonly switch to GET. The first attempt may already have read the stream, so the client
    // must be able to rewind it.
    server.Handle("POST", "/old", [&](const RecordedRequest&, httplib::Response& res) {
        res.set_redirect(server.Url("/new"), 307);
    });
    server.Handle("POST", "/new", [](const RecordedRequest& req, httplib::Response& res) {
        res.set_content(req.body, "text/plain");
    });
    std::istringstream in("skip:payload");
    // The source starts at the stream's current position: "skip:payload" has 12 bytes, and from
    // offset 5 there are 7 left. A rewind has to return to 5 as well; going back to 0 would send
    // "skip:" too.
    in.seekg(5);
    BodySource source = BodySource::FromStream(in);
    EXPECT_EQ(source.size, 7u);
    HttpResult r = client.PostStream(server.Url("/old"), {}, source, "application/octet-stream");
    ASSERT_TRUE(r.Succeeded()) << r.Describe();
    EXPECT_EQ(r.body, "payload");
}

TEST_F(CurlClientTest, StreamedPostWithAndWithoutLength) {
    server.Handle("POST", "/up", [](const RecordedRequest& req, httplib::Response& res) {
        res.set_content(std::to_string(req.bodySize), "text/plain");
    });
    const std::string data(300 * 1024, 'z');
    for (bool known : {true, false}) {
        std::size_t pos = 0;
        BodySource source;
        // Hands out at most len bytes a call and returns 0 once pos reaches the end, which
        // finishes the body. Both pos and source are made anew in each pass, so the second upload
        // starts from the first byte.
        source.read = [&](char* buf, std::size_t len, std::string&) {
            const std::size_t n = std::min(len, data.size() - pos);
            std::copy_n(data.data() + pos, n, buf);
            pos += n;
            return n;
        };
        // With a size the request carries Content-Length: 307200; without one the length cannot be
        // announced, and the body goes out chunked.
        if (known) {
            source.size = data.size();
        }
        HttpResult r = client.PostStream(server.Url("/up"), {}, source, "application/octet-stream");
        ASSERT_TRUE(r.Succeeded()) << r.Describe();
        EXPECT_EQ(r.body, std::to_string(data.size())) << "length known: " << known;
    }
    const auto requests = server.Requests();
    EXPECT_EQ(requests.at(0).Header("Content-Length"), std::to_string(data.size()));
    EXPECT_EQ(requests.at(1).Header("Transfer-Encoding"), "chunked");

    // A return of 0 usually means the end of the body, but with err filled in it means a failed
    // read. The text must reach the caller unchanged, under the FileSystem kind.
    BodySource failing;
    failing.read = [](char*, std::size_t, std::string& err) {
        err = "disk gone";
        return std::size_t{0};
    };
    HttpResult r = client.PostStream(server.Url("/up"), {}, failing, "application/octet-stream");
    EXPECT_EQ(r.kind, HttpErrorKind::FileSystem);
    EXPECT_EQ(r.error, "disk gone");
}

// A server that takes a POST and closes the connection unanswered may already have acted on
// it: the POST fails with the transport's error and is never sent again, also when it went out
// on a connection kept from an earlier request.
TEST_F(CurlClientTest, APostIsSentOnceWhenTheServerDropsTheConnection) {
    server.Handle("POST", "/warm", test::Reply(200, "ok"));
    server.Handle("POST", "/drop", test::Drop());
    server.Handle("POST", "/stall", test::Drop(1s));
    struct Case {
        const char* name;
        const char* path;
        bool streamed;
    };
    const Case cases[] = {
        {"dropped at once", "/drop", false},
        {"dropped at once, streamed body", "/drop", true},
        {"dropped after a stall", "/stall", false},
        {"dropped after a stall, streamed body", "/stall", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CurlClient fresh({ProxyMode::Direct, 30s});
        // The first POST leaves its connection for the next one.
        ASSERT_TRUE(fresh.Post(server.Url("/warm"), {}, "a", "text/plain").Succeeded());
        const std::size_t before = server.RequestCount();
        std::istringstream in("record");
        const HttpResult r = c.streamed ? fresh.PostStream(server.Url(c.path), {}, BodySource::FromStream(in),
                                                           "application/json")
                                        : fresh.Post(server.Url(c.path), {}, "record", "application/json");
        EXPECT_EQ(r.kind, HttpErrorKind::Connect) << r.Describe();
        EXPECT_FALSE(r.error.empty());
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().path, c.path);
        EXPECT_EQ(requests.back().body, "record");
    }
}

// Records what a streamed download did to its sink. Opens are counted apart from the data, because
// an empty body opens the sink and writes nothing, while a refused reply must not open it at all.
struct SinkLog {
    int opens = 0;
    std::string data;
    // The callbacks hold a pointer to this SinkLog, so it must outlive the download. With
    // failWrite a chunk is refused before it is stored, and data stays empty. The limit is only
    // passed on: nothing here enforces it, so a test sees whether the client does.
    BodySink Sink(bool failWrite = false, std::optional<std::uint64_t> limit = std::nullopt) {
        return BodySink{[this] {
                            ++opens;
                            return OkErr{true, ""};
                        },
                        [this, failWrite](std::string_view chunk) {
                            if (failWrite) {
                                return OkErr{false, "no space left"};
                            }
                            data.append(chunk);
                            return OkErr{true, ""};
                        },
                        limit};
    }
};

// A body of n bytes, sent chunked so that its length is known only at its end.
void Chunked(httplib::Response& res, std::size_t n) {
    // The provider is called again and again, and sent keeps its value between calls. For n =
    // 100000 it writes 24 pieces of 4096 bytes and one of 1696, then finds sent equal to n and
    // finishes the body with done().
    res.set_chunked_content_provider(
        "application/octet-stream", [n, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
            if (sent == n) {
                sink.done();
                return true;
            }
            const std::string piece(std::min<std::size_t>(n - sent, 4096), 'c');
            sent += piece.size();
            return sink.write(piece.data(), piece.size());
        });
}

// A request that carries the key follows a redirect within its own scheme, host and port only;
// any other target never hears of it. Without the restriction (downloads) redirects go anywhere.
TEST_F(CurlClientTest, SameOriginRedirectsStayOnTheirHost) {
    TestServer other{pki};
    other.SetFallback(test::Reply(200, "stolen"));
    const std::string port = std::to_string(server.Port());
    const std::string elsewhere = other.Url("/steal");
    server.Handle("POST", "/target", [](const RecordedRequest& req, httplib::Response& res) {
        res.set_content("target:" + req.body, "text/plain");
    });
    server.Handle("GET", "/target", test::Reply(200, "target:"));
    struct Case {
        const char* name;
        int status;
        std::string location;
        std::string refusedTarget;  // "" when the redirect is followed
    };
    const Case cases[] = {
        {"relative", 307, "/target", ""},
        {"absolute", 308, server.Url("/target"), ""},
        {"scheme and host in other letters", 307, "HTTPS://127.0.0.1:" + port + "/target", ""},
        {"another port", 307, elsewhere + "?key=k&a=b", elsewhere},
        {"another port, the POST turned into a GET", 303, elsewhere, elsewhere},
        {"another port, a status libcurl follows too", 300, elsewhere + "#k", elsewhere},
        {"another host name", 302, "https://localhost:" + port + "/steal?key=k",
         "https://localhost:" + port + "/steal"},
        {"plain HTTP on the same port", 308, "http://127.0.0.1:" + port + "/target",
         "http://127.0.0.1:" + port + "/target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.Handle("POST", "/from", [&](const RecordedRequest&, httplib::Response& res) {
            res.set_redirect(c.location, c.status);
        });
        server.Handle("GET", "/from", [&](const RecordedRequest&, httplib::Response& res) {
            res.set_redirect(c.location, c.status);
        });
        const HttpHeaders key = {{"X-Key", "k"}};
        std::istringstream in("streamed");
        SinkLog log;
        const HttpResult results[] = {
            client.Post(server.Url("/from"), key, "body", "text/plain", std::nullopt, Redirects::SameOrigin),
            client.PostStream(server.Url("/from"), key, BodySource::FromStream(in), "text/plain",
                              std::nullopt, Redirects::SameOrigin),
            client.GetToSink(server.Url("/from"), key, log.Sink(), Redirects::SameOrigin),
        };
        const std::string bodies[] = {"target:body", "target:streamed", ""};
        for (std::size_t i = 0; i < std::size(results); ++i) {
            const HttpResult& r = results[i];
            if (c.refusedTarget.empty()) {
                ASSERT_TRUE(r.Succeeded()) << r.Describe();
                EXPECT_EQ(r.body, bodies[i]);
                continue;
            }
            EXPECT_EQ(r.status, c.status);
            EXPECT_FALSE(r.reason.empty());
            EXPECT_EQ(r.Describe(), "[HttpStatus] HTTP " + std::to_string(c.status) + " " + r.reason +
                                        ": redirect to " + c.refusedTarget +
                                        " refused: not the same scheme, host and port");
        }
        EXPECT_EQ(log.data, c.refusedTarget.empty() ? "target:" : "");
    }
    // libcurl passes over an empty Location to the next one, and so does the check.
    server.Handle("POST", "/from", [&](const RecordedRequest&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", "");
        res.set_header("Location", elsewhere);
    });
    const HttpResult second = client.Post(server.Url("/from"), {{"X-Key", "k"}}, "body", "text/plain",
                                          std::nullopt, Redirects::SameOrigin);
    EXPECT_EQ(second.Describe(), "[HttpStatus] HTTP 307 Temporary Redirect: redirect to " + elsewhere +
                                     " refused: not the same scheme, host and port");
    EXPECT_EQ(other.ConnectionCount(), 0u);
    EXPECT_EQ(client.Post(server.Url("/from"), {}, "body", "text/plain").body, "stolen");

    // A tool download goes where it is sent.
    server.Handle("GET", "/from",
                  [&](const RecordedRequest&, httplib::Response& res) { res.set_redirect(elsewhere, 302); });
    SinkLog log;
    const HttpResult followed = client.GetToSink(server.Url("/from"), {}, log.Sink());
    ASSERT_TRUE(followed.Succeeded()) << followed.Describe();
    EXPECT_EQ(log.data, "stolen");
}

// A refused redirect must leave the pooled handle fit for the next request, streamed or not.
TEST_F(CurlClientTest, RefusedRedirectThenAGoodDownload) {
    TestServer plain;
    server.Handle("GET", "/to-http", [&](const RecordedRequest&, httplib::Response& res) {
        res.set_redirect(plain.Url("/target"));
    });
    server.Handle("GET", "/tool", [](const RecordedRequest&, httplib::Response& res) {
        res.set_content("tool", "application/octet-stream");
    });
    // Each pass refuses a redirect in one mode, then downloads to a sink and into memory with the
    // same client, so settings left over from one mode would show up in the other.
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "into memory");
        // The refused and the good download share this log; finding exactly "tool" in it also
        // proves that the refused reply wrote nothing.
        SinkLog log;
        HttpResult refused = streamed ? client.GetToSink(server.Url("/to-http"), {}, log.Sink())
                                      : client.Get(server.Url("/to-http"));
        EXPECT_EQ(refused.kind, HttpErrorKind::HttpStatus) << refused.Describe();
        HttpResult good = client.GetToSink(server.Url("/tool"), {}, log.Sink());
        ASSERT_TRUE(good.Succeeded()) << good.Describe();
        EXPECT_EQ(log.data, "tool");
        EXPECT_TRUE(client.Get(server.Url("/tool")).Succeeded());
    }
    EXPECT_EQ(plain.RequestCount(), 0u);
}

TEST_F(CurlClientTest, StreamedGetHandsOnlyGoodBodiesToTheSink) {
    // The 7 extra bytes keep the size from being a multiple of a usual buffer size, so a lost
    // short last chunk would be noticed.
    const std::string big(1024 * 1024 + 7, 'b');
    // A copy: the server's threads outlive this test's locals.
    server.Handle("GET", "/big", [big](const RecordedRequest&, httplib::Response& res) {
        res.set_content(big, "application/octet-stream");
    });
    server.Handle("GET", "/empty", [](const RecordedRequest&, httplib::Response& res) { res.status = 200; });
    server.Handle("GET", "/error", [](const RecordedRequest&, httplib::Response& res) {
        res.status = 500;
        res.set_content("broken", "text/plain");
    });
    server.Handle("GET", "/cut", [](const RecordedRequest&, httplib::Response& res) {
        res.set_content_provider(1000, "application/octet-stream",
                                 [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         sink.write(std::string(400, 'c').data(), 400);
                                         return true;
                                     }
                                     return false;  // hang up with 600 bytes missing
                                 });
    });

    struct Case {
        const char* path;
        bool failWrite;
        HttpErrorKind kind;
        int opens;
        std::size_t received;
    };
    // The sink is opened only for a good status, hence 0 opens for /error and /missing. For /cut
    // it has been opened and holds 400 bytes when the connection breaks, so a caller must expect
    // partial data along with a failed result.
    const Case cases[] = {
        {"/big", false, HttpErrorKind::None, 1, big.size()},
        {"/empty", false, HttpErrorKind::None, 1, 0},
        {"/error", false, HttpErrorKind::HttpStatus, 0, 0},
        {"/missing", false, HttpErrorKind::HttpStatus, 0, 0},
        {"/big", true, HttpErrorKind::FileSystem, 1, 0},
        {"/cut", false, HttpErrorKind::Connect, 1, 400},
    };
    for (const Case& c : cases) {
        SinkLog log;
        HttpResult r = client.GetToSink(server.Url(c.path), {}, log.Sink(c.failWrite));
        EXPECT_EQ(r.kind, c.kind) << c.path << ": " << r.Describe();
        EXPECT_EQ(log.opens, c.opens) << c.path;
        EXPECT_EQ(log.data.size(), c.received) << c.path;
    }
    // The body of a refused reply goes into the result and not into the sink, and Describe()
    // leaves it out.
    SinkLog log;
    HttpResult refused = client.GetToSink(server.Url("/error"), {}, log.Sink());
    EXPECT_EQ(refused.Describe(), "[HttpStatus] HTTP 500 Internal Server Error");
    EXPECT_EQ(refused.body, "broken");
}

TEST_F(CurlClientTest, RepliesStopAtTheirLimit) {
    server.Handle("GET", "/endless", test::Endless());
    server.Handle("POST", "/endless", test::Endless());
    server.Handle("POST", "/refused-endless", test::Endless(500));
    server.Handle("GET", "/exact",
                  [](const RecordedRequest&, httplib::Response& res) { Chunked(res, 100000); });
    // The third option is the client's own reply limit, 1 MiB here; a limit given with a call
    // takes its place.
    CurlClient small({ProxyMode::Direct, 30s, 1024 * 1024});
    std::istringstream in("payload");

    struct Case {
        const char* name;
        std::function<HttpResult()> call;
        HttpErrorKind kind;
        std::size_t limit;
    };
    // The limit is inclusive: the 100000 bytes of /exact pass with a limit of 100000 and fail with
    // 99999. It also covers error replies, where Size wins over HttpStatus.
    const Case cases[] = {
        {"GET, the client's limit", [&] { return small.Get(server.Url("/endless")); }, HttpErrorKind::Size,
         1024 * 1024},
        {"POST, the call's limit",
         [&] { return small.Post(server.Url("/endless"), {}, "x", "text/plain", 65536); },
         HttpErrorKind::Size, 65536},
        {"refused status", [&] { return small.Post(server.Url("/refused-endless"), {}, "x", "text/plain"); },
         HttpErrorKind::Size, 1024 * 1024},
        {"streamed POST",
         [&] { return small.PostStream(server.Url("/endless"), {}, BodySource::FromStream(in), "", 1000); },
         HttpErrorKind::Size, 1000},
        {"exactly the limit", [&] { return small.Get(server.Url("/exact"), {}, 100000); },
         HttpErrorKind::None, 100000},
        {"one byte over", [&] { return small.Get(server.Url("/exact"), {}, 99999); }, HttpErrorKind::Size,
         99999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResult r = c.call();
        EXPECT_EQ(r.kind, c.kind) << r.Describe();
        EXPECT_LE(r.body.size(), c.limit);
        if (c.kind == HttpErrorKind::Size) {
            EXPECT_EQ(r.Describe(), "[Size] the reply is longer than " + std::to_string(c.limit) + " bytes");
        }
    }
    // The pool still serves after all that.
    EXPECT_EQ(small.Get(server.Url("/exact")).body.size(), 100000u);
}

TEST_F(CurlClientTest, StreamedBodyStopsAtTheSinkLimit) {
    server.Handle("GET", "/endless", test::Endless());
    server.Handle("GET", "/exact",
                  [](const RecordedRequest&, httplib::Response& res) { Chunked(res, 100000); });
    struct Case {
        const char* path;
        std::uint64_t limit;
        HttpErrorKind kind;
    };
    // The same inclusive limit, this time carried by the sink. The /exact body is chunked, so no
    // length is announced and the client has to count as the bytes arrive.
    const Case cases[] = {
        {"/endless", 300000, HttpErrorKind::Size},
        {"/exact", 100000, HttpErrorKind::None},
        {"/exact", 99999, HttpErrorKind::Size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.limit));
        SinkLog log;
        HttpResult r = client.GetToSink(server.Url(c.path), {}, log.Sink(false, c.limit));
        EXPECT_EQ(r.kind, c.kind) << r.Describe();
        EXPECT_LE(log.data.size(), c.limit) << "nothing past the limit reaches the sink";
    }
}

// A server that answers with one status line and then header lines for as long as it is read.
class EndlessHeaders {
  public:
    // The zeroed address asks the kernel for any free port, and getsockname then reads back the
    // one chosen. The thread starts last, when the socket is already listening, so a client may
    // connect as soon as the constructor returns.
    EndlessHeaders() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            const int conn = ::accept(fd_, nullptr, nullptr);
            if (conn < 0) {
                return;
            }
            char buf[4096];
            // The request is read once and ignored; the answer is the same whatever was asked.
            [[maybe_unused]] const ssize_t got = ::recv(conn, buf, sizeof buf, 0);
            std::string data = "HTTP/1.1 200 OK\r\n";
            const std::string line = "X-Junk: " + std::string(1000, 'j') + "\r\n";
            // The first pass sends the status line, each later one a header line of 1010 bytes,
            // and the blank line that would end the headers never comes. The loop ends when the
            // client hangs up and send fails; MSG_NOSIGNAL turns that into an error return where
            // SIGPIPE would kill the test process.
            while (::send(conn, data.data(), data.size(), MSG_NOSIGNAL) > 0) {
                data = line;
            }
            ::close(conn);
        });
    }
    // Shutting the socket down wakes a thread still blocked in accept, so the join returns even if
    // no client ever connected. The descriptor is closed only after the join, while no thread can
    // be using its number.
    ~EndlessHeaders() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    int fd_;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(CurlClientTest, EndlessReplyHeadersStop) {
    EndlessHeaders endless;
    HttpResult r = client.Get(endless.Url());
    EXPECT_EQ(r.kind, HttpErrorKind::Size) << r.Describe();
    // At 1010 bytes a line, 2000 headers would be about 2 MB, so the client has to give up before
    // that.
    EXPECT_LT(r.replyHeaders.size(), 2000u);
}

TEST_F(CurlClientTest, ADrippingBodyTimesOutButASlowStartDoesNot) {
    // Shared with the server's thread, which may look at it once more after the test has moved on.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    server.Handle("GET", "/drip", [stop](const RecordedRequest&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [stop](std::size_t, httplib::DataSink& sink) {
                                             // Two bytes every 100 ms make about 20 bytes a
                                             // second: the connection is never silent for long, so
                                             // only a rule about speed can end this transfer.
                                             std::this_thread::sleep_for(100ms);
                                             return !*stop && sink.write("dd", 2);
                                         });
    });
    server.Handle("GET", "/late", [](const RecordedRequest&, httplib::Response& res) {
        // Three seconds of silence exceed the 1 s lowSpeedTime set below but not the 30 s timeout:
        // the speed rule must not count the wait for the first byte.
        std::this_thread::sleep_for(3s);
        res.set_content(std::string(10000, 'l'), "application/octet-stream");
    });
    CurlClientOptions options{ProxyMode::Direct, 30s};
    options.lowSpeedTime = 1s;
    CurlClient watchful(options);

    SinkLog dripped;
    const auto start = std::chrono::steady_clock::now();
    HttpResult drip = watchful.GetToSink(server.Url("/drip"), {}, dripped.Sink());
    *stop = true;
    EXPECT_EQ(drip.kind, HttpErrorKind::Timeout) << drip.Describe();
    // Ending below 20 s rules out the 30 s timeout as the cause.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_FALSE(dripped.data.empty());

    SinkLog late;
    HttpResult slowStart = watchful.GetToSink(server.Url("/late"), {}, late.Sink());
    EXPECT_TRUE(slowStart.Succeeded()) << slowStart.Describe();
    EXPECT_EQ(late.data.size(), 10000u);
}

TEST_F(CurlClientTest, TimeOutsBoundTheWaitForAReply) {
    // The handler blocks until release is set, so no reply can start before both calls have given
    // up. The future is shared because two requests wait on it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.Handle("GET", "/slow", [released](const RecordedRequest&, httplib::Response& res) {
        released.wait();
        res.set_content("late", "text/plain");
    });
    CurlClient quick({ProxyMode::Direct, 1s});
    HttpResult whole = quick.Get(server.Url("/slow"));
    SinkLog log;
    HttpResult streamed = quick.GetToSink(server.Url("/slow"), {}, log.Sink());
    // Set before the results are checked, so that the waiting handlers can finish and the server
    // can shut down.
    release.set_value();
    EXPECT_EQ(whole.kind, HttpErrorKind::Timeout) << whole.Describe();
    EXPECT_EQ(streamed.kind, HttpErrorKind::Timeout) << streamed.Describe();
    EXPECT_EQ(log.opens, 0);
}

TEST_F(CurlClientTest, SequentialRequestsShareOneConnectionAndConcurrentOnesWork) {
    server.Handle("GET", "/n",
                  [](const RecordedRequest&, httplib::Response& res) { res.set_content("n", "text/plain"); });
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(client.Get(server.Url("/n")).Succeeded());
    }
    // Ten requests over one connection show that the client keeps it open and uses it again.
    EXPECT_EQ(server.ConnectionCount(), 1u);

    std::vector<std::future<bool>> runs;
    for (int i = 0; i < 12; ++i) {
        // Each task only returns a bool, and the checks stay on the test's own thread. No
        // connection count is expected here, since parallel requests may need several; the total
        // is 10 + 12 = 22 requests.
        runs.push_back(
            std::async(std::launch::async, [&] { return client.Get(server.Url("/n")).Succeeded(); }));
    }
    for (auto& run : runs) {
        EXPECT_TRUE(run.get());
    }
    EXPECT_EQ(server.RequestCount(), 22u);
}

TEST_F(CurlClientTest, ProxyModes) {
    server.Handle("GET", "/p", [](const RecordedRequest&, httplib::Response& res) {
        res.set_content("direct", "text/plain");
    });
    // The address of a server that is already gone: a request sent through this proxy fails with
    // Connect, which tells it apart from one that goes direct.
    std::string deadProxy;
    {
        TestServer gone;
        deadProxy = gone.Url("");
    }
    ScopedEnv proxy("https_proxy", deadProxy);
    ScopedEnv noProxy("no_proxy", std::nullopt);
    ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);

    CurlClient system({ProxyMode::System, 30s});
    EXPECT_EQ(system.Get(server.Url("/p")).kind, HttpErrorKind::Connect);
    HttpResult direct = client.Get(server.Url("/p"));
    ASSERT_TRUE(direct.Succeeded()) << direct.Describe();
    EXPECT_EQ(direct.body, "direct");
}

}  // namespace
}  // namespace tessra
