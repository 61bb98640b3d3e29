#pragma once

#include <string>

#include "helpers/Result.h"

namespace tessra {

// The values shared with the service that protect the signing request: the AES-256 key and IV
// of its body and the check constant hashed into its check code. Each has a build-time default
// (CMake cache variables TESSRA_BUNDLE_KEY, TESSRA_BUNDLE_IV, TESSRA_CHECK_CONSTANT) and can be
// replaced at run time by the environment variable of the same name; the key and IV are taken
// as the UTF-8 bytes of their text. Read once, on first use.
class BundleSettings {
  public:
    static const Bytes& Key();
    static const Bytes& IV();
    static const std::string& CheckConstant();  // 32 lower-case hex digits
};

}  // namespace tessra
