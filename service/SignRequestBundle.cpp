#include "service/SignRequestBundle.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "helpers/Digest.h"
#include "helpers/Json.h"
#include "service/BundleSettings.h"

namespace tessra {

namespace {

constexpr Text SignRequestBundle::*kDigestMembers[] = {&SignRequestBundle::SHA1, &SignRequestBundle::SHA256,
                                                       &SignRequestBundle::SHA384,
                                                       &SignRequestBundle::SHA512};
constexpr std::string_view kDigestNames[] = {"SHA1", "SHA256", "SHA384", "SHA512"};

}  // namespace

std::int32_t SignRequestBundle::DigestCount() const {
    std::int32_t n = 0;
    for (std::size_t i = 0; i < digestFiles_.size(); ++i) {
        const Text& d = this->*kDigestMembers[i];
        if (digestFiles_[i] ? digestFiles_[i]->Size() > 0 : d.has_value() && !d->empty()) {
            ++n;
        }
    }
    return n;
}

void SignRequestBundle::SetFromFile(Text SignRequestBundle::*member,
                                    std::shared_ptr<const Base64FileText> file) {
    for (std::size_t i = 0; i < digestFiles_.size(); ++i) {
        if (member == kDigestMembers[i]) {
            this->*member = std::nullopt;
            digestFiles_[i] = std::move(file);
            return;
        }
    }
    throw std::invalid_argument("only a digest member can stand for a file");
}

const Base64FileText* SignRequestBundle::MemberFromFile(std::string_view name) const {
    for (std::size_t i = 0; i < digestFiles_.size(); ++i) {
        if (name == kDigestNames[i]) {
            return digestFiles_[i].get();
        }
    }
    return nullptr;
}

std::string SignRequestBundle::CalculateCheckCode() const {
    // The service recomputes the code the same way from the text it receives, with its own copy
    // of the constant in place of the code that was sent. The text is digested while it is
    // written: with whole files as digests it is as large as they are.
    MdCtx md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 is not available");
    }
    Json::WriteReplacing(*this, "CheckCode", Text(BundleSettings::CheckConstant()),
                         [&md](std::string_view piece, bool) {
                             if (EVP_DigestUpdate(md.get(), piece.data(), piece.size()) != 1) {
                                 throw std::runtime_error("MD5 failed");
                             }
                         });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(md.get(), digest, &size) != 1) {
        throw std::runtime_error("MD5 failed");
    }
    return DigestHex(digest, size);
}

}  // namespace tessra
