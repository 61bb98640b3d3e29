#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "helpers/Result.h"

namespace tessra {

// Block padding of the cipher.
enum class PaddingMode { None = 1, PKCS7 = 2, Zeros = 3, ANSIX923 = 4, ISO10126 = 5 };

// A cipher failure: an incomplete block, padding that does not check out, an OpenSSL error.
class CryptographicError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// AES in CBC mode. A call without key or IV uses the defaults, which come from the settings
// TESSRA_AES_KEY and TESSRA_AES_IV (see README) on first use and can be replaced at any time.
// A key of 16, 24 or 32 bytes selects AES-128, -192 or -256; any other key length or an IV that is
// not 16 bytes raises std::invalid_argument before anything is encrypted.
class AesHelper {
  public:
    static void SetDefaultKeyAndIV(std::string_view key_32byte, std::string_view iv_16byte);

    static Bytes Encrypt(const Bytes& data, const std::optional<Bytes>& key_32byte = std::nullopt,
                         const std::optional<Bytes>& iv_16byte = std::nullopt,
                         PaddingMode padding = PaddingMode::PKCS7);
    static Bytes EncryptString(std::string_view plainText,
                               const std::optional<Bytes>& key_32byte = std::nullopt,
                               const std::optional<Bytes>& iv_16byte = std::nullopt,
                               PaddingMode padding = PaddingMode::PKCS7);
    static std::string EncryptStringThenBase64(std::string_view plainText,
                                               const std::optional<Bytes>& key_32byte = std::nullopt,
                                               const std::optional<Bytes>& iv_16byte = std::nullopt,
                                               PaddingMode padding = PaddingMode::PKCS7);

    static Bytes Decrypt(const Bytes& data, const std::optional<Bytes>& key_32byte = std::nullopt,
                         const std::optional<Bytes>& iv_16byte = std::nullopt,
                         PaddingMode padding = PaddingMode::PKCS7);
    // Raises std::invalid_argument on text that is not Base64.
    static Bytes DecryptBase64String(std::string_view base64String,
                                     const std::optional<Bytes>& key_32byte = std::nullopt,
                                     const std::optional<Bytes>& iv_16byte = std::nullopt,
                                     PaddingMode padding = PaddingMode::PKCS7);
    // Invalid UTF-8 in the plaintext becomes U+FFFD.
    static std::string DecryptBase64StringThenToString(std::string_view base64String,
                                                       const std::optional<Bytes>& key_32byte = std::nullopt,
                                                       const std::optional<Bytes>& iv_16byte = std::nullopt,
                                                       PaddingMode padding = PaddingMode::PKCS7);
};

// AES-CBC encryption with PKCS#7 padding of data that comes in pieces: the cipher text is that
// of AesHelper::Encrypt of the pieces joined. The key and IV lengths are checked as there.
class AesCbcEncryptor {
  public:
    AesCbcEncryptor(const Bytes& key, const Bytes& iv);
    ~AesCbcEncryptor();
    AesCbcEncryptor(const AesCbcEncryptor&) = delete;
    AesCbcEncryptor& operator=(const AesCbcEncryptor&) = delete;

    // Appends the cipher text of every whole block so far; the rest waits for more.
    void Update(const std::uint8_t* data, std::size_t size, Bytes& out);
    // The same, written where the caller has room for size + 16 bytes; returns how many.
    std::size_t Update(const std::uint8_t* data, std::size_t size, std::uint8_t* out);
    // Appends the last, padded block. The encryptor then starts anew with the same key and IV.
    void Final(Bytes& out);
    // Forgets what was given since the start.
    void Restart();

  private:
    struct Cipher;
    std::unique_ptr<Cipher> cipher_;
};

}  // namespace tessra
