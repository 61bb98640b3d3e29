#pragma once

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helpers/Result.h"
#include "tests/support/Bytes.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnv.h"

namespace tessra::test {

// The helper program of these tests (tests/helpers/tools).
inline std::string HelperTool() {
    return TESSRA_HELPER_TOOL;
}

// The command prefix that runs a program as the unprivileged user "nobody" when this process is
// root (empty when already unprivileged); false when setpriv is missing.
inline bool AsUnprivileged(std::vector<std::string>& prefix) {
    if (::geteuid() != 0) {
        return true;
    }
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
        return false;
    }
    const passwd* pw = ::getpwnam("nobody");
    const std::string uid = std::to_string(pw != nullptr ? pw->pw_uid : 65534);
    const std::string gid = std::to_string(pw != nullptr ? pw->pw_gid : 65534);
    prefix = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups"};
    return true;
}

}  // namespace tessra::test
