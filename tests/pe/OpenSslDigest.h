/*
 * Computes reference digests with OpenSSL's one-shot call, for the tests to compare with their own
 * results.
 */
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>

namespace tessra::pe::testing {

// The reference digests: algorithm 0 MD5, 1 SHA-1, 2 SHA-256, as lower-case hexadecimal.
inline std::string OpenSslHex(int algorithm, const void* data, std::size_t size) {
    // A code other than 0 or 1 selects SHA-256.
    const EVP_MD* md = algorithm == 0 ? EVP_md5() : algorithm == 1 ? EVP_sha1() : EVP_sha256();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // A failure returns a text that cannot equal a hexadecimal digest, so the comparison in the
    // calling test fails and shows it.
    if (EVP_Digest(data, size, out, &n, md, nullptr) != 1) {
        return "EVP_Digest failed";
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += kHex[out[i] >> 4];
        s += kHex[out[i] & 15];
    }
    return s;
}

inline std::string OpenSslMd5(const std::string& text) {
    return OpenSslHex(0, text.data(), text.size());
}

}  // namespace tessra::pe::testing
