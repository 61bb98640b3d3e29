#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessra {

// Names for temporary files: folder, prefix, eight random upper-case hexadecimal digits, suffix
// and extension. Only names are made; no file is created or tested.
class TempFileManager {
  public:
    // `path` empty: the platform temporary folder.
    static std::string CreateTempFileName(const std::string& path = "", const std::string& pre = "",
                                          const std::string& end = "", const std::string& type = ".tmp");

    explicit TempFileManager(const std::string& path = "");

    // The instance form of CreateTempFileName: makes a name in this instance's folder and
    // remembers it. (C++ cannot tell a static and a member overload of one name apart here.)
    std::string NewTempFileName(const std::string& pre = "", const std::string& end = "",
                                const std::string& type = ".tmp");

    // Deletes every remembered file in the background, retrying each second those that cannot be
    // deleted yet; returns at once. The list is kept.
    void DeleteAllCreatedTempFileAsync();

    std::vector<std::string> TempFileName;

  private:
    std::string TempPath;

  public:
    std::optional<std::string> LastTempFile;
};

}  // namespace tessra
