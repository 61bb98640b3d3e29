#pragma once

#include <exception>
#include <string>

namespace tessra {

// The error's kind and message, as the user sees it after "调试信息：", e.g.
// "tessra::IOError: disk full".
std::string ExceptionText(const std::exception& e);

}  // namespace tessra
