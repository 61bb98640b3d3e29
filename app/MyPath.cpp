#include "app/MyPath.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <vector>

#include "helpers/Environment.h"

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

// A folder that cannot be made must not end the run: the steps that need it fail later with
// their own messages, so here the user only learns why. Copies of the files being signed pass
// through both folders, so they are their owner's alone; an open one of ours, as older versions
// made them, is closed.
void EnsureFolder(const std::string& folder) {
    std::error_code ec;
    fs::create_directories(fs::path(folder).parent_path(), ec);
    if (!ec && ::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        ec = std::error_code(errno, std::generic_category());
    }
    if (!ec && !fs::is_directory(folder, ec) && !ec) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
        std::cerr << "【警告】 创建程序目录失败：" << folder << "，调试信息：" << ec.message() << std::endl;
        return;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
        (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        (void)::chmod(folder.c_str(), S_IRWXU);
    }
}

struct Layout {
    std::string main, temp, signtool, libsodium, config;

    Layout() {
        main = (fs::path(MyPath::AppDataFolder()) / kFolderName).string();
        temp = (fs::path(main) / "temp").string();
        signtool = (fs::path(main) / "signtool.dll").string();
        libsodium = (fs::path(temp) / "libsodium.dll").string();
        config = (fs::path(main) / "config.json").string();
        EnsureFolder(main);
        EnsureFolder(temp);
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

}  // namespace tessra
