#pragma once

#include <string>

namespace tessra {

// Where the program keeps its tools, temporary files and settings. The paths are computed once,
// on first use, and that first use also creates the folder and its "temp" subfolder, private to
// this user (PrivateFolder::Make). A folder that cannot be made, or is there but is not private
// and cannot be made so (another user's, say, or inside a folder that others can change), is
// reported on standard error; the paths stay, and what needs the folder fails when it comes to
// it.
class MyPath {
  public:
    static const std::string& MainFolder();
    static const std::string& TempFolder();
    // The verification tool.
    static const std::string& Signtool();
    // The signing tool.
    static const std::string& Libsodium();
    static const std::string& ConfigFile();
    // Whether the folder is there but may not be used: nothing may be read from it or written
    // into it. A folder inside a refused one is refused too.
    static bool MainFolderRefused();
    static bool TempFolderRefused();

    // The user's application-data folder: $XDG_CONFIG_HOME when it is an absolute path, else
    // $HOME/.config (the account's home directory when HOME is unset).
    static std::string AppDataFolder();
};

}  // namespace tessra
