#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

namespace tessra {

// How a signing request was made; this client sends CLI.
enum class SignMethod : std::int32_t { GUI = 0, CLI = 1, API = 2, Web = 3 };
BOOST_DESCRIBE_ENUM(SignMethod, GUI, CLI, API, Web)

// The method's name ("CLI"); a value without a name gives its number.
inline std::string SignMethodName(SignMethod method) {
    if (const char* name = boost::describe::enum_to_string(method, nullptr)) {
        return name;
    }
    return std::to_string(static_cast<std::int32_t>(method));
}

}  // namespace tessra
