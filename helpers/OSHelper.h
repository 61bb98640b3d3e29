#pragma once

#include <string_view>

namespace tessra {

class OSHelper {
  public:
    // true when the major number of the host system's version (uname's release) is 10 or more.
    static bool IsOSVersionHigherWin10();
    // The same test on a version text such as "12.6" or "6.1.0-18-amd64".
    static bool IsOSVersionHigherWin10(std::string_view osVersion);
};

}  // namespace tessra
