#include "app/MyPath.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using tessra::MyPath;

namespace {

enum class Env { XdgAbsolute, XdgRelative, HomeOnly, XdgUnderAFile, XdgInAnOpenFolder, AnotherUsersFolder };

// MyPath settles its paths once per process, so every case runs in a fresh child process.
int RunCase(Env env) {
    tessra::test::TempDir dir("mypath");
    const std::string root = dir.Path().string();
    std::string expected;
    switch (env) {
        case Env::XdgAbsolute:
            setenv("XDG_CONFIG_HOME", (root + "/cfg").c_str(), 1);
            setenv("HOME", (root + "/home").c_str(), 1);
            expected = root + "/cfg/DuzododidArudod";
            break;
        case Env::XdgRelative:
            setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
            setenv("HOME", (root + "/home").c_str(), 1);
            expected = root + "/home/.config/DuzododidArudod";
            break;
        case Env::HomeOnly:
            unsetenv("XDG_CONFIG_HOME");
            setenv("HOME", (root + "/home").c_str(), 1);
            expected = root + "/home/.config/DuzododidArudod";
            break;
        case Env::XdgUnderAFile:
            std::ofstream(root + "/plain") << "x";
            setenv("XDG_CONFIG_HOME", (root + "/plain").c_str(), 1);
            expected = root + "/plain/DuzododidArudod";
            break;
        case Env::XdgInAnOpenFolder:
            fs::create_directory(root + "/open");
            fs::permissions(root + "/open", fs::perms::all);
            setenv("XDG_CONFIG_HOME", (root + "/open").c_str(), 1);
            expected = root + "/open/DuzododidArudod";
            break;
        case Env::AnotherUsersFolder:
            // Made first by nobody, open to all.
            fs::create_directories(root + "/cfg/DuzododidArudod");
            fs::permissions(root + "/cfg/DuzododidArudod", fs::perms::all);
            if (::chown((root + "/cfg/DuzododidArudod").c_str(), 65534, 65534) != 0) {
                return 2;
            }
            setenv("XDG_CONFIG_HOME", (root + "/cfg").c_str(), 1);
            expected = root + "/cfg/DuzododidArudod";
            break;
    }
    const bool refused = env == Env::XdgInAnOpenFolder || env == Env::AnotherUsersFolder;
    bool created = env != Env::XdgUnderAFile && !refused;
    bool ok = MyPath::MainFolder() == expected && MyPath::TempFolder() == expected + "/temp" &&
              MyPath::Signtool() == expected + "/signtool.dll" &&
              MyPath::Libsodium() == expected + "/temp/libsodium.dll" &&
              MyPath::ConfigFile() == expected + "/config.json" &&
              fs::is_directory(MyPath::TempFolder()) == created && !fs::exists(MyPath::ConfigFile()) &&
              MyPath::MainFolderRefused() == refused && MyPath::TempFolderRefused() == refused;
    // A refused folder is left as it was found.
    if (env == Env::XdgInAnOpenFolder) {
        ok = ok && !fs::exists(expected);
    }
    if (env == Env::AnotherUsersFolder) {
        ok = ok && fs::is_empty(expected) &&
             (fs::status(expected).permissions() & fs::perms::all) == fs::perms::all;
    }
    // Copies of the files being signed pass through both folders.
    for (const std::string& folder : {MyPath::MainFolder(), MyPath::TempFolder()}) {
        ok = ok && (!created || (fs::status(folder).permissions() & fs::perms::all) == fs::perms::owner_all);
    }
    if (!ok) {
        std::cerr << "layout mismatch: " << MyPath::MainFolder() << std::endl;
    }
    return ok ? 0 : 1;
}

TEST(MyPathTest, FirstUseComputesAndCreatesTheLayout) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        Env env;
        const char* stderrPattern;
    };
    const Case cases[] = {
        {"xdg absolute", Env::XdgAbsolute, "^$"},
        {"xdg relative is ignored", Env::XdgRelative, "^$"},
        {"home only", Env::HomeOnly, "^$"},
        {"folder cannot be made: warns, goes on", Env::XdgUnderAFile, "创建程序目录失败"},
        {"inside a folder others may write: refused", Env::XdgInAnOpenFolder,
         "^【警告】 程序目录不安全，不会使用：.*/open/DuzododidArudod，原因：.*/open is writable by "
         "others\n$"},
        {"another user's: refused", Env::AnotherUsersFolder,
         "^【警告】 程序目录不安全，不会使用：.*/cfg/DuzododidArudod，原因：.*/cfg/DuzododidArudod "
         "belongs to another user \\(uid 65534\\)\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.env == Env::AnotherUsersFolder && ::geteuid() != 0) {
            continue;  // only root can hand a folder to another user
        }
        EXPECT_EXIT(std::exit(RunCase(c.env)), testing::ExitedWithCode(0), c.stderrPattern);
    }
}

}  // namespace
