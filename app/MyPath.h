#pragma once

#include <string>

namespace tessra {

// Where the program keeps its tools, temporary files and settings. The paths are computed once,
// on first use, and that first use also creates the folder and its "temp" subfolder.
class MyPath {
  public:
    static const std::string& MainFolder();
    static const std::string& TempFolder();
    // The verification tool.
    static const std::string& Signtool();
    // The signing tool.
    static const std::string& Libsodium();
    static const std::string& ConfigFile();

    // The user's application-data folder: $XDG_CONFIG_HOME when it is an absolute path, else
    // $HOME/.config (the account's home directory when HOME is unset).
    static std::string AppDataFolder();
};

}  // namespace tessra
