#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessra::rig {

// Whole-file helpers for the rig; failures are reported, never raised. Temporary folders are
// tests/support's TempDir.
std::optional<std::string> ReadFile(const std::string& path);
bool WriteFile(const std::string& path, std::string_view data);

}  // namespace tessra::rig
