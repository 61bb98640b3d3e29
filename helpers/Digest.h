#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

namespace tessra {

// The one owner of an OpenSSL digest context.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A digest as text: two lower-case hex digits a byte, in the digest's order, no separators.
std::string DigestHex(const unsigned char* digest, std::size_t size);

}  // namespace tessra
