#include "app/MyPath.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <vector>

#include "helpers/Environment.h"
#include "helpers/PrivateFolder.h"

namespace tessra {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderName = "DuzododidArudod";

std::string HomeFolder() {
    if (std::optional<std::string> home = EnvironmentValue("HOME")) {
        return std::move(*home);
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return ".";
}

// A folder that cannot be made or may not be used must not end the run: the steps that need it
// fail later with their own messages, so here the user only learns why. Copies of the files being
// signed pass through both folders and the signing tool runs from one of them, so they are their
// owner's alone, in folders that nobody else can change; an open one of ours, as older versions
// made them, is closed. Returns whether the folder may be used.
bool EnsureFolder(const std::string& folder, bool& refused) {
    const PrivateFolder::Result made = PrivateFolder::Make(folder);
    refused = made.refused;
    if (made.refused) {
        std::cerr << "【警告】 程序目录不安全，不会使用：" << folder << "，原因：" << made.err << std::endl;
    } else if (!made.ok) {
        std::cerr << "【警告】 创建程序目录失败：" << folder << "，调试信息：" << made.err << std::endl;
    }
    return made.ok;
}

struct Layout {
    std::string main, temp, signtool, libsodium, config;
    bool mainRefused = false, tempRefused = false;

    Layout() {
        main = (fs::path(MyPath::AppDataFolder()) / kFolderName).string();
        temp = (fs::path(main) / "temp").string();
        signtool = (fs::path(main) / "signtool.dll").string();
        libsodium = (fs::path(temp) / "libsodium.dll").string();
        config = (fs::path(main) / "config.json").string();
        // Nothing is made inside a folder that may not be used.
        if (EnsureFolder(main, mainRefused)) {
            EnsureFolder(temp, tempRefused);
        } else {
            tempRefused = mainRefused;
        }
    }
};

const Layout& TheLayout() {
    static const Layout layout;
    return layout;
}

}  // namespace

std::string MyPath::AppDataFolder() {
    // The XDG rules ignore a relative XDG_CONFIG_HOME.
    if (std::optional<std::string> xdg = EnvironmentValue("XDG_CONFIG_HOME"); xdg && xdg->front() == '/') {
        return std::move(*xdg);
    }
    return (fs::path(HomeFolder()) / ".config").string();
}

const std::string& MyPath::MainFolder() {
    return TheLayout().main;
}
const std::string& MyPath::TempFolder() {
    return TheLayout().temp;
}
const std::string& MyPath::Signtool() {
    return TheLayout().signtool;
}
const std::string& MyPath::Libsodium() {
    return TheLayout().libsodium;
}
const std::string& MyPath::ConfigFile() {
    return TheLayout().config;
}
bool MyPath::MainFolderRefused() {
    return TheLayout().mainRefused;
}
bool MyPath::TempFolderRefused() {
    return TheLayout().tempRefused;
}

}  // namespace tessra
