#include "helpers/AesHelper.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "helpers/Base64.h"
#include "helpers/Environment.h"
#include "helpers/Text.h"

namespace tessra {
namespace {

constexpr std::size_t kBlock = 16;
// EVP_*Update takes int lengths; big inputs go through in slices.
constexpr std::size_t kSlice = std::size_t{1} << 20;

// The characters of the setting are used as the key or IV bytes directly, with no hex or Base64
// decoding, so the text length is the byte length.
Bytes Setting(const char* name, const char* fallback) {
    const std::string text = EnvironmentValue(name).value_or(fallback);
    return Bytes(text.begin(), text.end());
}

struct Defaults {
    Defaults()
        : key(Setting("TESSRA_AES_KEY", TESSRA_AES_KEY_DEFAULT)),
          iv(Setting("TESSRA_AES_IV", TESSRA_AES_IV_DEFAULT)) {}
    // Guards key and iv together, so that a reader never pairs an old key with a new IV.
    std::mutex mutex;
    Bytes key;
    Bytes iv;
};

Defaults& GetDefaults() {
    // Built on the first call, and C++ makes that initialisation thread-safe. The environment is
    // read only then; later changes to it have no effect.
    static Defaults d;
    return d;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Also serves as the key length check: any size but 16, 24 or 32 throws.
const EVP_CIPHER* CipherFor(const Bytes& key) {
    switch (key.size()) {
        case 16:
            return EVP_aes_128_cbc();
        case 24:
            return EVP_aes_192_cbc();
        case 32:
            return EVP_aes_256_cbc();
        default:
            throw std::invalid_argument("Specified key is not a valid size for this algorithm.");
    }
}

[[noreturn]] void Incomplete() {
    throw CryptographicError("The input data is not a complete block.");
}

[[noreturn]] void BadPadding() {
    throw CryptographicError("Padding is invalid and cannot be removed.");
}

// Runs the whole input through one cipher object; OpenSSL pads and unpads only for PKCS#7.
Bytes Run(bool encrypt, const Bytes& input, const std::optional<Bytes>& key_in,
          const std::optional<Bytes>& iv_in, bool opensslPadding) {
    Bytes key, iv;
    {
        // Copies are taken under the lock and the cipher runs outside it, so long inputs don't
        // block other callers and a concurrent change of defaults can't affect this run. Key and
        // IV are chosen separately: a caller may pass one and take the other from the defaults.
        Defaults& d = GetDefaults();
        std::lock_guard lock(d.mutex);
        key = key_in ? *key_in : d.key;
        iv = iv_in ? *iv_in : d.iv;
    }
    const EVP_CIPHER* cipher = CipherFor(key);
    // OpenSSL receives the IV as a bare pointer and would read 16 bytes whatever its real length.
    if (iv.size() != kBlock) {
        throw std::invalid_argument(
            "Specified initialization vector (IV) does not match the block size for this algorithm.");
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), opensslPadding ? 1 : 0) != 1) {
        throw CryptographicError("AES set-up failed.");
    }
    // One spare block covers the padding: 32 bytes encrypted with PKCS#7 become 48.
    Bytes out(input.size() + kBlock);
    std::size_t written = 0;
    // Empty input skips the loop; with PKCS#7 encryption the final call alone then produces one
    // block of padding.
    for (std::size_t off = 0; off < input.size(); off += kSlice) {
        const std::size_t len = std::min(kSlice, input.size() - off);
        int n = 0;
        if (EVP_CipherUpdate(ctx.get(), out.data() + written, &n, input.data() + off,
                             static_cast<int>(len)) != 1) {
            throw CryptographicError("AES failed.");
        }
        // n can differ from len, because the cipher holds back an unfinished block, and the last
        // block too when it must strip padding.
        written += static_cast<std::size_t>(n);
    }
    int n = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &n) != 1) {
        // Tells the two failures apart by length: 20 bytes of cipher text are incomplete, while 32
        // bytes that fail here have bad padding. Empty cipher text under PKCS#7 also counts as bad
        // padding.
        if (encrypt || input.size() % kBlock != 0) {
            Incomplete();
        }
        BadPadding();
    }
    written += static_cast<std::size_t>(n);
    out.resize(written);
    return out;
}

}  // namespace

// Key and IV are kept beside the context because Restart needs them again.
struct AesCbcEncryptor::Cipher {
    CipherCtx ctx;
    Bytes key;
    Bytes iv;
};

AesCbcEncryptor::AesCbcEncryptor(const Bytes& key, const Bytes& iv) : cipher_(std::make_unique<Cipher>()) {
    // Called only for its exception on a bad key length; the result is dropped.
    CipherFor(key);
    if (iv.size() != kBlock) {
        throw std::invalid_argument(
            "Specified initialization vector (IV) does not match the block size for this algorithm.");
    }
    cipher_->key = key;
    cipher_->iv = iv;
    cipher_->ctx.reset(EVP_CIPHER_CTX_new());
    if (!cipher_->ctx) {
        throw CryptographicError("AES set-up failed.");
    }
    Restart();
}

// Defined here because unique_ptr needs the complete Cipher type to delete it, and the header only
// declares it.
AesCbcEncryptor::~AesCbcEncryptor() = default;

void AesCbcEncryptor::Restart() {
    // Initialising again resets the CBC chain to the IV and drops any buffered partial block.
    if (EVP_CipherInit_ex(cipher_->ctx.get(), CipherFor(cipher_->key), nullptr, cipher_->key.data(),
                          cipher_->iv.data(), 1) != 1 ||
        EVP_CIPHER_CTX_set_padding(cipher_->ctx.get(), 1) != 1) {
        throw CryptographicError("AES set-up failed.");
    }
}

void AesCbcEncryptor::Update(const std::uint8_t* data, std::size_t size, Bytes& out) {
    for (std::size_t off = 0; off < size; off += kSlice) {
        const std::size_t len = std::min(kSlice, size - off);
        const std::size_t at = out.size();
        out.resize(at + len + kBlock);
        out.resize(at + Update(data + off, len, out.data() + at));
    }
}

std::size_t AesCbcEncryptor::Update(const std::uint8_t* data, std::size_t size, std::uint8_t* out) {
    std::size_t written = 0;
    for (std::size_t off = 0; off < size; off += kSlice) {
        const std::size_t len = std::min(kSlice, size - off);
        int n = 0;
        if (EVP_CipherUpdate(cipher_->ctx.get(), out + written, &n, data + off, static_cast<int>(len)) != 1) {
            throw CryptographicError("AES failed.");
        }
        written += static_cast<std::size_t>(n);
    }
    return written;
}

void AesCbcEncryptor::Final(Bytes& out) {
    const std::size_t at = out.size();
    out.resize(at + kBlock);
    int n = 0;
    if (EVP_CipherFinal_ex(cipher_->ctx.get(), out.data() + at, &n) != 1) {
        throw CryptographicError("AES failed.");
    }
    out.resize(at + static_cast<std::size_t>(n));
    // Without this the context would stay finalised and could not take another message.
    Restart();
}

// Lengths are not checked here; a wrong one raises on the next call that uses the defaults.
void AesHelper::SetDefaultKeyAndIV(std::string_view key_32byte, std::string_view iv_16byte) {
    Defaults& d = GetDefaults();
    std::lock_guard lock(d.mutex);
    d.key.assign(key_32byte.begin(), key_32byte.end());
    d.iv.assign(iv_16byte.begin(), iv_16byte.end());
}

Bytes AesHelper::Encrypt(const Bytes& data, const std::optional<Bytes>& key_32byte,
                         const std::optional<Bytes>& iv_16byte, PaddingMode padding) {
    if (padding == PaddingMode::PKCS7) {
        return Run(true, data, key_32byte, iv_16byte, true);
    }
    if (padding == PaddingMode::None) {
        if (data.size() % kBlock != 0) {
            Incomplete();
        }
        return Run(true, data, key_32byte, iv_16byte, false);
    }
    // Zeros adds nothing to a whole block; the other two always add 1 to 16 bytes and end in the
    // count.
    std::size_t pad = kBlock - data.size() % kBlock;
    // 20 bytes give a pad of 12. 32 bytes give 16, which only Zeros drops.
    if (padding == PaddingMode::Zeros && pad == kBlock) {
        pad = 0;
    }
    Bytes padded(data);
    padded.resize(data.size() + pad, 0);
    // Random bytes fill all but the last pad byte, which holds the count; a pad of 1 has none to
    // fill. ANSIX923 keeps the zeros from resize.
    if (padding == PaddingMode::ISO10126 && pad > 1 &&
        RAND_bytes(padded.data() + data.size(), static_cast<int>(pad - 1)) != 1) {
        throw CryptographicError("No random bytes for the padding.");
    }
    if (padding != PaddingMode::Zeros) {
        padded.back() = static_cast<std::uint8_t>(pad);
    }
    return Run(true, padded, key_32byte, iv_16byte, false);
}

Bytes AesHelper::EncryptString(std::string_view plainText, const std::optional<Bytes>& key_32byte,
                               const std::optional<Bytes>& iv_16byte, PaddingMode padding) {
    return Encrypt(Bytes(plainText.begin(), plainText.end()), key_32byte, iv_16byte, padding);
}

std::string AesHelper::EncryptStringThenBase64(std::string_view plainText,
                                               const std::optional<Bytes>& key_32byte,
                                               const std::optional<Bytes>& iv_16byte, PaddingMode padding) {
    return Base64::Encode(EncryptString(plainText, key_32byte, iv_16byte, padding));
}

Bytes AesHelper::Decrypt(const Bytes& data, const std::optional<Bytes>& key_32byte,
                         const std::optional<Bytes>& iv_16byte, PaddingMode padding) {
    if (padding == PaddingMode::PKCS7) {
        return Run(false, data, key_32byte, iv_16byte, true);
    }
    Bytes plain = Run(false, data, key_32byte, iv_16byte, false);
    // Zero padding stays in the result, since it can't be told from data that ends in zeros: 3
    // bytes encrypted with Zeros come back as 16.
    if (padding == PaddingMode::None || padding == PaddingMode::Zeros) {
        return plain;
    }
    const std::size_t pad = plain.empty() ? 0 : plain.back();
    // A valid count is 1 to 16, so empty plaintext, taken as 0, is rejected too.
    if (pad == 0 || pad > kBlock || pad > plain.size()) {
        BadPadding();
    }
    // With a count of 4, the 3 bytes before it must be zero. ISO10126 filler is random, so there
    // is nothing to check.
    if (padding == PaddingMode::ANSIX923 &&
        !std::all_of(plain.end() - static_cast<std::ptrdiff_t>(pad), plain.end() - 1,
                     [](std::uint8_t b) { return b == 0; })) {
        BadPadding();
    }
    plain.resize(plain.size() - pad);
    return plain;
}

Bytes AesHelper::DecryptBase64String(std::string_view base64String, const std::optional<Bytes>& key_32byte,
                                     const std::optional<Bytes>& iv_16byte, PaddingMode padding) {
    return Decrypt(Base64::Decode(base64String), key_32byte, iv_16byte, padding);
}

std::string AesHelper::DecryptBase64StringThenToString(std::string_view base64String,
                                                       const std::optional<Bytes>& key_32byte,
                                                       const std::optional<Bytes>& iv_16byte,
                                                       PaddingMode padding) {
    const Bytes plain = DecryptBase64String(base64String, key_32byte, iv_16byte, padding);
    return ToValidUtf8(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

}  // namespace tessra
