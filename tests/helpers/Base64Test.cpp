#include "helpers/Base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/helpers/TestFiles.h"

namespace tessra {
namespace {

// The lengths run from 0 to 6, so each remainder modulo three occurs: one byte left over ends in
// "==", two in "=", none without padding.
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
    // Every started group of three bytes becomes four characters: 200000 bytes make 66667 groups,
    // so 266668 characters.
    EXPECT_EQ(text.size(), (data.size() + 2) / 3 * 4);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(Base64::Decode(text), data);
}

TEST(Base64, RejectsTextOutsideTheAlphabet) {
    // Covers foreign characters, white space, the URL-safe alphabet, wrong lengths, misplaced
    // padding and text after the padding.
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
            // The middle piece is 0, 3, 6 and so on bytes long, which keeps the count down; the
            // first and last pieces still take every remainder. With a = 1 the encoder must carry
            // one byte into the next call.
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

// Runs `body` with the vector loops and with the plain ones, where the processor has the former.
template <class F>
void WithEachLoops(F&& body) {
    for (const bool vector : {true, false}) {
        if (vector && !Base64Loops::VectorAvailable()) {
            continue;
        }
        SCOPED_TRACE(vector ? "vector loops" : "plain loops");
        Base64Loops::UseVector(vector);
        body();
    }
    Base64Loops::UseVector(true);
}

// Every length and start, so that the vector steps meet every kind of tail: the same text as
// OpenSSL's encoder gives, and back to the same bytes.
TEST(Base64, LoopsAgreeWithAnotherEncoderAtEveryLengthAndStart) {
    std::mt19937 noise(17);
    std::vector<std::uint8_t> data(400);
    for (std::uint8_t& b : data) {
        b = static_cast<std::uint8_t>(noise());
    }
    WithEachLoops([&] {
        for (std::size_t start = 0; start < 8; ++start) {
            for (std::size_t n = 0; start + n <= data.size(); ++n) {
                std::string expected((n + 2) / 3 * 4 + 1, '\0');
                const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                                    data.data() + start, static_cast<int>(n));
                expected.resize(static_cast<std::size_t>(written));
                const std::string text =
                    Base64::Encode(std::string_view(reinterpret_cast<const char*>(data.data() + start), n));
                ASSERT_EQ(text, expected) << n << " bytes from " << start;
                ASSERT_EQ(Base64::Decode(text), Bytes(data.begin() + static_cast<std::ptrdiff_t>(start),
                                                      data.begin() + static_cast<std::ptrdiff_t>(start + n)));
            }
        }
    });
}

// Each of the 256 byte values at each place of a text long enough for vector steps: refused
// exactly when it is outside the alphabet, and read as its value when it is not.
TEST(Base64, EveryByteAtEveryPlaceIsReadOrRefusedAsTheAlphabetSays) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string base;
    for (std::size_t i = 0; i < 96; ++i) {
        base += alphabet[(i * 7) % 64];
    }
    WithEachLoops([&] {
        for (std::size_t place = 0; place < base.size() - 4; ++place) {
            for (int value = 0; value < 256; ++value) {
                std::string text = base;
                text[place] = static_cast<char>(value);
                const std::size_t index = alphabet.find(static_cast<char>(value));
                if (index == std::string::npos) {
                    ASSERT_THROW(Base64::Decode(text), std::invalid_argument) << place << " " << value;
                    Base64Decoder decoder;
                    Bytes out;
                    ASSERT_THROW(decoder.Update(text, out), std::invalid_argument) << place << " " << value;
                    continue;
                }
                const Bytes bytes = Base64::Decode(text);
                // The character's six bits, read back out of the decoded bytes.
                const std::size_t bit = place * 6;
                const unsigned two = static_cast<unsigned>(bytes[bit / 8]) << 8 |
                                     (bit / 8 + 1 < bytes.size() ? bytes[bit / 8 + 1] : 0);
                ASSERT_EQ((two >> (10 - bit % 8)) & 63, index) << place << " " << value;
            }
        }
    });
}

}  // namespace
}  // namespace tessra
