#pragma once

#include <string>

#include "helpers/FileDto.h"
#include "helpers/RemoteConfig.h"

namespace tessra {

// The two tools the client downloads. Built-in entries (download host, size 0: fetched again on
// every run) that the remote configuration's "Files" may replace.
class CommonFiles {
  public:
    // The verification tool, a Windows program: download host + "/other/signtool.exe".
    static FileDto& FileSigtool();
    // The signing tool: download host + "/other/libsodium-windows-x64" on every platform until the
    // remote configuration names this platform's build.
    static FileDto& FileLibsodium();

    // FileSigtool from "signtool-windows", FileLibsodium from SigningToolKey(); a missing key or
    // a null entry keeps the member. True only when both keys are present.
    static bool UpdateFilesFromRemoteConfig(const FileTable& Files);

    // By the system the program runs on: "libsodium-linux-x64" on Linux, "libsodium-macOS-arm64"
    // on macOS, "libsodium-windows-x64" otherwise.
    static std::string SigningToolKey();
};

}  // namespace tessra
