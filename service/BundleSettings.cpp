#include "service/BundleSettings.h"

#include <cstdlib>

namespace tessra {
namespace {

struct Values {
    Bytes key;
    Bytes iv;
    std::string checkConstant;
};

std::string Setting(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

const Values& Get() {
    static const Values values = [] {
        const std::string key = Setting("TESSRA_BUNDLE_KEY", TESSRA_BUNDLE_KEY_DEFAULT);
        const std::string iv = Setting("TESSRA_BUNDLE_IV", TESSRA_BUNDLE_IV_DEFAULT);
        return Values{Bytes(key.begin(), key.end()), Bytes(iv.begin(), iv.end()),
                      Setting("TESSRA_CHECK_CONSTANT", TESSRA_CHECK_CONSTANT_DEFAULT)};
    }();
    return values;
}

}  // namespace

const Bytes& BundleSettings::Key() {
    return Get().key;
}
const Bytes& BundleSettings::IV() {
    return Get().iv;
}
const std::string& BundleSettings::CheckConstant() {
    return Get().checkConstant;
}

}  // namespace tessra
