#pragma once

#include <optional>
#include <string>

namespace tessra {

// The environment variable `name` when it is set and not empty, as every setting of the program
// is read; none otherwise.
std::optional<std::string> EnvironmentValue(const char* name);

}  // namespace tessra
