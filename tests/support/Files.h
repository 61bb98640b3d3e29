#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessra::test {

// Whole files, for tests and the rig. The Try forms report a failure (the rig's programs carry on
// or say why); the others throw std::runtime_error, since a file a test cannot read or write is
// the test's own fault.
std::optional<std::string> TryReadFile(const std::filesystem::path& path);
bool TryWriteFile(const std::filesystem::path& path, std::string_view data);
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view data);

// The names of what a folder holds, sorted.
std::vector<std::string> FileNames(const std::filesystem::path& folder);

}  // namespace tessra::test
