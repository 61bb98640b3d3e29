#include "tests/rig/lib/SignRequestStream.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "helpers/Base64.h"
#include "helpers/Json.h"
#include "helpers/Text.h"
#include "service/BundleSettings.h"

namespace tessra::rig {
namespace {

// The member is written right after ScodeV3; a quotation mark inside a text is escaped, so the
// first match can only be the member itself.
const std::string kCheckCodeMember = ",\"CheckCode\":\"";

// A digest text decoded into its own file.
struct DigestFile {
    std::string sha;
    std::string path;
    std::ofstream out;
    Base64Decoder decoder;
    Bytes decoded;
    bool bad = false;

    void Part(std::string_view text) {
        if (bad) {
            return;
        }
        try {
            decoded.clear();
            decoder.Update(text, decoded);
            out.write(reinterpret_cast<const char*>(decoded.data()),
                      static_cast<std::streamsize>(decoded.size()));
        } catch (const std::invalid_argument&) {
            bad = true;
        }
    }
    void End() {
        if (!bad) {
            try {
                decoded.clear();
                decoder.Final(decoded);
                out.write(reinterpret_cast<const char*>(decoded.data()),
                          static_cast<std::streamsize>(decoded.size()));
            } catch (const std::invalid_argument&) {
                bad = true;
            }
        }
        out.close();
        bad = bad || !out;
    }
};

}  // namespace

struct SignRequestStream::Impl {
    explicit Impl(std::string dir)
        : workDir(std::move(dir)), reader([this](std::string_view name) { return Divert(name); }) {
        cipher = EVP_CIPHER_CTX_new();
        const Bytes& key = BundleSettings::Key();
        const Bytes& iv = BundleSettings::IV();
        failed = cipher == nullptr || key.size() != 32 || iv.size() != 16 ||
                 EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1;
        md5 = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
    }
    ~Impl() {
        EVP_CIPHER_CTX_free(cipher);
        EVP_MD_CTX_free(md5);
    }

    Json::PieceReader::Sink Divert(std::string_view name) {
        for (const char* sha : {"SHA1", "SHA256", "SHA384", "SHA512"}) {
            if (AsciiEqualsIgnoreCase(name, sha)) {
                auto d = std::make_unique<DigestFile>();
                d->sha = AsciiLower(sha);
                d->path = workDir + "/" + std::to_string(digests.size()) + "-" + d->sha + ".dg";
                d->out.open(d->path, std::ios::binary | std::ios::trunc);
                DigestFile* raw = d.get();
                digests.push_back(std::move(d));
                return [raw](std::string_view part) { raw->Part(part); };
            }
        }
        return {};
    }

    // Plain text: hashed for the check code (with the constant in the code's place) and read.
    void Plain(std::string_view text) {
        if (!readFailed) {
            try {
                reader.Write(text);
            } catch (const std::exception& e) {
                readFailed = true;
                readError = e.what();
            }
        }
        if (codeFound) {
            EVP_DigestUpdate(md5, text.data(), text.size());
            return;
        }
        head.append(text);
        const std::size_t at = head.find(kCheckCodeMember);
        const std::size_t start = at == std::string::npos ? at : at + kCheckCodeMember.size();
        const std::size_t end = at == std::string::npos ? at : head.find('"', start);
        if (end == std::string::npos) {
            return;
        }
        codeFound = true;
        sentCode = head.substr(start, end - start);
        const std::string hashed = head.substr(0, start) + BundleSettings::CheckConstant() + head.substr(end);
        EVP_DigestUpdate(md5, hashed.data(), hashed.size());
        head.clear();
        head.shrink_to_fit();
    }

    std::string workDir;
    std::vector<std::unique_ptr<DigestFile>> digests;
    Json::PieceReader reader;
    EVP_CIPHER_CTX* cipher = nullptr;
    EVP_MD_CTX* md5 = nullptr;
    Base64Decoder base64;
    Bytes cipherText;
    std::string plain;
    bool failed = false;  // not Base64, or no decryption
    bool readFailed = false;
    std::string readError;
    bool codeFound = false;
    std::string head;  // the text up to the check code
    std::string sentCode;
};

SignRequestStream::SignRequestStream(std::string workDir)
    : impl_(std::make_unique<Impl>(std::move(workDir))) {}

SignRequestStream::~SignRequestStream() = default;

void SignRequestStream::Write(std::string_view piece) {
    Impl& m = *impl_;
    if (m.failed) {
        return;
    }
    try {
        m.cipherText.clear();
        m.base64.Update(piece, m.cipherText);
    } catch (const std::invalid_argument&) {
        m.failed = true;
        return;
    }
    m.plain.resize(m.cipherText.size() + 32);
    int n = 0;
    if (EVP_DecryptUpdate(m.cipher, reinterpret_cast<unsigned char*>(m.plain.data()), &n, m.cipherText.data(),
                          static_cast<int>(m.cipherText.size())) != 1) {
        m.failed = true;
        return;
    }
    m.Plain(std::string_view(m.plain.data(), static_cast<std::size_t>(n)));
}

SignRequestStream::Read SignRequestStream::Finish() {
    Impl& m = *impl_;
    Read r;
    if (!m.failed) {
        try {
            m.cipherText.clear();
            m.base64.Final(m.cipherText);
            m.plain.resize(m.cipherText.size() + 32);
            int n = 0, last = 0;
            m.failed = EVP_DecryptUpdate(m.cipher, reinterpret_cast<unsigned char*>(m.plain.data()), &n,
                                         m.cipherText.data(), static_cast<int>(m.cipherText.size())) != 1 ||
                       EVP_DecryptFinal_ex(m.cipher, reinterpret_cast<unsigned char*>(m.plain.data()) + n,
                                           &last) != 1;
            if (!m.failed) {
                m.Plain(std::string_view(m.plain.data(), static_cast<std::size_t>(n + last)));
            }
        } catch (const std::invalid_argument&) {
            m.failed = true;
        }
    }
    r.decrypted = !m.failed;
    if (!r.decrypted) {
        return r;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(m.md5, digest, &len);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    r.checkCodeOk = m.codeFound && hex == m.sentCode;
    if (!m.readFailed) {
        try {
            r.bundle = m.reader.Finish<SignRequestBundle>();
        } catch (const std::exception& e) {
            m.readFailed = true;
            m.readError = e.what();
        }
    }
    r.readError = m.readError;
    for (std::size_t n = 0; n < m.digests.size(); ++n) {
        m.digests[n]->End();
    }
    if (r.bundle) {
        // The members the record reads: those whose marker it holds.
        const std::pair<const char*, Text*> members[] = {{"sha1", &r.bundle->SHA1},
                                                         {"sha256", &r.bundle->SHA256},
                                                         {"sha384", &r.bundle->SHA384},
                                                         {"sha512", &r.bundle->SHA512}};
        for (const auto& [sha, value] : members) {
            for (std::size_t n = 0; n < m.digests.size() && *value; ++n) {
                if (**value == m.reader.Diverted(n)) {
                    r.digestFiles.emplace_back(sha, m.digests[n]->bad ? "" : m.digests[n]->path);
                    // The text is in the file now; an empty one stands for it in the record.
                    *value = "-";
                }
            }
        }
    }
    return r;
}

}  // namespace tessra::rig
