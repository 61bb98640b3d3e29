/*
 * Reads the key, the IV and the check constant together into one static object, so whichever
 * accessor is called first fixes all three for the process.
 */
#include "service/BundleSettings.h"

#include "helpers/Environment.h"

namespace tessra {
namespace {

struct Values {
    Bytes key;
    Bytes iv;
    std::string checkConstant;
};

const Values& Get() {
    // Concurrent first calls wait for a single initialisation, and the accessors can return
    // references because the object lives until program exit.
    static const Values values = [] {
        const std::string key = EnvironmentValue("TESSRA_BUNDLE_KEY").value_or(TESSRA_BUNDLE_KEY_DEFAULT);
        const std::string iv = EnvironmentValue("TESSRA_BUNDLE_IV").value_or(TESSRA_BUNDLE_IV_DEFAULT);
        return Values{Bytes(key.begin(), key.end()), Bytes(iv.begin(), iv.end()),
                      EnvironmentValue("TESSRA_CHECK_CONSTANT").value_or(TESSRA_CHECK_CONSTANT_DEFAULT)};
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
