#include "helpers/OSHelper.h"

#include <sys/utsname.h>

namespace tessra {

bool OSHelper::IsOSVersionHigherWin10() {
    utsname u{};
    return ::uname(&u) == 0 && IsOSVersionHigherWin10(u.release);
}

bool OSHelper::IsOSVersionHigherWin10(std::string_view osVersion) {
    long major = 0;
    std::size_t i = 0;
    for (; i < osVersion.size() && osVersion[i] >= '0' && osVersion[i] <= '9' && major < 10; ++i) {
        major = major * 10 + (osVersion[i] - '0');
    }
    return i > 0 && major >= 10;
}

}  // namespace tessra
