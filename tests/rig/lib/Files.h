#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessra::rig {

// Whole-file helpers for the rig; failures are reported, never raised.
std::optional<std::string> ReadFile(const std::string& path);
bool WriteFile(const std::string& path, std::string_view data);

// A fresh private folder (mode 0700) under $TMPDIR or /tmp, named after prefix.
// Throws std::runtime_error when none can be made.
std::string MakeTempFolder(const std::string& prefix);

// Removes a folder made by MakeTempFolder when it goes out of scope.
class TempFolder {
  public:
    explicit TempFolder(const std::string& prefix) : path_(MakeTempFolder(prefix)) {}
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace tessra::rig
