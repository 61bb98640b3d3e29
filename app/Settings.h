#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/SettingsData.h"
#include "signing/TimestampHelper.h"

namespace tessra {

class Settings {
  public:
    // Reads the settings file; a missing or unreadable file, one that is not a regular file of
    // this user's, or one that is not a settings object, gives default settings. Never fails.
    static void Load(const std::string& file);

    // Writes the settings to the file given to Load through a temporary file renamed over it,
    // so the file is always either the old or the new version. A file system failure is
    // reported on standard error and the run goes on. Raises std::logic_error when Load has
    // not run.
    static void Save();

    // The settings in use. Signing attempts that outlive the job may still change the quick list
    // while the process ends, so these are never destroyed.
    static inline SettingsData& Default = *new SettingsData;

    // The quick list together with the lock that every reader and writer of it holds, Load and
    // Save included.
    static QuickTimestampList QuickList();

    // Text of the settings file: the byte-order mark, when present, decides the encoding (UTF-8,
    // or UTF-16 in either byte order); without one the bytes are UTF-8.
    static std::string DecodeText(const std::string& bytes);

  private:
    static inline std::mutex& lock_ = *new std::mutex;
    static inline std::optional<std::string> file_;
};

}  // namespace tessra
