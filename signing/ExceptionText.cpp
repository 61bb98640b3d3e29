/*
 * Turns an exception into text from its runtime type and its message.
 */
#include "signing/ExceptionText.h"

#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace tessra {

std::string ExceptionText(const std::exception& e) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    std::string kind = status == 0 && name ? name.get() : typeid(e).name();
    return kind + ": " + e.what();
}

}  // namespace tessra
