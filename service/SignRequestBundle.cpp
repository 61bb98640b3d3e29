#include "service/SignRequestBundle.h"

#include "helpers/CheckHelper.h"
#include "helpers/Json.h"
#include "service/BundleSettings.h"

namespace tessra {

std::int32_t SignRequestBundle::DigestCount() const {
    std::int32_t n = 0;
    for (const Text* d : {&SHA1, &SHA256, &SHA384, &SHA512}) {
        if (d->has_value() && !(*d)->empty()) {
            ++n;
        }
    }
    return n;
}

std::string SignRequestBundle::CalculateCheckCode() const {
    // The service recomputes the code the same way from the text it receives, with its own copy
    // of the constant in place of the code that was sent.
    SignRequestBundle copy = *this;
    copy.CheckCode = BundleSettings::CheckConstant();
    return CheckHelper::GetStringMD5_ToHex(Json::Write(copy));
}

}  // namespace tessra
