#include "helpers/Base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace tessra {
namespace {

// EVP_EncodeBlock and EVP_DecodeBlock take int lengths; whole groups per call keep them small.
constexpr std::size_t kEncodeChunk = 3 * 16384;
constexpr std::size_t kDecodeChunk = 4 * 16384;

std::string EncodeRaw(const unsigned char* p, std::size_t n) {
    std::string out;
    out.resize((n + 2) / 3 * 4);
    std::size_t written = 0;
    for (std::size_t off = 0; off < n; off += kEncodeChunk) {
        const std::size_t len = std::min(kEncodeChunk, n - off);
        const int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), p + off,
                                      static_cast<int>(len));
        written += static_cast<std::size_t>(w);
    }
    out.resize(written);
    return out;
}

bool InAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

[[noreturn]] void Invalid() {
    throw std::invalid_argument(
        "The input is not a valid Base-64 string as it contains a non-base 64 character, more than two "
        "padding characters, or an illegal character among the padding characters.");
}

}  // namespace

std::string Base64::Encode(const Bytes& data) {
    return EncodeRaw(data.data(), data.size());
}

std::string Base64::Encode(std::string_view text) {
    return EncodeRaw(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

Bytes Base64::Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        Invalid();
    }
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') {
        pad = text[text.size() - 2] == '=' ? 2 : 1;
    }
    for (std::size_t i = 0; i < text.size() - pad; ++i) {
        if (!InAlphabet(text[i])) {
            Invalid();
        }
    }
    Bytes out(text.size() / 4 * 3);
    std::size_t written = 0;
    for (std::size_t off = 0; off < text.size(); off += kDecodeChunk) {
        const std::size_t len = std::min(kDecodeChunk, text.size() - off);
        const int w =
            EVP_DecodeBlock(out.data() + written, reinterpret_cast<const unsigned char*>(text.data() + off),
                            static_cast<int>(len));
        if (w < 0) {
            Invalid();
        }
        written += static_cast<std::size_t>(w);
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    out.resize(written - pad);
    return out;
}

}  // namespace tessra
