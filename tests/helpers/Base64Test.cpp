#include "helpers/Base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "tests/helpers/TestFiles.h"

namespace tessra {
namespace {

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Base64::Encode(std::string_view(c.plain)), c.encoded);
        EXPECT_EQ(Base64::Encode(test::ToBytes(c.plain)), c.encoded);
        EXPECT_EQ(Base64::Decode(c.encoded), test::ToBytes(c.plain));
    }
}

TEST(Base64, LongInputRoundTripsWithoutLineBreaks) {
    Bytes data(200000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    const std::string text = Base64::Encode(data);
    EXPECT_EQ(text.size(), (data.size() + 2) / 3 * 4);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(Base64::Decode(text), data);
}

TEST(Base64, RejectsTextOutsideTheAlphabet) {
    for (const char* text :
         {"Zm9v!", "Zm9", "Zm 9v", "Zm9v\n", "Z===", "====", "Zg=a", "=Zg=", "Zm9v-_==", "Zg==Zg=="}) {
        EXPECT_THROW(Base64::Decode(text), std::invalid_argument) << text;
    }
}

// Pieces of any size give the text of the whole, wherever the groups of three are cut.
TEST(Base64, EncoderInPiecesMatchesEncode) {
    Bytes data(40);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    for (std::size_t n = 0; n <= data.size(); ++n) {
        const Bytes whole(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        for (std::size_t a = 0; a <= n; ++a) {
            for (std::size_t b = a; b <= n; b += 3) {
                Base64Encoder encoder;
                std::string text;
                encoder.Update(whole.data(), a, text);
                encoder.Update(whole.data() + a, b - a, text);
                encoder.Update(whole.data() + b, n - b, text);
                encoder.Final(text);
                ASSERT_EQ(text, Base64::Encode(whole)) << n << " cut at " << a << " and " << b;
            }
        }
    }
}

// Text in pieces decodes to the bytes of the whole, and is refused exactly where the whole is,
// wherever the pieces are cut: padding is only allowed in the text's very last group.
TEST(Base64, DecoderInPiecesMatchesDecode) {
    const std::string valid = Base64::Encode(std::string_view("pieces of any length"));
    const std::string texts[] = {"",
                                 "Zg==",
                                 "Zm8=",
                                 "Zm9v",
                                 valid,
                                 valid + "Zg==",
                                 "Zm9v!",
                                 "Zm9",
                                 "Zm9vY",
                                 "Zm 9v",
                                 "Zm9v\n",
                                 "Z===",
                                 "====",
                                 "Zg=a",
                                 "=Zg=",
                                 "Zg==Zg==",
                                 "Zg==Zm9v",
                                 "Zm9vZ===",
                                 valid.substr(0, 8) + "-" + valid.substr(9)};
    for (const std::string& text : texts) {
        std::optional<Bytes> expected;
        try {
            expected = Base64::Decode(text);
        } catch (const std::invalid_argument&) {
        }
        for (std::size_t a = 0; a <= text.size(); ++a) {
            for (std::size_t b = a; b <= text.size(); ++b) {
                Base64Decoder decoder;
                Bytes out;
                std::optional<Bytes> got;
                try {
                    decoder.Update(std::string_view(text).substr(0, a), out);
                    decoder.Update(std::string_view(text).substr(a, b - a), out);
                    decoder.Update(std::string_view(text).substr(b), out);
                    decoder.Final(out);
                    got = out;
                } catch (const std::invalid_argument&) {
                }
                ASSERT_EQ(got, expected) << "\"" << text << "\" cut at " << a << " and " << b;
            }
        }
    }
}

}  // namespace
}  // namespace tessra
