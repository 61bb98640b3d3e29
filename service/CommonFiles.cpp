/*
 * Keeps the two download entries in one static object that a remote table may overwrite in place;
 * callers holding a reference see the change.
 */
#include "service/CommonFiles.h"

#include <sys/utsname.h>

#include <string_view>

namespace tessra {
namespace {

struct Files {
    FileDto sigtool{TESSRA_DOWNLOAD_HOST "/other/signtool.exe", 0};
    FileDto libsodium{TESSRA_DOWNLOAD_HOST "/other/libsodium-windows-x64", 0};
};

Files& TheFiles() {
    static Files files;
    return files;
}

}  // namespace

FileDto& CommonFiles::FileSigtool() {
    return TheFiles().sigtool;
}
FileDto& CommonFiles::FileLibsodium() {
    return TheFiles().libsodium;
}

std::string CommonFiles::SigningToolKey() {
    utsname u{};
    // If uname fails the name is empty, and the Windows key is returned.
    const std::string_view system = ::uname(&u) == 0 ? u.sysname : "";
    if (system == "Linux") {
        return "libsodium-linux-x64";
    }
    if (system == "Darwin") {
        return "libsodium-macOS-arm64";
    }
    return "libsodium-windows-x64";
}

bool CommonFiles::UpdateFilesFromRemoteConfig(const FileTable& Files) {
    // Both entries are tried before the results are joined, so a missing first key does not hold
    // back the second.
    const bool sigtool = TakeEntry(Files, "signtool-windows", FileSigtool());
    const bool libsodium = TakeEntry(Files, SigningToolKey(), FileLibsodium());
    return sigtool && libsodium;
}

}  // namespace tessra
