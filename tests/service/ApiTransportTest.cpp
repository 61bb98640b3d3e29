#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "service/ApiHelper.h"
#include "service/CommonLinks.h"
#include "tests/service/ServiceFixture.h"

namespace tessra::servicetest {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Names = std::optional<std::vector<std::string>>;
using Values = std::optional<std::vector<Text>>;

using ApiTransport = ServiceTest;

TEST_F(ApiTransport, ListsOfDifferentLengthsSendNothing) {
    const Names two = std::vector<std::string>{"X-A", "X-B"};
    const Values three = std::vector<Text>{"1", "2", "3"};
    // The mismatch arrives as an ordinary result, not as an exception from get(): Post puts the
    // text in data, PostBytes puts it in err and leaves data empty.
    EXPECT_EQ(ApiHelper::Post(server_.Url("/v1"), two, three).get().data, "args len != value len");
    const auto bytes = ApiHelper::PostBytes(server_.Url("/v1"), two, three).get();
    EXPECT_FALSE(bytes.ok);
    EXPECT_EQ(bytes.err, "args len != value len");
    EXPECT_FALSE(bytes.data);
    // The count covers both calls, so the lengths must be compared before anything goes out.
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ApiTransport, AbsentNameListSendsNoHeaders) {
    Answer(200, "fine");
    // One value without a name list is not a length mismatch; the value is dropped and the request
    // still goes out.
    const auto r = ApiHelper::Post(server_.Url("/v1"), std::nullopt, std::vector<Text>{"v"}).get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.data, "fine");
    EXPECT_TRUE(XHeaders(Only()).empty());
}

TEST_F(ApiTransport, HeaderValuesEncodedByPostOnly) {
    const Names names = std::vector<std::string>{"X-Key", "X-Action", "X-Null", "X-Plain"};
    // Post turns the space into '+', '/' into %2f and the two UTF-8 bytes of é into %c3%a9, with
    // lower-case hex. It escapes '~' too, but leaves the marks in the last value alone. A null
    // value still sends its header, with empty text.
    const Values values = std::vector<Text>{"a b/é", "x~y+z%", std::nullopt, "AZaz09-_.!*()"};
    // Only the requests are looked at.
    (void)ApiHelper::Post(server_.Url("/v1"), names, values).get();
    (void)ApiHelper::PostBytes(server_.Url("/v1"), names, values).get();
    // Each get() above finished before the next call began, so the index here is the order of the
    // calls.
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(XHeaders(requests[0]), (Headers{{"X-Key", "a+b%2f%c3%a9"},
                                              {"X-Action", "x%7ey%2bz%25"},
                                              {"X-Null", ""},
                                              {"X-Plain", "AZaz09-_.!*()"}}));
    EXPECT_EQ(
        XHeaders(requests[1]),
        (Headers{{"X-Key", "a b/é"}, {"X-Action", "x~y+z%"}, {"X-Null", ""}, {"X-Plain", "AZaz09-_.!*()"}}));
}

TEST_F(ApiTransport, BodyAndContentType) {
    // Only the requests are looked at.
    (void)ApiHelper::Post(server_.Url("/v1"), std::nullopt, std::nullopt, "").get();
    (void)ApiHelper::Post(server_.Url("/v1"), std::nullopt, std::nullopt, "{\"a\":1}").get();
    (void)ApiHelper::PostBytes(server_.Url("/v1"), std::nullopt, std::nullopt, "plain.txt").get();
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "");
    // An empty body goes out with no content type at all.
    EXPECT_FALSE(requests[0].Header("Content-Type"));
    EXPECT_EQ(requests[1].body, "{\"a\":1}");
    EXPECT_EQ(requests[1].Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(requests[2].body, "plain.txt");
    // The type is fixed and not derived from the body: this one is not JSON and is still labelled
    // so.
    EXPECT_EQ(requests[2].Header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(ApiTransport, RefusalCarriesTheReplyText) {
    Answer(404, "没有 such action");
    const auto post = ApiHelper::Post(server_.Url("/v1"), std::nullopt, std::nullopt).get();
    EXPECT_FALSE(post.ok);
    EXPECT_EQ(post.data, "没有 such action");
    const auto bytes = ApiHelper::PostBytes(server_.Url("/v1"), std::nullopt, std::nullopt).get();
    EXPECT_FALSE(bytes.ok);
    EXPECT_EQ(bytes.err, "没有 such action");
    EXPECT_FALSE(bytes.data);

    // A refusal without a text still says something: its status.
    for (const char* empty : {"", " \r\n"}) {
        Answer(503, empty);
        EXPECT_EQ(ApiHelper::Post(server_.Url("/v1"), std::nullopt, std::nullopt).get().data,
                  "HTTP 503 Service Unavailable: empty reply");
        EXPECT_EQ(ApiHelper::PostBytes(server_.Url("/v1"), std::nullopt, std::nullopt).get().err,
                  "HTTP 503 Service Unavailable: empty reply");
        EXPECT_EQ(ApiHelper::GetMyUserInfo().get().err, "HTTP 503 Service Unavailable: empty reply");
    }
    Answer(200, "");
    const auto empty = ApiHelper::Post(server_.Url("/v1"), std::nullopt, std::nullopt).get();
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.data, "");

    Answer(200, std::string("\0\x01\xff", 3));
    const auto ok = ApiHelper::PostBytes(server_.Url("/v1"), std::nullopt, std::nullopt).get();
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.data, (Bytes{0, 1, 0xff}));
}

TEST_F(ApiTransport, TransportFailureKeepsItsOwnMessage) {
    // Nothing is expected to listen on this port, so the call fails before there is a reply. The
    // fixture's constructor points the client back at a live server for the next test.
    ApiHelper::Init("k", "https://127.0.0.1:1/v1");
    const auto r = ApiHelper::GetMyUserInfo().get();
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.err.empty());
    // The prefix belongs to replies that could not be read, so a failed connection must not carry
    // it.
    EXPECT_THAT(r.err, testing::Not(testing::HasSubstr(std::string(ApiHelper::ApiErrorPrefix))));
    EXPECT_FALSE(ApiHelper::Post("", std::nullopt, std::nullopt).get().ok);
}

TEST_F(ApiTransport, UnreadableSuccessReplyIsPrefixed) {
    // With status 200 the transport has succeeded, and only reading the body as JSON can fail.
    Answer(200, "<html>not json</html>");
    const auto r = ApiHelper::GetMyUserInfo().get();
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.err, testing::StartsWith(std::string(ApiHelper::ApiErrorPrefix)));
    // Longer than the prefix means that a reason follows it.
    EXPECT_GT(r.err.size(), ApiHelper::ApiErrorPrefix.size());
    EXPECT_FALSE(r.user);
}

TEST_F(ApiTransport, AccessKeyAndInit) {
    // Only the requests are looked at.
    (void)ApiHelper::GetMyUserInfo().get();
    (void)ApiHelper::GetMyUserInfo("other").get();
    (void)ApiHelper::GetMyUserInfo(std::nullopt).get();
    // The two arguments are treated differently: an empty key replaces "k", so the fourth request
    // carries an empty X-Key.
    ApiHelper::Init("", "");
    EXPECT_EQ(ApiHelper::License(), "");
    EXPECT_EQ(ApiHelper::ApiUrl(), server_.Url("/v1"));  // an empty address keeps the current one
    (void)ApiHelper::GetMyUserInfo().get();
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].Header("X-Key"), "k");
    EXPECT_EQ(requests[1].Header("X-Key"), "other");
    // An explicit null key is not the same as leaving the argument out: it sends the header empty
    // instead of falling back to "k".
    EXPECT_EQ(requests[2].Header("X-Key"), "");
    EXPECT_EQ(requests[3].Header("X-Key"), "");
    EXPECT_EQ(requests[0].path, "/v1");
}

// One client serves every request; a POST never rides on a connection an earlier one left, since
// a kept connection that dies under it would make the transport send it again.
TEST_F(ApiTransport, SequentialRequestsShareOneClientEachOnAConnectionOfItsOwn) {
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(ApiHelper::Post(server_.Url("/v1"), std::nullopt, std::nullopt).get().ok);
    }
    EXPECT_EQ(server_.ConnectionCount(), 10u);
    EXPECT_EQ(&ApiHelper::GetInstance(), &ApiHelper::GetInstance());
}

TEST_F(ApiTransport, ConcurrentOperationsShareTheClient) {
    Answer(200, R"({"Id":1})");
    std::vector<std::future<UserReply>> replies;
    // All the calls are started before the first get(), so that they can overlap.
    for (int i = 0; i < 16; ++i) {
        replies.push_back(ApiHelper::GetMyUserInfo());
    }
    for (auto& f : replies) {
        const auto r = f.get();
        EXPECT_TRUE(r.ok) << r.err;
        ASSERT_TRUE(r.user);
        EXPECT_EQ(r.user->Id, 1);
    }
    EXPECT_EQ(server_.RequestCount(), 16u);
}

// The state is taken whole on first use (the banner reading Ver), before the remote
// configuration changes CommonLinks; an empty address given to Init then keeps the built-in one.
TEST(ApiHelperState, AddressIsTakenWhenTheStateIsFirstUsed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no state used yet
    // The statement runs in the child, and only its exit code comes back. Without the Ver call the
    // state would first be taken inside Init, after the link was emptied, and the code would be 1.
    EXPECT_EXIT(
        {
            const std::string builtIn = CommonLinks::ApiUrl();
            (void)ApiHelper::Ver();
            CommonLinks::ApiUrl() = "";
            ApiHelper::Init("k", CommonLinks::ApiUrl());
            std::_Exit(ApiHelper::ApiUrl() == builtIn && !builtIn.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ApiHelperText, UrlEncodeAndDateHeader) {
    EXPECT_EQ(ApiHelper::UrlEncode("a b/é"), "a+b%2f%c3%a9");
    EXPECT_EQ(ApiHelper::UrlEncode("k&x=1#f"), "k%26x%3d1%23f");
    // A NUL inside the text does not end it, and small byte values keep their leading zero.
    EXPECT_EQ(ApiHelper::UrlEncode(std::string("\0\n", 2)), "%00%0a");
    struct Case {
        DateTime dt;
        const char* text;
    };
    // Fractions are cut off, not rounded: 59.9999999 seconds stays 59 and does not roll into the
    // next day. The Utc kind adds neither a shift nor a suffix.
    const Case cases[] = {
        {DateTime::FromParts(2024, 3, 7, 14, 5, 9, 7'500'000), "03/07/2024 14:05:09"},
        {DateTime::FromParts(2024, 3, 7, 23, 59, 59, 9'999'999, DateTimeKind::Utc), "03/07/2024 23:59:59"},
        {DateTime::MinValue(), "01/01/0001 00:00:00"},
        {DateTime::MaxValue(), "12/31/9999 23:59:59"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ApiHelper::DateHeaderText(c.dt), c.text);
    }
}

}  // namespace
}  // namespace tessra::servicetest
